// End-to-end tests: they run the built kz-touchd and check its standard
// error byte for byte and its exit status. Without the simulated device the
// daemon meets a machine that has no /dev/kz-touch, so a firmware that
// builds ends the run at the device open.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "testing/program_allocation_failure.h"
#include "testing/guarded_arrays.h"
#include "testing/hex.h"
#include "testing/notify_listener.h"
#include "testing/run_program.h"
#include "samples/firmware_plist.h"
#include "samples/plist_writer.h"
#include "samples/syscfg_image.h"

namespace {

// The usage text, all 242 bytes of it.
const char kUsage[] =
    "usage: kz-touchd <personality> <fwimage> <syscfg>\n"
    "       <personality> = C1F5D,2\n"
    "       <fwimage> = D10.mtprops\n"
    "       <syscfg> = /dev/block/nvme0n3\n"
    "   or: kz-touchd <fwlist> <syscfg>\n"
    "       <fwlist> = file with <personality> <fwimage> pairs\n";
static_assert(sizeof kUsage - 1 == 242);

const char kNoDevice[] = "failed opening /dev/kz-touch: No such file or directory\n";
const char kFailedLoading[] = "failed loading firmware\n";

ProgramRun run_daemon(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {KZ_TOUCHD};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

// Sample inputs in a scratch folder: a firmware file of each layout, one
// that holds only the empty personality, one without C1F5D,2, and a SysCfg
// image with the calibration they need.
class Daemon : public testing::Test {
 protected:
  void SetUp() override {
    struct stat info;
    if (stat("/dev/kz-touch", &info) == 0) GTEST_SKIP() << "this machine has /dev/kz-touch";
    SyscfgImage image;
    image.entries = {syscfg_jumbo("MtCl", syscfg_ramp(600)), syscfg_plain("PxCl", syscfg_ramp(16))};
    const std::vector<uint8_t> bytes = build_syscfg(image);
    syscfg_ = dir_.file("syscfg.img");
    write_file(syscfg_, std::string(bytes.begin(), bytes.end()));
    blob_array_ = write_firmware("array.mtprops", "C1F5D,2", FirmwareLayout::BlobArray);
    single_blob_ = write_firmware("single.mtprops", "C1F5D,2", FirmwareLayout::SingleBlob);
    empty_personality_ = write_firmware("empty.mtprops", "", FirmwareLayout::BlobArray);
    other_ = write_firmware("other.mtprops", "C1F5D,1", FirmwareLayout::BlobArray);
  }

  std::string write_firmware(const std::string& name, const std::string& personality,
                             FirmwareLayout layout) {
    PersonalityFirmware p{
        .personality = personality, .layout = layout, .images = {made_up_image(5000, 1)}};
    if (layout == FirmwareLayout::BlobArray) {
      p.images.push_back(made_up_image(700, 2));
      p.config = sample_firmware_config();
    }
    const std::string path = dir_.file(name);
    write_file(path, firmware_plist_text(std::span(&p, 1)));
    return path;
  }

  std::string write_list(const std::string& text) {
    const std::string path = dir_.file("firmware.list");
    write_file(path, text);
    return path;
  }

  ScratchDir dir_;
  std::string syscfg_, blob_array_, single_blob_, empty_personality_, other_;
};

TEST_F(Daemon, PrintsUsageForAnyOtherArgumentCount) {
  const std::vector<std::vector<std::string>> kArgs = {
      {}, {"C1F5D,2"}, {"C1F5D,2", blob_array_, syscfg_, "extra"}};
  for (const std::vector<std::string>& args : kArgs) {
    SCOPED_TRACE(args.size());
    const ProgramRun run = run_daemon(args);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(kUsage, run.err);
    EXPECT_EQ("", run.out);
  }
}

// Explicit form: the sequence is built before the device is opened, and a
// firmware that does not build never gets that far.
TEST_F(Daemon, ExplicitFormBuildsThenMeetsTheMissingDevice) {
  struct Case {
    const char* name;
    std::string personality, firmware;
    std::string err;
  };
  const Case kCases[] = {
      {"blob array", "C1F5D,2", blob_array_, kNoDevice},
      {"single blob", "C1F5D,2", single_blob_, kNoDevice},
      {"empty personality", "", empty_personality_, kNoDevice},
      {"missing firmware file", "C1F5D,2", dir_.file("missing.mtprops"),
       std::string("Failed to open input file.\n") + kFailedLoading},
      {"personality not in the file", "C1F5D,2", other_,
       std::string("Firmware for the specified personality (C1F5D,2) not found.\n") +
           kFailedLoading},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = run_daemon({c.personality, c.firmware, syscfg_});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(c.err, run.err);
    EXPECT_EQ("", run.out);
  }
}

// A firmware file that is not well-formed: the XML library's own message
// (parsed with no top node), then the daemon's.
TEST_F(Daemon, ExplicitFormGivesTheXmlLibrarysOwnMessage) {
  const std::pair<std::string, std::string> kFiles[] = {
      {"<dict/>\n<dict/>", "mxml: <dict> cannot be a second root node after <dict> on line 2.\n"},
      {" <dict>", "mxml: XML does not start with '<' (saw ' ').\n"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?><dict>",
       "mxml: Missing close tag </dict> under parent <?xml version=\"1.0\"?> on line 1.\n"},
      {"<dict/>\n</dict>", "mxml: Mismatched close tag </dict> under parent <(null)> on line 2.\n"},
  };
  const std::string firmware = dir_.file("damaged.mtprops");
  for (const auto& [text, message] : kFiles) {
    SCOPED_TRACE(testing::PrintToString(text));
    write_file(firmware, text);
    const ProgramRun run = run_daemon({"C1F5D,2", firmware, syscfg_});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(message + "Failed to load input file.\n" + kFailedLoading, run.err);
  }
  // Texts the library takes: after the root, a NUL ends the reading with a
  // message; a close tag may name the declaration that opens the text.
  const std::pair<std::string, std::string> kTaken[] = {
      {std::string("<dict/>\0", 8),
       "mxml: Bad control character 0x00 not allowed by XML standard.\n"},
      {"\xEF\xBB\xBF<!>(</!", ""},
  };
  for (const auto& [text, message] : kTaken) {
    SCOPED_TRACE(testing::PrintToString(text));
    write_file(firmware, text);
    const ProgramRun run = run_daemon({"C1F5D,2", firmware, syscfg_});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(message + "Firmware for the specified personality (C1F5D,2) not found.\n" +
                  kFailedLoading,
              run.err);
  }
}

// A configuration that holds FF FE, from which the XML library reads its
// text as UTF-16 and then past the end: the daemon parses it from a copy
// with room after its end. Run with every array the daemon allocates
// ending against a page that cannot be read, so that a read past the copy
// ends the run (the library is built without the sanitizers, which do not
// see it); the messages are those of the run without the guard.
TEST_F(Daemon, ParsesAConfigurationWithAByteOrderMarkWithinItsCopy) {
  if (!guarded_arrays_reach_programs())
    GTEST_SKIP() << "the sanitizer's allocator comes before a preloaded one";
  using namespace std::string_literals;
  const std::string kNoCalibration = "Failed to find calibration sequence.\n"s + kFailedLoading;
  const std::pair<std::string, std::string> kConfigs[] = {
      {"\xFF\xFE<\0"s, kNoCalibration},
      {"\xFF\xFE", "Failed to load configuration blob.\n"s + kFailedLoading},
      {"<a>\xFF\xFE</a>", kNoCalibration},
      {"\xFF\xFE<\0d\0i\0c\0t\0>\0"s, kNoCalibration},
  };
  const std::string firmware = dir_.file("marked.mtprops");
  for (const auto& [config, err] : kConfigs) {
    SCOPED_TRACE(testing::PrintToString(config));
    write_file(firmware,
               "<dict><key>C1F5D,2</key><dict>"
               "<key>Constructed Firmware</key><array><data>3q2+7w==</data></array>"
               "<key>Firmware Config</key><data>" +
                   base64_encode(std::vector<uint8_t>(config.begin(), config.end())) +
                   "</data></dict></dict>");
    const ProgramRun guarded = run_with_guarded_arrays({KZ_TOUCHD, "C1F5D,2", firmware, syscfg_});
    EXPECT_EQ(1, guarded.status);
    EXPECT_EQ(err, guarded.err);
    EXPECT_EQ(run_daemon({"C1F5D,2", firmware, syscfg_}).err, guarded.err);
  }
}

TEST_F(Daemon, ExplicitFormReportsCalibrationAfterTheReader) {
  const std::string missing = dir_.file("no-syscfg");
  const ProgramRun run = run_daemon({"C1F5D,2", single_blob_, missing});
  EXPECT_EQ(1, run.status);
  const std::string open_failed = "Could not open file '" + missing + "'.\n";
  EXPECT_EQ(open_failed + open_failed +
                "Calibration sequence provider unavailable (multi-touch-calibration).\n" +
                kFailedLoading,
            run.err);
}

TEST_F(Daemon, ListThatCannotBeOpenedEndsIt) {
  const ProgramRun run = run_daemon({dir_.file("missing.list"), syscfg_});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("failed opening firmware list\n", run.err);
}

// Each list is read as the format says; a list that builds ends the run at
// the missing device, one that does not with "failed loading firmware".
TEST_F(Daemon, ReadsTheFirmwareListLineByLine) {
  const std::string spaced = dir_.file("spaced ");  // a name that ends in a blank
  write_file(spaced, read_file(blob_array_));
  const std::string inner = dir_.file("my firmware.mtprops");
  write_file(inner, read_file(blob_array_));
  const std::string not_found = "Firmware for the specified personality (C1F5D,2) not found.\n";
  // Lines are read 255 characters at a time: a longer line is read in
  // pieces, and each piece counts as a line of its own.
  const std::string piece_of_pair = std::string(200, 'x') + " " + std::string(54, 'y');
  const std::string piece_of_comment = "#" + std::string(254, 'z');
  ASSERT_EQ(255u, piece_of_pair.size());

  struct Case {
    const char* name;
    std::string list;
    std::string err;
  };
  const Case kCases[] = {
      {"comments and blank lines only",
       "# kz-touchd firmware\n\n   \n\t\n#C1F5D,2 " + blob_array_ + "\n", kFailedLoading},
      {"empty list", "", kFailedLoading},
      {"comments, blanks, then a pair", "# boards\n\nC1F5D,2 " + blob_array_ + "\n", kNoDevice},
      {"tab separators and a comment", "C1F5D,2\t \t" + single_blob_ + "#the old one\n", kNoDevice},
      {"CR LF line ends", "# boards\r\n\r\nC1F5D,2 " + blob_array_ + "\r\n", kNoDevice},
      {"last line without a line end", "C1F5D,2 " + blob_array_, kNoDevice},
      {"line without a separator", "C1F5D,2\n" + blob_array_ + "\n", kFailedLoading},
      {"blank before a comment stays in the path", "C1F5D,2 " + blob_array_ + " # current\n",
       kFailedLoading},
      {"trailing blank names its own file", "C1F5D,2 " + spaced + "\n", kNoDevice},
      {"inner blanks belong to the path", "C1F5D,2 " + inner + "\n", kNoDevice},
      {"line starting with a blank: empty personality", "\t" + empty_personality_ + "\n",
       kNoDevice},
      {"empty personality is not any other", " " + blob_array_ + "\n",
       "Firmware for the specified personality () not found.\n" + std::string(kFailedLoading)},
      {"missing firmware files are passed over silently",
       "C1F5D,2 " + dir_.file("missing.mtprops") + "\nC1F5D,2 " + dir_.file("gone") + "\nC1F5D,2 " +
           blob_array_ + "\n",
       kNoDevice},
      {"a firmware that does not build is reported, the next line tried",
       "C1F5D,2 " + other_ + "\nC1F5D,2 " + single_blob_ + "\n", not_found + kNoDevice},
      {"no line builds", "C1F5D,2 " + other_ + "\nC1F5D,9 " + blob_array_ + "\n",
       not_found + "Firmware for the specified personality (C1F5D,9) not found.\n" +
           kFailedLoading},
      {"long line: the second piece is a pair", piece_of_pair + "C1F5D,2 " + blob_array_ + "\n",
       kNoDevice},
      {"long comment: its second piece is a pair",
       piece_of_comment + "C1F5D,2 " + blob_array_ + "\n", kNoDevice},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = run_daemon({write_list(c.list), syscfg_});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(c.err, run.err);
  }
}

// Every allocation of a run made to fail in turn: operator new's with a
// service manager to tell (its course keeps the pair that built, in memory
// of its own) and without, then malloc's (the C library's and the XML
// library's; the course takes none of theirs). The daemon ends as the step
// that ran out of memory ends (its message, or none, then "failed loading
// firmware", the list's next line not tried; or "failed opening firmware
// list" where the list's stream found no memory),
// or, where the course's memory ran out, with "Could not allocate memory."
// and status 1. Never an uncaught exception (an abort). Where the XML
// library itself crashes for want of memory, the run is passed over: that
// is the library's. What the daemon sends when it gets that far is seen
// under the simulated device
// (DaemonUnderSim.SendsItsDownloadOrNothingWhereverMallocFails).
TEST_F(Daemon, EndsWithAMessageWhereverMemoryRunsOut) {
  if (!allocation_failures_reach_programs())
    GTEST_SKIP() << "the sanitizer's allocator comes before a preloaded one";
  NotifyListener listener(dir_.file("notify"));
  const std::vector<std::string> args = {
      KZ_TOUCHD, write_list("C1F5D,2 " + other_ + "\nC1F5D,2 " + blob_array_ + "\n"), syscfg_};
  struct Pass {
    const char* name;
    AllocationKind kind;
    bool notify;
  };
  const Pass kPasses[] = {
      {"operator new, without NOTIFY_SOCKET", AllocationKind::New, false},
      {"operator new, with NOTIFY_SOCKET", AllocationKind::New, true},
      {"malloc", AllocationKind::Malloc, false},
  };
  for (const Pass& pass : kPasses) {
    SCOPED_TRACE(pass.name);
    RunOptions options;
    if (pass.notify) options.env = {"NOTIFY_SOCKET=" + listener.name()};
    int64_t count = 0;
    const ProgramRun normal = run_with_allocation_failure(args, pass.kind, 0, options, &count);
    ASSERT_EQ(1, normal.status);
    ASSERT_EQ("Firmware for the specified personality (C1F5D,2) not found.\n" +
                  std::string(kNoDevice),
              normal.err);
    ASSERT_GT(count, 0);
    listener.received();
    int64_t out_of_memory = 0;
    for (int64_t failing = 1; failing <= count; ++failing) {
      SCOPED_TRACE(failing);
      const AllocationFailureRun r = run_with_allocation_failure(args, pass.kind, failing, options);
      // Read, so that the socket's queue never fills.
      listener.received();
      if (r.crashed_inside_xml_library()) continue;
      EXPECT_EQ(1, r.status) << r.crash_site << "\n" << r.err;
      EXPECT_TRUE(r.err.ends_with(kNoDevice) || r.err.ends_with(kFailedLoading) ||
                  r.err.ends_with("Could not allocate memory.\n") ||
                  r.err == "failed opening firmware list\n")
          << r.err;
      if (r.err.ends_with("Could not allocate memory.\n")) ++out_of_memory;
    }
    // Only the course's memory is allocated so that running out is thrown.
    EXPECT_EQ(pass.notify, out_of_memory > 0);
  }
}

// Files opened while it lives, seen through inotify.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0)
      ADD_FAILURE() << "inotify: " << std::strerror(errno);
  }
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool opened() const {
    alignas(inotify_event) char events[4096];
    return read(fd_, events, sizeof events) > 0;
  }

 private:
  int fd_ = -1;
};

// Once a line has built the sequence, the rest of the list is not read:
// the firmware named after it is never opened.
TEST_F(Daemon, FirstLineThatBuildsEndsTheList) {
  const std::string later = dir_.file("later.mtprops");
  write_file(later, read_file(blob_array_));
  {
    OpenWatch watch(later);
    const ProgramRun run =
        run_daemon({write_list("C1F5D,2 " + single_blob_ + "\nC1F5D,2 " + later + "\n"), syscfg_});
    EXPECT_EQ(kNoDevice, run.err);
    EXPECT_FALSE(watch.opened());
  }
  {
    // The watch does see the daemon open the file when it gets there.
    OpenWatch watch(later);
    const ProgramRun run =
        run_daemon({write_list("C1F5D,2 " + other_ + "\nC1F5D,2 " + later + "\n"), syscfg_});
    EXPECT_EQ("Firmware for the specified personality (C1F5D,2) not found.\n" +
                  std::string(kNoDevice),
              run.err);
    EXPECT_TRUE(watch.opened());
  }
}

}  // namespace
