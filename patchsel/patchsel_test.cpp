// End-to-end tests: they run the built patchsel and check its standard
// output and error byte for byte, its exit status and the files it writes.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/program_allocation_failure.h"
#include "testing/machine_skip.h"
#include "testing/run_program.h"
#include "samples/hcd_pack_gen.h"

namespace {

// Runs the built patchsel with these arguments (the program name is added).
ProgramRun run_patchsel(const std::vector<std::string>& args, const RunOptions& options = {}) {
  std::vector<std::string> argv{PATCHSEL_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

const char kUsage[] =
    "usage: patchsel <hcd-pack>\n"
    "       patchsel <hcd-pack> <otp-chip> <module> <otp-nvram> <outfile>\n";

// Where an image was put in the pack, noted while building it; the expected listing and the
// expected output bytes both come from this.
struct Placed {
  uint64_t offset, length;
};

// Gives a test a scratch folder with the pack in sample.hcd, the same bytes in pack_ and the
// places of its five images in placed_. Image numbers in the tests are indexes into placed_: 0 and
// 1 are Kestrel MUR and TDK for C0, 2 is Kestrel USI for C1, 3 has no description, 4 is Heron MUR.
// Some tests compare the folder's whole listing, so a further file in SetUp would change what they
// expect.
class Patchsel : public testing::Test {
 protected:
  // A small pack: images with and without descriptions, junk between
  // them, images back to back, a description with a NUL byte.
  void SetUp() override {
    std::vector<uint8_t>& p = pack_;
    append_junk(p, 5);
    // Runs from 5 to 305. The tests with a file size limit of 100 need this image to stay larger
    // than that.
    place(p, [](auto& q) { append_image(q, "BCM4345C0 Kestrel MUR", 300); });
    // Bytes a start record could begin with, so the scan has to try them and move on before it
    // meets the next image at 316.
    append_junk(p, 11, 0x4C);
    place(p, [](auto& q) { append_image(q, "BCM4345C0 Kestrel TDK", 240); });
    place(p, [](auto& q) {  // ended by the next start record
      append_start_record(q);
      append_description_record(q, "BCM4345C1 Kestrel USI");
      append_data_run(q, 100);
    });
    place(p, [](auto& q) { append_image(q, "", 90, false); });
    // The length 27 keeps the NUL and what follows it in the record, while listing and selection
    // go by the 19 characters before it.
    place(p,
          [](auto& q) { append_image(q, std::string("BCM4350C0 Heron MUR\0 hidden", 27), 200); });
    append_junk(p, 9);
    write_file(pack_path(), p);
  }

  template <typename Build>
  void place(std::vector<uint8_t>& pack, Build build) {
    // The offset is taken before the build and the length from the growth after it, so junk
    // appended between calls belongs to no image. The vector has to be pack_, since image() cuts
    // from there.
    const uint64_t offset = pack.size();
    build(pack);
    placed_.push_back({offset, pack.size() - offset});
  }

  std::string pack_path() const { return dir_.file("sample.hcd"); }
  // patchsel as the options run it: the built program, or for another user
  // a copy that user may run, wherever the build folder is.
  std::string program_for(const RunOptions& options) {
    // The copy is made on the first request and kept by the fixture, so later calls for another
    // user get the same path.
    if (!options.user) return PATCHSEL_PROGRAM;
    if (!copy_) copy_.emplace(PATCHSEL_PROGRAM);
    return copy_->path;
  }
  std::vector<uint8_t> image(size_t index) const {
    const auto begin = pack_.begin() + static_cast<ptrdiff_t>(placed_[index].offset);
    return {begin, begin + static_cast<ptrdiff_t>(placed_[index].length)};
  }

  ScratchDir dir_;
  std::vector<uint8_t> pack_;
  std::vector<Placed> placed_;
  std::optional<ProgramCopy> copy_;
};

TEST_F(Patchsel, PrintsUsageForAnyOtherArgumentCount) {
  // If the pack were opened before the arguments are counted, the error would be about this
  // missing file and not the usage text.
  const std::string missing = dir_.file("missing.hcd");  // never opened
  const std::vector<std::vector<std::string>> cases = {
      {},
      {missing, "a"},
      {missing, "a", "b"},
      {missing, "a", "b", "c"},
      {missing, "a", "b", "c", "d", "e"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    const ProgramRun run = run_patchsel(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kUsage);
  }
}

TEST_F(Patchsel, ListsEveryImageInPackOrder) {
  std::string want;
  // In the order of placed_, which the loop below walks in step. The last one ends at its NUL, so
  // the text behind it must not show.
  const char* descriptions[] = {"BCM4345C0 Kestrel MUR", "BCM4345C0 Kestrel TDK",
                                "BCM4345C1 Kestrel USI", "", "BCM4350C0 Heron MUR"};
  for (size_t i = 0; i < placed_.size(); ++i) {
    want += "Found sig at " + std::to_string(placed_[i].offset) + " (" +
            std::to_string(placed_[i].length) + "): " + descriptions[i] + "\n";
  }
  // With standard input closed, the pack opens as descriptor 0.
  for (const bool input_closed : {false, true}) {
    SCOPED_TRACE(input_closed ? "standard input closed" : "standard input open");
    RunOptions options;
    // POSIX gives an opened file the lowest free descriptor, here 0, so code that took 0 for a
    // failed open would fail this round.
    if (input_closed) options.closed = {0};
    const ProgramRun run = run_patchsel({pack_path()}, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, want);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(Patchsel, ListsNothingForAPackWithoutImages) {
  // Ten junk bytes and 14 of a start record make 24, so 9 is the last position the scan tries and
  // the start at 10 is not found.
  std::vector<uint8_t> starts_too_late;
  append_junk(starts_too_late, 10);
  append_start_record(starts_too_late, 0);
  starts_too_late.pop_back();  // its tag cut short by the end
  const std::vector<std::vector<uint8_t>> packs = {
      {}, std::vector<uint8_t>(14, 0x4C), starts_too_late, std::vector<uint8_t>(100000, 0)};
  for (const auto& bytes : packs) {
    SCOPED_TRACE(bytes.size());
    write_file(dir_.file("none.hcd"), bytes);
    const ProgramRun run = run_patchsel({dir_.file("none.hcd")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(Patchsel, ListsImagesPastTheCatalogueButNeverSelectsThem) {
  std::vector<uint8_t> p;
  // M0 to M128 at 80 bytes each: M127 takes the catalogue's last place, and M128, at 128 * 80 =
  // 10240, is one too many.
  for (int i = 0; i < 129; ++i) append_image(p, "BCM4345C0 M" + std::to_string(i) + " MUR", 80);
  write_file(dir_.file("many.hcd"), p);

  const ProgramRun list = run_patchsel({dir_.file("many.hcd")});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 129);
  EXPECT_NE(list.out.find("Found sig at 10240 (80): BCM4345C0 M128 MUR\n"), std::string::npos);

  const std::string out = dir_.file("out.hcd");
  const ProgramRun last = run_patchsel({dir_.file("many.hcd"), "C-4345_s-C0", "M127", "V-m", out});
  EXPECT_EQ(last.status, 0);
  EXPECT_EQ(last.out, "BCM4345C0.hcd");
  const ProgramRun beyond =
      run_patchsel({dir_.file("many.hcd"), "C-4345_s-C0", "M128", "V-m", out});
  // The listing above shows this very image, so the failure comes from the catalogue's limit and
  // not from the walk.
  EXPECT_EQ(beyond.status, 1);
  EXPECT_EQ(beyond.err, "Image for BCM4345C0 / M128 MUR not found.\n");
}

TEST_F(Patchsel, WritesTheSelectedImageAndPrintsItsName) {
  // The queries vary what should not matter: the order of the fields, extra underscores, further
  // fields such as B-9, the case of letters, and what follows the first letter after V-.
  const struct {
    std::vector<std::string> query;  // otp-chip, module, otp-nvram
    size_t image;
    const char* name;
  } cases[] = {
      {{"C-4345_s-C0", "kestrel", "V-m3"}, 0, "BCM4345C0.hcd"},
      {{"__s-C0__C-4345", "Kestrel", "x-1_V-T"}, 1, "BCM4345C0.hcd"},
      {{"C-43452_s-A3", "kestrel", "V-u"}, 2, "BCM4345C1.hcd"},  // the alias names the image too
      {{"C-4350_s-C0", "heron", "V-M"}, 4, "BCM4350C0.hcd"},
      {{"C-4350_s-C0_B-9", "Heron", "V-mx"}, 4, "BCM4350C0.hcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One name serves all the cases, so from the second on the run replaces a file that holds
    // another case's image.
    const std::string out = dir_.file("out.hcd");
    const ProgramRun run = run_patchsel({pack_path(), c.query[0], c.query[1], c.query[2], out});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.name);  // no line end
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_bytes(out), image(c.image));
  }
  EXPECT_EQ(list_dir(dir_.path), (std::vector<std::string>{"out.hcd", "sample.hcd"}));
}

// Every allocation of a run made to fail in turn (malloc's: the program
// has its own C++ runtime): where the output file's names run out of
// memory, the write fails with its reason and status 1, the old file kept
// and no temporary file left; anywhere else the run goes on (a standard
// output without a buffer). Never an uncaught exception (an abort).
TEST_F(Patchsel, EndsWithAMessageWhereverMemoryRunsOut) {
  if (!allocation_failures_reach_programs())
    GTEST_SKIP() << "the sanitizer's allocator comes before a preloaded one";
  const std::string out = dir_.file("out.hcd");
  // Fifty bytes against the image's 300, so a kept file and a written one cannot be mistaken for
  // each other.
  const std::vector<uint8_t> old(50, 0x77);
  struct Case {
    const char* name;
    bool replace;
  };
  for (const Case c : {Case{"a new file", false}, Case{"a file replaced", true}}) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> args = {PATCHSEL_PROGRAM, pack_path(), "C-4345_s-C0",
                                           "kestrel",        "V-m3",      out};
    // The run with 0 as the failing number has to succeed, and the count it gives back bounds the
    // loop below, which fails allocation 1, then 2, and so on to the last.
    int64_t count = 0;
    const ProgramRun normal =
        run_with_allocation_failure(args, AllocationKind::Malloc, 0, {}, &count);
    ASSERT_EQ(0, normal.status);
    ASSERT_GT(count, 0);
    // Counts the runs that ended in the error. If there were none, the loop would have shown
    // nothing about the failing write, so the end of the case asks for more than zero.
    int64_t out_of_memory = 0;
    for (int64_t failing = 1; failing <= count; ++failing) {
      SCOPED_TRACE(failing);
      // Puts the folder back to the case's first state, since a round that succeeded has left the
      // new image there.
      if (c.replace) write_file(out, old);
      else unlink(out.c_str());
      const ProgramRun r = run_with_allocation_failure(args, AllocationKind::Malloc, failing);
      if (r.status == 0) {
        EXPECT_EQ(normal.out, r.out);
        EXPECT_EQ(read_bytes(out), image(0));
      } else {
        ++out_of_memory;
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("error: failed writing '" + out + "': Cannot allocate memory.\n", r.err);
        // An absent file reads as nullopt, so one comparison covers both cases: the old bytes
        // kept, or no file made.
        EXPECT_EQ(read_bytes(out), c.replace ? std::optional(old) : std::nullopt);
      }
      std::vector<std::string> files = {"sample.hcd"};
      // The expected names stand in alphabetical order, hence the insert at the front; a temporary
      // file left behind would show as a further name.
      if (c.replace || r.status == 0) files.insert(files.begin(), "out.hcd");
      EXPECT_EQ(files, list_dir(dir_.path));
    }
    EXPECT_GT(out_of_memory, 0);
  }
}

TEST_F(Patchsel, PrintsTheCutValuesInTheName) {
  std::vector<uint8_t> p;
  append_image(p, "BCM4345678C01 Kestrel MUR", 100);
  write_file(dir_.file("cut.hcd"), p);
  // The C- value 434567891 is cut to 7 characters and the s- value C0123 to 3. The cut values,
  // 4345678 and C01, both pick the image and make up the printed name.
  const ProgramRun run = run_patchsel(
      {dir_.file("cut.hcd"), "C-434567891_s-C0123", "Kestrel", "V-m", dir_.file("out.hcd")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "BCM4345678C01.hcd");
}

TEST_F(Patchsel, ReportsAMissingImageAndWritesNothing) {
  const struct {
    std::vector<std::string> query;
    // Null where the image is found. That case shows that Heron matches by itself, so the failure
    // of the one after it is due to the text behind the NUL.
    const char* message;
  } cases[] = {
      {{"C-4345_s-C0", "Kestrel", "V-u"}, "Image for BCM4345C0 / Kestrel USI not found.\n"},
      {{"C-4350_s-C0", "Heron", "V-m"}, nullptr},  // found: the control
      {{"C-4350_s-C0", "Heron hidden", "V-m"},
       "Image for BCM4350C0 / Heron hidden MUR not found.\n"},
      {{"", "", ""}, "Image for BCM /  UNK not found.\n"},
      {{"C-43452_s-A3", "Heron", "V-t"}, "Image for BCM4345C1 / Heron TDK not found.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query[0] + " " + c.query[1]);
    const std::string out = dir_.file("out.hcd");
    // The control case writes this file, which would otherwise still be there when a later case
    // checks that nothing was written.
    unlink(out.c_str());
    const ProgramRun run = run_patchsel({pack_path(), c.query[0], c.query[1], c.query[2], out});
    if (c.message == nullptr) {
      EXPECT_EQ(run.status, 0);
      continue;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.message);
    EXPECT_FALSE(read_bytes(out));
  }
}

TEST_F(Patchsel, FindsNoImageInAnEmptyPack) {
  write_file(dir_.file("empty.hcd"), std::vector<uint8_t>{});
  // An empty file loads without an error, unlike the inputs of ReportsAPackItCannotLoad; it just
  // holds no image to pick.
  const ProgramRun run =
      run_patchsel({dir_.file("empty.hcd"), "C-4345_s-C0", "Kestrel", "V-m", dir_.file("o")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Image for BCM4345C0 / Kestrel MUR not found.\n");
}

TEST_F(Patchsel, ReportsAPackItCannotLoad) {
  const std::string missing = dir_.file("missing.hcd");
  // The cases fail at three different steps: opening, for a missing file; finding the size, for a
  // pipe, which cannot seek; and reading, for a folder, which opens but gives no bytes. Where
  // listing and selecting are both tried, they report the same text.
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> input_pipe;
    std::string message;
  } cases[] = {
      {{missing}, std::nullopt, "error: failed opening '" + missing + "'.\n"},
      {{missing, "C-4345_s-C0", "Kestrel", "V-m", dir_.file("out.hcd")},
       std::nullopt,
       "error: failed opening '" + missing + "'.\n"},
      {{"/dev/stdin"},
       std::string("not a file"),
       "error: failed finding the size of '/dev/stdin': Illegal seek.\n"},
      {{"/dev/stdin", "C-4345_s-C0", "Kestrel", "V-m", dir_.file("out.hcd")},
       std::string("x"),
       "error: failed finding the size of '/dev/stdin': Illegal seek.\n"},
      {{dir_.path}, std::nullopt, "error: failed reading '" + dir_.path + "': Is a directory.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RunOptions options;
    options.input_pipe = c.input_pipe;
    const ProgramRun run = run_patchsel(c.args, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.message);
  }
  // The selecting cases name this file as their output; a pack that fails to load has to end the
  // run before it is created.
  EXPECT_FALSE(read_bytes(dir_.file("out.hcd")));
}

TEST_F(Patchsel, RefusesAModuleNameLongerThan31Characters) {
  const std::string longest(31, 'k');
  std::vector<uint8_t> p;
  // One capital and 30 small letters, 31 in all, against 31 small ones in the query: the longest
  // name has to match whole, in either case of its first letter.
  append_image(p, "BCM4345C0 K" + longest.substr(1) + " MUR", 120);
  write_file(dir_.file("long.hcd"), p);
  const std::string out = dir_.file("out.hcd");

  const ProgramRun fits = run_patchsel({dir_.file("long.hcd"), "C-4345_s-C0", longest, "V-m", out});
  EXPECT_EQ(fits.status, 0);
  EXPECT_EQ(fits.out, "BCM4345C0.hcd");
  unlink(out.c_str());

  const ProgramRun refused =
      run_patchsel({dir_.file("long.hcd"), "C-4345_s-C0", longest + "k", "V-m", out});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // The message quotes all 32 characters: a long module name is refused, not cut as the chip
  // values are.
  EXPECT_EQ(refused.err, "error: module name '" + longest + "k' is longer than 31 characters.\n");
  EXPECT_FALSE(read_bytes(out));
}

TEST_F(Patchsel, ReportsAnOutputFileItCannotOpen) {
  // The folder is not there, so neither the output nor a temporary file beside it can be created.
  const std::string out = dir_.file("missing/out.hcd");
  const ProgramRun run = run_patchsel({pack_path(), "C-4345_s-C0", "Kestrel", "V-m", out});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: failed opening '" + out + "' for write.\n");
}

TEST_F(Patchsel, ReportsAFullDevice) {
  const ProgramRun run = run_patchsel({pack_path(), "C-4345_s-C0", "Kestrel", "V-m", "/dev/full"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: failed writing '/dev/full': No space left on device.\n");
  // A run as root could put a plain file in the device's place, so the node is checked to be a
  // character device afterwards.
  struct stat st {};
  ASSERT_EQ(stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(Patchsel, FailedWriteLeavesTheOldFileAndNoCutImage) {
  const std::string out = dir_.file("out.hcd");
  const std::vector<uint8_t> old(50, 0x77);
  write_file(out, old);
  RunOptions options;
  options.file_size_limit = 100;  // the image is 300 bytes
  const ProgramRun run = run_patchsel({pack_path(), "C-4345_s-C0", "Kestrel", "V-m", out}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: failed writing '" + out + "': File too large.\n");
  EXPECT_EQ(read_bytes(out), old);
  EXPECT_EQ(list_dir(dir_.path), (std::vector<std::string>{"out.hcd", "sample.hcd"}));

  // The same failure without an old file: now there must be no output at all, not a cut one.
  unlink(out.c_str());
  const ProgramRun fresh =
      run_patchsel({pack_path(), "C-4345_s-C0", "Kestrel", "V-m", out}, options);
  EXPECT_EQ(fresh.status, 1);
  EXPECT_FALSE(read_bytes(out));
  EXPECT_EQ(list_dir(dir_.path), std::vector<std::string>{"sample.hcd"});
}

TEST_F(Patchsel, RewritesAFileInAFolderItCannotWriteTo) {
  // The file is writable, its folder is not: the file itself is rewritten.
  const uid_t nobody = 65534;
  // Mode bits do not hold root back, so a root run hands the program to nobody, for whom the 0755
  // folder is read-only. Any other caller takes away its own right to write the folder.
  const bool root = geteuid() == 0;
  const std::string folder = dir_.file("locked");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string out = folder + "/out.hcd";
  // Longer than the 240-byte image, so old bytes left behind the new ones would show in the
  // comparison.
  write_file(out, std::vector<uint8_t>(1000, 0x11));
  ASSERT_EQ(chmod(out.c_str(), 0666), 0);
  // Lets the other user pass through the scratch folder to reach the pack and the output.
  ASSERT_EQ(chmod(dir_.path.c_str(), 0755), 0);
  RunOptions options;
  if (root) {
    options.user = nobody;
    options.group = nobody;
  } else {
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  }

  const std::string program = program_for(options);
  const ProgramRun run =
      run_program({program, pack_path(), "C-4345_s-C0", "Kestrel", "V-t", out}, options);
  // Status 127 with nothing on standard error is taken to mean that the program did not start,
  // which says nothing about the rewrite.
  if (root && run.status == 127 && run.err.empty())
    MACHINE_SKIP() << "nobody may not run " << program;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_bytes(out), image(1));
  EXPECT_EQ(list_dir(folder), std::vector<std::string>{"out.hcd"});

  // A file size limit below the image's size is met before the file is
  // touched: it keeps its bytes.
  options.file_size_limit = 100;
  // The first run left image 1 in the file and this one asks for image 0, so finding image 1 again
  // shows that the failed run changed nothing.
  const ProgramRun failed =
      run_program({program, pack_path(), "C-4345_s-C0", "Kestrel", "V-m", out}, options);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "error: failed writing '" + out + "': File too large.\n");
  EXPECT_EQ(read_bytes(out), image(1));
  EXPECT_EQ(list_dir(folder), std::vector<std::string>{"out.hcd"});
}

TEST_F(Patchsel, ReportsAFailureToPrint) {
  const std::string out = dir_.file("out.hcd");
  const struct {
    std::vector<std::string> args;
  } cases[] = {{{pack_path()}}, {{pack_path(), "C-4345_s-C0", "Kestrel", "V-m", out}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    RunOptions options;
    options.output_path = "/dev/full";
    const ProgramRun run = run_patchsel(c.args, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "error: failed writing standard output: No space left on device.\n");
  }
}

// A file's identity and what the output must keep of it.
struct FileFacts {
  // A file renamed over the old one brings its own inode, while writing in place keeps it; this is
  // how the tests tell the two apart.
  ino_t inode = 0;
  uid_t owner = 0;
  nlink_t links = 0;
  mode_t mode = 0;
};

// Follows a symlink. It uses EXPECT because gtest's ASSERT needs a function that returns void;
// after a failed stat the facts are zeros.
FileFacts facts_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_uid, st.st_nlink, st.st_mode};
}

// An attribute that is missing, unreadable or longer than 256 bytes gives nullopt. One with an
// empty value gives an empty string, a difference the empty-value case depends on.
std::optional<std::string> attribute(const std::string& path, const char* name) {
  char value[256];
  const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
  if (size < 0) return std::nullopt;
  return std::string(value, static_cast<size_t>(size));
}

// An access-control list as the kernel stores it: the owner rw-, user
// 4242 r--, the group r--, the mask r--, others ---.
std::string access_list() {
  std::string bytes;
  // Appends the low n bytes of v, lowest first, whatever the byte order of the machine.
  auto le = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
  };
  le(2, 4);  // version
  const struct {
    uint16_t tag, perm;
    uint32_t id;
  } entries[] = {{0x01, 6, 0xFFFFFFFF},
                 {0x02, 4, 4242},
                 {0x04, 4, 0xFFFFFFFF},
                 {0x10, 4, 0xFFFFFFFF},
                 {0x20, 0, 0xFFFFFFFF}};
  // Four bytes of version and five entries of 8 make 44. The tags rise from entry to entry, as the
  // kernel asks, and 0xFFFFFFFF fills the id where an entry names no particular user.
  for (const auto& e : entries) {
    le(e.tag, 2);
    le(e.perm, 2);
    le(e.id, 4);
  }
  return bytes;
}

// A file capability as the kernel stores it (revision 2): CAP_NET_RAW
// permitted and effective.
std::string file_capability() {
  std::string bytes;
  // The first word holds the revision in its top byte and the effective flag in its lowest bit.
  // CAP_NET_RAW is capability 13, so the permitted word has bit 13 set. Five words make 20 bytes.
  for (const uint32_t word : {0x02000001u, 1u << 13, 0u, 0u, 0u}) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(word >> (8 * i)));
  }
  return bytes;
}

bool set_attribute(const std::string& path, const char* name, const std::string& value) {
  return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

// What the output file was and what it must become, case by case. Each
// case writes image 0 over "out.hcd" in a folder of its own, "box".
TEST_F(Patchsel, WritesTheOutputFileAsItWasWhateverItIs) {
  const bool root = geteuid() == 0;
  const uid_t nobody = 65534, other = 4242;
  const bool can_unshare = root && access("/usr/bin/unshare", X_OK) == 0;
  ASSERT_EQ(chmod(dir_.path.c_str(), 0755), 0);
  // Longer than the 300-byte image, so a rewrite in place that kept the old tail would be seen.
  const std::vector<uint8_t> old(700, 0x5A);
  const std::string security_label = "system_u:object_r:firmware_t";

  // Another user's file that the caller may write, in a folder of this mode.
  auto another_users_file = [&](mode_t folder_mode) {
    // folder_mode is captured by copy because the parameter is gone by the time the returned
    // function runs; what is captured by reference is local to the test and outlives the table.
    return [&, folder_mode](const std::string& box, RunOptions& options) {
      write_file(box + "/out.hcd", old);
      // The writer is nobody and the owner 4242. A replacement made by the writer would belong to
      // nobody, so the owner is kept by writing into the file, which mode 0666 allows.
      options.user = options.group = nobody;
      return chmod(box.c_str(), folder_mode) == 0 &&
             chown((box + "/out.hcd").c_str(), other, other) == 0 &&
             chmod((box + "/out.hcd").c_str(), 0666) == 0;
    };
  };

  // A file of nobody's, in a folder of nobody's, written by nobody.
  auto callers_file = [&](mode_t file_mode) {
    return [&, file_mode](const std::string& box, RunOptions& options) {
      write_file(box + "/out.hcd", old);
      options.user = options.group = nobody;
      // The mode is set last, since Linux clears the set-user-ID and set-group-ID bits when an
      // executable file changes owner.
      return chown(box.c_str(), nobody, nobody) == 0 &&
             chown((box + "/out.hcd").c_str(), nobody, nobody) == 0 &&
             chmod((box + "/out.hcd").c_str(), file_mode) == 0;
    };
  };

  enum class Written { Replaced, InPlace };
  struct Case {
    const char* name;
    const char* needs;  // why it is skipped, where it cannot run
    // Known before anything is made. What shows itself by trying, such as support for attributes,
    // comes back from set_up instead.
    bool runnable;
    // Makes "box/out.hcd" and anything around it; gives false where the
    // file system cannot hold what the case needs.
    std::function<bool(const std::string& box, RunOptions&)> set_up;
    Written written;
    std::vector<std::string> box_after;  // the folder's names afterwards
    // The name whose bytes must be the image (the bind mount's source).
    const char* holds_image;
    std::vector<std::pair<const char*, std::string>> attributes;  // kept on out.hcd
    std::optional<uid_t> owner;
    // Mode bits that a write by the caller clears, and attributes it
    // removes: the new image never has them, however it is written.
    mode_t cleared = 0;
    std::vector<const char*> removed = {};
  };
  const Case cases[] = {
      {"a plain file",
       "",
       true,
       [&](const std::string& box, RunOptions&) { return write_file(box + "/out.hcd", old), true; },
       Written::Replaced,
       {"out.hcd"},
       "out.hcd",
       {},
       std::nullopt},
      {"a bind mount",
       "root and unshare(1)",
       can_unshare,
       [&](const std::string& box, RunOptions&) {
         // Both names start with the same bytes. The run mounts source.hcd over out.hcd, and a
         // mount point cannot be renamed over, so the image has to go through the mount into
         // source.hcd.
         write_file(box + "/out.hcd", old);
         write_file(box + "/source.hcd", old);
         return true;
       },
       Written::InPlace,
       {"out.hcd", "source.hcd"},
       "source.hcd",
       {},
       std::nullopt},
      {"another user's file in a sticky folder",
       "root",
       root,
       another_users_file(01777),
       Written::InPlace,
       {"out.hcd"},
       "out.hcd",
       {},
       other},
      {"another user's file in a folder the caller may write",
       "root",
       root,
       another_users_file(0777),
       Written::InPlace,
       {"out.hcd"},
       "out.hcd",
       {},
       other},
      {"a set-user-ID file of the caller's",
       "root",
       root,
       callers_file(04755),
       Written::Replaced,
       {"out.hcd"},
       "out.hcd",
       {},
       nobody,
       04000},
      {"a set-group-ID file of the caller's, group-executable",
       "root",
       root,
       callers_file(02775),
       Written::Replaced,
       {"out.hcd"},
       "out.hcd",
       {},
       nobody,
       02000},
      {"a set-user-ID file that root writes, and may keep so",
       "root",
       root,
       [&](const std::string& box, RunOptions&) {
         // Root's writes may leave the bit alone, so `cleared` keeps its default of 0 and the mode
         // has to come out as 04755 again.
         write_file(box + "/out.hcd", old);
         return chmod((box + "/out.hcd").c_str(), 04755) == 0;
       },
       Written::Replaced,
       {"out.hcd"},
       "out.hcd",
       {},
       0},
      {"a file capability",
       "root and file capabilities in the scratch folder",
       root,
       [&](const std::string& box, RunOptions&) {
         write_file(box + "/out.hcd", old);
         // The kernel drops a capability when a file's content is written. A replacement that
         // copied the old attributes wholesale would bring it back, which `removed` checks.
         return set_attribute(box + "/out.hcd", "security.capability", file_capability());
       },
       Written::Replaced,
       {"out.hcd"},
       "out.hcd",
       {},
       std::nullopt,
       0,
       {"security.capability"}},
      {"a file with a second hard link",
       "",
       true,
       [&](const std::string& box, RunOptions&) {
         // A new file renamed over out.hcd would leave other.hcd with the old bytes, so the image
         // is looked for under the second name.
         write_file(box + "/out.hcd", old);
         return link((box + "/out.hcd").c_str(), (box + "/other.hcd").c_str()) == 0;
       },
       Written::InPlace,
       {"other.hcd", "out.hcd"},
       "other.hcd",
       {},
       std::nullopt},
      {"user attributes and an access-control list",
       "user attributes in the scratch folder",
       true,
       [&](const std::string& box, RunOptions&) {
         write_file(box + "/out.hcd", old);
         return set_attribute(box + "/out.hcd", "user.origin", "factory") &&
                set_attribute(box + "/out.hcd", "system.posix_acl_access", access_list());
       },
       Written::Replaced,
       {"out.hcd"},
       "out.hcd",
       {{"user.origin", "factory"}, {"system.posix_acl_access", access_list()}},
       std::nullopt},
      {"a user attribute with an empty value",
       "user attributes in the scratch folder",
       true,
       [&](const std::string& box, RunOptions&) {
         write_file(box + "/out.hcd", old);
         // Reading this gives size 0, a valid result; code that took 0 for a missing attribute
         // would lose it in the new file.
         return set_attribute(box + "/out.hcd", "user.empty", "");
       },
       Written::Replaced,
       {"out.hcd"},
       "out.hcd",
       {{"user.empty", ""}},
       std::nullopt},
      // The new file is given an access-control list from the folder's
      // default one; the old file had none, and neither has the new.
      {"a folder's default access-control list, which the file lacks",
       "access-control lists in the scratch folder",
       true,
       [&](const std::string& box, RunOptions&) {
         // Written before the folder gets its default list. Made after it, out.hcd would inherit
         // an access-control list, and the case is about a file that has none.
         write_file(box + "/out.hcd", old);
         return set_attribute(box, "system.posix_acl_default", access_list());
       },
       Written::Replaced,
       {"out.hcd"},
       "out.hcd",
       {},
       std::nullopt,
       0,
       {"system.posix_acl_access"}},
      {"a security label",
       "root",
       root,
       [&](const std::string& box, RunOptions&) {
         write_file(box + "/out.hcd", old);
         return set_attribute(box + "/out.hcd", "security.kz", security_label);
       },
       Written::Replaced,
       {"out.hcd"},
       "out.hcd",
       {{"security.kz", security_label}},
       std::nullopt},
      {"a security label the caller cannot set",
       "root",
       root,
       [&](const std::string& box, RunOptions& options) {
         write_file(box + "/out.hcd", old);
         // In its own folder nobody could put a new file in place, but could not give it the
         // security label, so the label is kept by writing in place.
         options.user = options.group = nobody;
         return chown(box.c_str(), nobody, nobody) == 0 &&
                chown((box + "/out.hcd").c_str(), nobody, nobody) == 0 &&
                set_attribute(box + "/out.hcd", "security.kz", security_label);
       },
       Written::InPlace,
       {"out.hcd"},
       "out.hcd",
       {{"security.kz", security_label}},
       std::nullopt},
  };
  // Collects the cases that did not run, so that the others still count and the one skip at the
  // end names them all.
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.runnable) {
      skipped += std::string(c.name) + " (needs " + c.needs + "); ";
      continue;
    }
    const std::string box = dir_.file("box");
    ASSERT_EQ(mkdir(box.c_str(), 0755), 0);
    RunOptions options;
    if (!c.set_up(box, options)) {
      skipped += std::string(c.name) + " (needs " + c.needs + "); ";
      std::filesystem::remove_all(box);
      continue;
    }
    const std::string out = box + "/out.hcd";
    // Taken after set_up, so the mode already shows what chmod or an access-control list made of
    // it.
    const FileFacts before = facts_of(out);
    const std::string program = program_for(options);
    std::vector<std::string> argv = {program, pack_path(), "C-4345_s-C0", "Kestrel", "V-m", out};
    // holds_image is a plain pointer, and the std::string makes this compare characters. In the
    // command below, sh takes source.hcd as $0 and out.hcd as $1; after the mount, shift drops $1
    // and exec runs patchsel with its five arguments. Private propagation keeps the mount out of
    // the test's own namespace.
    if (c.holds_image == std::string("source.hcd")) {
      // patchsel runs in a mount namespace of its own, where out.hcd is
      // source.hcd mounted over it.
      argv = {"/usr/bin/unshare",
              "-m",
              "--propagation",
              "private",
              "/bin/sh",
              "-c",
              "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"",
              box + "/source.hcd",
              out,
              PATCHSEL_PROGRAM,
              pack_path(),
              "C-4345_s-C0",
              "Kestrel",
              "V-m",
              out};
    }
    const ProgramRun run = run_program(argv, options);
    if (options.user && run.status == 127 && run.err.empty()) {
      skipped += std::string(c.name) + " (nobody may not run " + program + "); ";
    } else {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.out, "BCM4345C0.hcd");
      EXPECT_EQ(read_bytes(box + "/" + c.holds_image), image(0));
      EXPECT_EQ(list_dir(box), c.box_after);
      const FileFacts after = facts_of(out);
      // Fails both ways: on a changed inode where the file should be written in place, and on the
      // same inode where it should be replaced.
      EXPECT_EQ(after.inode == before.inode, c.written == Written::InPlace);
      EXPECT_EQ(after.links, before.links);
      EXPECT_EQ(after.mode, before.mode & ~c.cleared);
      if (c.owner) {
        EXPECT_EQ(after.owner, *c.owner);
      }
      for (const auto& [name, value] : c.attributes) EXPECT_EQ(attribute(out, name), value) << name;
      for (const char* name : c.removed) EXPECT_EQ(attribute(out, name), std::nullopt) << name;
      if (c.holds_image == std::string("source.hcd")) {
        // The mount is not visible here, outside that namespace, so this reads the file that lay
        // under it, whose bytes must be the old ones.
        EXPECT_EQ(read_bytes(out), old);
      }
    }
    // The next case makes `box` anew, and its mkdir would fail on a folder left here.
    std::filesystem::remove_all(box);
  }
  if (!skipped.empty()) MACHINE_SKIP() << "not run: " << skipped;
}

// Another user who may write the output's folder swaps the output's name
// between a file of their own and a symlink to a file only root may read
// and write, again and again, while root runs patchsel. Whatever patchsel
// then writes, the root-only file keeps its owner, group and mode.
TEST_F(Patchsel, KeepsTheOwnerOfAFileAnotherUserSwapsIn) {
  if (geteuid() != 0) MACHINE_SKIP() << "needs root, to run another user beside it";
  const uid_t nobody = 65534;
  ASSERT_EQ(chmod(dir_.path.c_str(), 0755), 0);
  // With the folder at 0700 and the file at 0600, both root's, the other user can make a symlink
  // to the path but cannot open what it leads to.
  const std::string secret_folder = dir_.file("secret");
  ASSERT_EQ(mkdir(secret_folder.c_str(), 0700), 0);
  const std::string secret = secret_folder + "/key.hcd";
  write_file(secret, std::string("root only"));
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);

  // In a folder of their own the user may rename whatever is there; in a sticky one of root's,
  // just what they own. Both names are therefore given to nobody below.
  const struct {
    const char* name;
    uid_t folder_owner;
    mode_t folder_mode;
  } cases[] = {
      {"a folder of that user's", nobody, 0755},
      {"a sticky folder open to all", 0, 01777},
  };
  constexpr int kRuns = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_.file("box");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string out = folder + "/out.hcd";
    write_file(out, std::vector<uint8_t>(100, 0x5A));
    ASSERT_EQ(symlink(secret.c_str(), (folder + "/decoy").c_str()), 0);
    ASSERT_EQ(chown(out.c_str(), nobody, nobody), 0);
    // lchown changes the link itself; chown would follow it and hand the root-only file to nobody
    // before the first run.
    ASSERT_EQ(lchown((folder + "/decoy").c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);

    const pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
      // execl reads its arguments up to a null char pointer, and in a variadic list that pointer
      // needs its type spelled out.
      execl(SWAP_NAMES_PROGRAM, SWAP_NAMES_PROGRAM, std::to_string(nobody).c_str(), folder.c_str(),
            "out.hcd", "decoy", "100000000", static_cast<char*>(nullptr));
      // Reached when execl fails. _exit skips the exit handlers and stream buffers that the child
      // has copied from the test process.
      _exit(127);
    }
    int taken = 0;
    for (int run = 0; run < kRuns; ++run) {
      const ProgramRun r = run_patchsel({pack_path(), "C-4345_s-C0", "Kestrel", "V-m", out});
      // Success and refusal are both allowed, as the name may change at any moment. A refusal has
      // to begin with the words below, while the reason after them may vary; rfind from 0 matches
      // at the start or not at all.
      if (r.status != 0) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("error: not writing '" + out + "': ", 0), 0u) << r.err;
      }
      struct stat st {};
      ASSERT_EQ(stat(secret.c_str(), &st), 0);
      // The mask 07777 keeps the permission, set-user-ID, set-group-ID and sticky bits and drops
      // the file type.
      if (st.st_uid != 0 || st.st_gid != 0 || (st.st_mode & 07777) != 0600) {
        ++taken;
        // Put back so that the next run starts from the same state and is counted by itself.
        ASSERT_EQ(chown(secret.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
      }
    }
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs. If the child has ended, this call
    // reaps it and fills in status.
    const bool still_running = waitpid(swapper, &status, WNOHANG) == 0;
    if (still_running) {
      // A negative number signals the process group with that id; the waitpid after it reaps the
      // child before the folder is removed.
      kill(-swapper, SIGKILL);
      waitpid(swapper, &status, 0);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) == 2) {
      // Exit status 2 or an end by a signal means the swapping cannot be relied on to have gone on
      // during the runs, so they are not taken as proof.
      std::filesystem::remove_all(dir_.file("box"));
      MACHINE_SKIP() << "the other user could not swap the names (status " << status << ")";
    }
    EXPECT_TRUE(still_running || WEXITSTATUS(status) == 0)
        << "the other user could no longer swap the names: one of them changed owner";
    EXPECT_EQ(taken, 0) << "the root-only file changed owner or mode in " << taken << " of "
                        << kRuns << " runs";
    std::filesystem::remove_all(dir_.file("box"));
  }
}

// With standard output closed the name cannot be printed: that is a
// failure, and the output file is whole all the same.
TEST_F(Patchsel, ReportsAClosedStandardOutputAndKeepsTheFileWhole) {
  const std::string out = dir_.file("out.hcd");
  write_file(out, std::vector<uint8_t>(50, 0x77));
  RunOptions options;
  // With descriptor 1 free, a file the program opens may be given that number, and a name printed
  // to standard output would then land in it. The comparison with image 0 would show such stray
  // bytes in the output.
  options.closed = {1};
  const ProgramRun run = run_patchsel({pack_path(), "C-4345_s-C0", "Kestrel", "V-m", out}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: failed writing standard output: Bad file descriptor.\n");
  EXPECT_EQ(read_bytes(out), image(0));
  EXPECT_EQ(list_dir(dir_.path), (std::vector<std::string>{"out.hcd", "sample.hcd"}));
}

}  // namespace
