// End-to-end tests of the built kz-touchd-check beside the built kz-touchd:
// on inputs that build no sequence both must print the same bytes on
// standard error, since the check runs the daemon's own decision path.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bytes.h"
#include "samples/firmware_plist.h"
#include "samples/syscfg_image.h"
#include "testing/program_allocation_failure.h"
#include "testing/machine_skip.h"
#include "testing/run_program.h"

namespace {

const char kCheckUsage[] =
    "usage: kz-touchd-check <personality> <fwimage> <syscfg>\n"
    "   or: kz-touchd-check <fwlist> <syscfg>\n"
    "   or: kz-touchd-check --syscfg <syscfg>\n";

ProgramRun run(const char* program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

class Check : public testing::Test {
 protected:
  void SetUp() override {
    SyscfgImage image;
    image.entries = {syscfg_jumbo("MtCl", syscfg_ramp(600))};
    syscfg_ = dir_.file("syscfg.img");
    write_file(syscfg_, build_syscfg(image));
    const PersonalityFirmware array{.personality = "C1F5D,2",
                                    .images = {made_up_image(3000, 1)},
                                    .config = sample_firmware_config()};
    const PersonalityFirmware single{.personality = "C1F5D,1",
                                     .layout = FirmwareLayout::SingleBlob,
                                     .images = {made_up_image(2000, 2)}};
    const PersonalityFirmware both[] = {array, single};
    firmware_ = dir_.file("D10.mtprops");
    write_file(firmware_, firmware_plist_text(both));
  }

  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_.file(name);
    write_file(path, text);
    return path;
  }

  ScratchDir dir_;
  std::string syscfg_, firmware_;
};

// Inputs on which no sequence is built, in both forms: whatever each layer
// prints, the check prints the same, in the same order, and exits 1.
TEST_F(Check, MessagesAreTheDaemonsOwn) {
  SyscfgImage damaged;
  damaged.magic = 0x12345678;
  const std::string bad_magic = dir_.file("bad-magic.img");
  write_file(bad_magic, build_syscfg(damaged));
  SyscfgImage misfit;
  misfit.entries = {syscfg_jumbo_fields("MtCl", 0x100, 0x1000)};
  const std::string bad_jumbo = dir_.file("bad-jumbo.img");
  write_file(bad_jumbo, build_syscfg(misfit));
  const std::string not_xml = write("not-xml.mtprops", "<dict>\n<dict/>");
  FirmwareConfig other = sample_firmware_config();
  other.calibration.push_back({0x1000A000, "orb-gap-cal"});
  const PersonalityFirmware needs_orb{
      .personality = "C1F5D,2", .images = {made_up_image(100, 3)}, .config = other};
  const std::string orb = write("orb.mtprops", firmware_plist_text(std::span(&needs_orb, 1)));

  const std::vector<std::vector<std::string>> kArgs = {
      {"C1F5D,2", dir_.file("missing.mtprops"), syscfg_},
      {"C1F5D,9", firmware_, syscfg_},
      {"C1F5D,2", not_xml, syscfg_},
      {"C1F5D,2", firmware_, dir_.file("no-syscfg")},
      {"C1F5D,1", firmware_, dir_.file("no-syscfg")},
      {"C1F5D,2", firmware_, bad_magic},
      {"C1F5D,1", firmware_, bad_jumbo},
      {"C1F5D,2", orb, syscfg_},
      {dir_.file("missing.list"), syscfg_},
      {write("empty.list", "# nothing here\n\n"), syscfg_},
      {write("none-builds.list", "C1F5D,9 " + firmware_ + "\nC1F5D,2 " + dir_.file("gone") +
                                     "\nC1F5D,2 " + not_xml + "\nC1F5D,2 " + orb + "\nC1F5D,1 " +
                                     firmware_ + "\n"),
       bad_magic},
  };
  for (const std::vector<std::string>& args : kArgs) {
    SCOPED_TRACE(testing::PrintToString(args));
    const ProgramRun daemon = run(KZ_TOUCHD, args);
    const ProgramRun check = run(KZ_TOUCHD_CHECK, args);
    EXPECT_EQ(1, daemon.status);
    EXPECT_EQ(1, check.status);
    EXPECT_NE("", daemon.err);
    EXPECT_EQ(daemon.err, check.err);
    EXPECT_TRUE(check.out.ends_with(
        "kz-touchd would stop here, with status 1, without opening /dev/kz-touch.\n"))
        << check.out;
  }
}

// A sequence that builds: no message, status 0, the report on standard
// output; the daemon goes on to the device.
TEST_F(Check, BuildsWhereTheDaemonWouldGoOn) {
  struct stat info;
  if (stat("/dev/kz-touch", &info) == 0) GTEST_SKIP() << "this machine has /dev/kz-touch";
  const std::string list =
      write("firmware.list", "C1F5D,9 " + firmware_ + "\nC1F5D,1 " + firmware_ + "\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"C1F5D,2", firmware_, syscfg_}, {list, syscfg_}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const ProgramRun daemon = run(KZ_TOUCHD, args);
    const ProgramRun check = run(KZ_TOUCHD_CHECK, args);
    EXPECT_EQ(1, daemon.status);
    EXPECT_TRUE(daemon.err.ends_with("failed opening /dev/kz-touch: No such file or directory\n"));
    EXPECT_EQ(0, check.status);
    // What the daemon printed before it looked for the device.
    EXPECT_EQ(daemon.err.substr(0, daemon.err.rfind("failed opening")), check.err);
    EXPECT_TRUE(
        check.out.ends_with("\nkz-touchd would now open /dev/kz-touch and send this sequence.\n"))
        << check.out;
  }
}

TEST_F(Check, CommandLine) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"C1F5D,2"},
                                               {"C1F5D,2", firmware_, syscfg_, "extra"},
                                               {"--syscfg"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const ProgramRun check = run(KZ_TOUCHD_CHECK, args);
    EXPECT_EQ(1, check.status);
    EXPECT_EQ(kCheckUsage, check.err);
    EXPECT_EQ("", check.out);
  }
  const ProgramRun help = run(KZ_TOUCHD_CHECK, {"--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_EQ(kCheckUsage, help.out);
  EXPECT_EQ("", help.err);

  const ProgramRun listing = run(KZ_TOUCHD_CHECK, {"--syscfg", syscfg_});
  EXPECT_EQ(0, listing.status);
  EXPECT_EQ("", listing.err);
  EXPECT_NE(std::string::npos, listing.out.find("      0  MtCl  jumbo         600          44\n"))
      << listing.out;
  const ProgramRun missing = run(KZ_TOUCHD_CHECK, {"--syscfg", dir_.file("none.img")});
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ("Could not open file '" + dir_.file("none.img") + "'.\n", missing.err);
}

// A SysCfg path that holds a valid image at its start and much more after
// it (a whole disk named in place of its partition, a FIFO whose writer
// goes on): the check reads only the image, so it reports and lists as for
// the image alone and holds no more memory than that. The paths are sparse
// files of 3 GiB to 8 GiB + 512 bytes; cut to 32 bits, the end of 4 GiB
// would read as 0 (and a larger image be cut to 131,072 bytes), that of
// 4 GiB + 1000 as 1000 and that of 8 GiB + 512 as 512.
TEST_F(Check, ReadsOnlyTheImageAtTheStartOfALargerPath) {
  // Far above a run's peak (a few MiB) and far below the 3 GiB the larger
  // path holds; qemu (the ARM64 build's tests) adds its own.
#if defined(__aarch64__)
  constexpr long kBoundKib = 128 * 1024;
#else
  constexpr long kBoundKib = 64 * 1024;
#endif
  struct Size {
    const char* name;
    off_t path_size;
    uint32_t image_size;
  };
  const Size kSizes[] = {
      {"3 GiB, a 704-byte image", off_t{3} << 30, 704},
      {"4 GiB, a 200,044-byte image", off_t{4} << 30, 200044},
      {"4 GiB + 1000, a 2,000-byte image", (off_t{4} << 30) + 1000, 2000},
      {"8 GiB + 512, a 704-byte image", (off_t{8} << 30) + 512, 704},
  };
  const std::vector<std::vector<std::string>> kArgs = {
      {"--syscfg", "SYSCFG"},
      {"C1F5D,2", firmware_, "SYSCFG"},
      {"C1F5D,1", firmware_, "SYSCFG"},
  };
  auto with_path = [](std::vector<std::string> args, const std::string& path) {
    args.back() = path;
    return args;
  };
  auto without_path = [](std::string text, const std::string& path) {
    for (size_t at; (at = text.find(path)) != std::string::npos;)
      text.replace(at, path.size(), "SYSCFG");
    return text;
  };
  for (const Size& size : kSizes) {
    SCOPED_TRACE(size.name);
    // The multi-touch calibration, then an entry no firmware reads to make
    // up the image's size; then holes up to the path's size.
    SyscfgImage image;
    image.entries = {syscfg_jumbo("MtCl", syscfg_ramp(600)),
                     syscfg_jumbo("Fill", syscfg_ramp(size.image_size - 24 - 2 * 20 - 600))};
    const std::vector<uint8_t> bytes = build_syscfg(image);
    ASSERT_EQ(size.image_size, bytes.size());
    const std::string alone_path = dir_.file("alone.img");
    write_file(alone_path, bytes);
    const std::string larger_path = dir_.file("larger.img");
    write_file(larger_path, bytes);
    ASSERT_EQ(0, truncate(larger_path.c_str(), size.path_size));
    for (const std::vector<std::string>& args : kArgs) {
      SCOPED_TRACE(args.front());
      const ProgramRun alone = run(KZ_TOUCHD_CHECK, with_path(args, alone_path));
      ASSERT_EQ(0, alone.status);
      const ProgramRun larger = run(KZ_TOUCHD_CHECK, with_path(args, larger_path));
      EXPECT_EQ(alone.status, larger.status);
      EXPECT_EQ(without_path(alone.out, alone_path), without_path(larger.out, larger_path));
      EXPECT_EQ(alone.err, larger.err);
      EXPECT_LT(larger.peak_rss_kib, kBoundKib);
    }
  }
}

// A damaged image whose key is ESC [2J: neither the listing nor the
// reader's message on standard error passes a control byte to the
// terminal.
TEST_F(Check, ListsAKeyOfControlBytesEscapedOnBothStreams) {
  SyscfgImage image;
  image.entries = {syscfg_jumbo("MtCl", syscfg_ramp(600)),
                   syscfg_jumbo_fields("\x1B[2J", 0x20, 0xFFFFFFF0)};
  const std::string path = dir_.file("escape.img");
  write_file(path, build_syscfg(image));
  const ProgramRun listing = run(KZ_TOUCHD_CHECK, {"--syscfg", path});
  EXPECT_EQ(1, listing.status);
  EXPECT_EQ("SysCfg jumbo key '\\x1B[2J' does not fit in 664 bytes (4294967280+32).\n",
            listing.err);
  EXPECT_NE(
      std::string::npos,
      listing.out.find("      1  \"\\x1B[2J\"  jumbo          32  4294967280  does not fit\n"))
      << listing.out;
  EXPECT_EQ(std::string::npos, (listing.out + listing.err).find('\x1B'));
}

// A list far longer than any report shows: the check keeps its first
// 1,000 lines, the last one read and the count of those between, so it
// needs no more memory than for a short list, and ends as the daemon does.
// Run under an address-space limit far above that (a few MiB) and far
// below what keeping every line took (228 MiB for a million short lines,
// 1.6 GiB and an abort for 256 MiB of zeros). The lines: a million, most
// of them comments, a missing file every 1,000th, two that do not build,
// the last one used; and 64 MiB of NULs, which the daemon reads as one line
// of 263,173 pieces, as it would read /dev/zero without an end.
TEST_F(Check, HoldsNoMoreOfALongListThanItShows) {
  // The sanitizer's runtime (a run peaks at 36 MiB under it here) and
  // qemu (the ARM64 build's tests) add their own; neither can run under
  // the address-space limit.
#if defined(__aarch64__) || defined(__SANITIZE_ADDRESS__)
  constexpr long kBoundKib = 128 * 1024;
#else
  constexpr long kBoundKib = 64 * 1024;
#endif
  std::string lines;
  for (int n = 1; n <= 1000000; ++n) {
    if (n == 1000000) lines += "C1F5D,2 " + firmware_ + "\n";
    else if (n == 400001 || n == 600001) lines += "C1F5D,9 " + firmware_ + "\n";
    else if (n % 1000 == 0) lines += "C1F5D,2 " + dir_.file("absent.mtprops") + "\n";
    else lines += "# line\n";
  }
  const std::string long_list = write("long.list", lines);
  const std::string zeros = write("zeros.list", "");
  ASSERT_EQ(0, truncate(zeros.c_str(), off_t{64} << 20));
  const std::string not_built = "Firmware for the specified personality (C1F5D,9) not found.\n";
  struct Case {
    const char* name;
    std::string list;
    int status;
    std::string err;
    std::string rows;  // the end of the list's table
  };
  const Case kCases[] = {
      {"a million lines", long_list, 0, not_built + not_built,
       "   1000  skipped: file missing  C1F5D,2 " + dir_.file("absent.mtprops") +
           "\n"
           "    ...  998999 lines not shown: 997999 skipped, 998 file missing, 2 did not build\n"
           "1000000  used                   C1F5D,2 " +
           firmware_ +
           "\n"
           "the rest of the list is not read\n"},
      {"64 MiB of NULs", zeros, 1, "failed loading firmware\n",
       "    1+  skipped: empty         \"" + std::string(255 * 4, 'x') +
           "\"\n"
           "   ...  262172 pieces of line 1 not shown: 262172 skipped, 0 file missing, 0 did not "
           "build\n"
           "    1+  skipped: empty         \"" +
           std::string(4 * 4, 'x') +
           "\"\n"
           "end of the list: no line built a sequence\n"},
  };
  RunOptions limited;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__aarch64__)
  limited.address_space_limit = uint64_t{64} << 20;
#endif
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ProgramRun daemon = run(KZ_TOUCHD, {c.list, syscfg_});
    const ProgramRun check = run_program({KZ_TOUCHD_CHECK, c.list, syscfg_}, limited);
    EXPECT_EQ(c.status, check.status);
    EXPECT_EQ(c.err, check.err);
    EXPECT_EQ(daemon.err.substr(0, daemon.err.rfind("failed opening")), check.err);
    // Each NUL of the zeros' pieces is shown as \x00.
    std::string out = check.out;
    for (size_t at = 0; (at = out.find("\\x00", at)) != std::string::npos; at += 4)
      out.replace(at, 4, "xxxx");
    const size_t end = std::min(out.find("\nthe rest of the list"), out.find("\nend of the list"));
    EXPECT_NE(std::string::npos, out.find(c.rows))
        << out.substr(end == std::string::npos || end < 2000 ? 0 : end - 2000, 2100);
    EXPECT_LT(check.peak_rss_kib, kBoundKib);
  }
}

// The listing of a SysCfg image holds the image, as the daemon reads it,
// and little more: each entry is written as it is read. Run under an
// address-space limit far above what that takes (the image's 19 MiB, 6
// bytes an entry for the first entry of each key, and the program: 32 MiB
// is enough) and far below what the listing took when it was made whole
// before it was written (124 MiB of memory for this image). A million
// plain entries, whose keys come round again after 456,976, so that the
// later ones are hidden.
TEST_F(Check, ListsASyscfgImageInLittleMoreThanTheImage) {
#if defined(__aarch64__) || defined(__SANITIZE_ADDRESS__)
  constexpr long kBoundKib = 128 * 1024;
#else
  constexpr long kBoundKib = 64 * 1024;
#endif
  constexpr uint32_t kEntries = 1000000;
  constexpr uint32_t kKeys = 26 * 26 * 26 * 26;
  auto key_of = [](uint32_t n) {
    std::string key;
    for (uint32_t place = 26 * 26 * 26; place > 0; place /= 26) key += char('a' + n / place % 26);
    return key;
  };
  const std::string path = write("many.img", "");
  {
    // The entries written into one block, given back whole before the run:
    // a child's peak counts what this process held when it forked.
    SyscfgImage header;
    header.entry_count = kEntries;
    header.image_size = 24 + size_t{20} * kEntries;
    std::vector<uint8_t> bytes = build_syscfg(header);
    for (uint32_t n = 0; n < kEntries; ++n) {
      const size_t at = 24 + size_t{20} * n;
      put_le32(bytes, at, syscfg_code(key_of(n % kKeys)));
      for (size_t i = 0; i < 16; ++i) bytes[at + 4 + i] = static_cast<uint8_t>(n + i);
    }
    write_file(path, bytes);
  }
  const std::string listing_path = write("listing.txt", "");
  RunOptions limited;
  limited.output_path = listing_path;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__aarch64__)
  limited.address_space_limit = uint64_t{64} << 20;
#endif
  const ProgramRun check = run_program({KZ_TOUCHD_CHECK, "--syscfg", path}, limited);
  EXPECT_EQ(0, check.status);
  EXPECT_EQ("", check.err);
  EXPECT_LT(check.peak_rss_kib, kBoundKib);
  const std::string listing = read_file(listing_path);
  const std::string kLast = key_of((kEntries - 1) % kKeys);
  const std::string kEnd = " 999999  " + kLast +
                           "  plain          16    20000008  hidden by entry " +
                           std::to_string((kEntries - 1) % kKeys) +
                           "\n"
                           "\n"
                           "kz-touchd can read every entry of this image.\n";
  EXPECT_TRUE(listing.ends_with(kEnd))
      << listing.substr(listing.size() - std::min<size_t>(listing.size(), 300));
  EXPECT_NE(std::string::npos, listing.find("\n      0  aaaa  plain          16          28\n"));
}

// Every allocation of a run made to fail in turn, operator new's and then
// malloc's (the C library's and the XML library's): the check ends as the
// daemon's step that ran out of memory ends (its message, or none, then
// "failed loading firmware"; the list does not go on to its next line),
// or, where its own
// trace or report ran out, with "Could not allocate memory." and status 1.
// Never an uncaught exception (an abort), never half a report, and never
// status 0 with another report: the XML library goes on without a copy it
// could not make (a value's text), and the loader must not. Where the
// library itself crashes for want of memory (the copy of the name of an
// element with a close tag, or its state at its first use), the run is
// passed over: that is the library's.
TEST_F(Check, EndsWithAMessageWhereverMemoryRunsOut) {
  if (!allocation_failures_reach_programs())
    GTEST_SKIP() << "the sanitizer's allocator comes before a preloaded one";
  const std::string list =
      write("firmware.list", "C1F5D,9 " + firmware_ + "\nC1F5D,2 " + firmware_ + "\n");
  // Both lines build, each another sequence: memory that runs out on the
  // first must not give the second's report.
  const std::string both_build =
      write("both.list", "C1F5D,2 " + firmware_ + "\nC1F5D,1 " + firmware_ + "\n");
  const std::vector<std::vector<std::string>> kArgs = {
      {KZ_TOUCHD_CHECK, "C1F5D,2", firmware_, syscfg_},
      {KZ_TOUCHD_CHECK, list, syscfg_},
      {KZ_TOUCHD_CHECK, both_build, syscfg_},
      {KZ_TOUCHD_CHECK, "--syscfg", syscfg_},
  };
  const std::string kStop =
      "kz-touchd would stop here, with status 1, without opening /dev/kz-touch.\n";
  const std::string kNotListed = "kz-touchd can read no entry of this image.\n";
  for (const AllocationKind kind : {AllocationKind::New, AllocationKind::Malloc}) {
    SCOPED_TRACE(kind == AllocationKind::New ? "operator new" : "malloc");
    for (const std::vector<std::string>& args : kArgs) {
      SCOPED_TRACE(args[1]);
      int64_t count = 0;
      const ProgramRun normal = run_with_allocation_failure(args, kind, 0, {}, &count);
      ASSERT_EQ(0, normal.status);
      ASSERT_GT(count, 0);
      int64_t out_of_memory = 0;
      for (int64_t failing = 1; failing <= count; ++failing) {
        SCOPED_TRACE(failing);
        const AllocationFailureRun r = run_with_allocation_failure(args, kind, failing);
        if (r.crashed_inside_xml_library()) continue;
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.crash_site << "\n"
                                                    << r.err;
        if (r.status == 0) {
          EXPECT_EQ(normal.out, r.out) << r.err;
          continue;
        }
        ASSERT_NE("", r.err);
        if (r.out.empty()) {
          EXPECT_TRUE(r.err.ends_with("Could not allocate memory.\n")) << r.err;
          ++out_of_memory;
        } else {
          EXPECT_TRUE(r.out.ends_with(kStop) || r.out.ends_with(kNotListed)) << r.out;
          // Its first line ran out of memory (or the list's opening did, and
          // no line was read): the list stopped there.
          if (args[1] == both_build && r.out.find("\n  line  fate") != std::string::npos) {
            EXPECT_NE(std::string::npos, r.out.find("\nthe rest of the list is not read\n"))
                << r.out;
          }
        }
      }
      // Only the check's own strings are allocated so that running out is
      // thrown.
      if (kind == AllocationKind::New) {
        EXPECT_GT(out_of_memory, 0);
      }
    }
  }
}

// A report that cannot be written is an error, not a silent success.
// The listing of 2,000 entries fails in the middle, where a row is written.
TEST_F(Check, ReportThatCannotBeWrittenFails) {
  if (access("/dev/full", W_OK) != 0) MACHINE_SKIP() << "no /dev/full";
  SyscfgImage many;
  for (int n = 0; n < 2000; ++n) many.entries.push_back(syscfg_plain("MtCl", syscfg_ramp(16)));
  const std::string many_path = dir_.file("many.img");
  write_file(many_path, build_syscfg(many));
  RunOptions options;
  options.output_path = "/dev/full";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{KZ_TOUCHD_CHECK, "C1F5D,2", firmware_, syscfg_},
        {KZ_TOUCHD_CHECK, "--syscfg", many_path}}) {
    SCOPED_TRACE(args[1]);
    const ProgramRun check = run_program(args, options);
    EXPECT_EQ(1, check.status);
    EXPECT_EQ("kz-touchd-check: cannot write the report: No space left on device\n", check.err);
  }
}

}  // namespace
