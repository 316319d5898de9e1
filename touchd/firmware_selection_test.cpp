/*
 * Checks how one firmware list line is split and cut, that the usage text is exact, and which
 * pairs a load reports on its way to one that builds. The parsing tests work on writable copies,
 * since the parser cuts the line in place. The load test writes a SysCfg image, a firmware file
 * and a list to a scratch directory, then runs both command forms twice: under a service manager's
 * course, whose notices a listener collects, and under a tracing course, which must send none.
 */
#include "touchd/firmware_selection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "samples/firmware_plist.h"
#include "samples/syscfg_image.h"
#include "testing/notify_listener.h"
#include "testing/scratch.h"
#include "touchd/course.h"

namespace {

struct ListLineCase {
  const char* line;
  bool usable;
  const char* personality;
  const char* firmware_path;
};

TEST(FirmwareList, SplitsLinesAsTheListFormatSays) {
  // Comments and line ends are cut off before a separator is looked for. So the space after the CR
  // in the last case does not count, while the path in the third keeps the blank that stood before
  // '#'.
  const ListLineCase kCases[] = {
      {"C1F5D,2 D10.mtprops\n", true, "C1F5D,2", "D10.mtprops"},
      {"C1F5D,2\t \t/fw/D10.mtprops\r\n", true, "C1F5D,2", "/fw/D10.mtprops"},
      {"C1F5D,2 D10.mtprops # trailing comment\n", true, "C1F5D,2", "D10.mtprops "},
      {"C1F5D,2 D10.mtprops#comment\n", true, "C1F5D,2", "D10.mtprops"},
      {"C1F5D,2 my firmware.mtprops  \n", true, "C1F5D,2", "my firmware.mtprops  "},
      {" D10.mtprops\n", true, "", "D10.mtprops"},
      {"\tD10.mtprops", true, "", "D10.mtprops"},
      {"C1F5D,2 \n", true, "C1F5D,2", ""},
      {"C1F5D,2\n", false, nullptr, nullptr},
      {"# C1F5D,2 D10.mtprops\n", false, nullptr, nullptr},
      {"\n", false, nullptr, nullptr},
      {"\r\n", false, nullptr, nullptr},
      {"", false, nullptr, nullptr},
      {"C1F5D,2\r D10.mtprops\n", false, nullptr, nullptr},
  };
  for (const ListLineCase& c : kCases) {
    SCOPED_TRACE(c.line);
    std::string buffer = c.line;
    FirmwareListEntry entry;
    // The entry's pointers lead into the buffer, which therefore has to outlive the comparisons
    // below.
    ASSERT_EQ(c.usable, parse_firmware_list_line(buffer.data(), entry));
    if (!c.usable) continue;
    EXPECT_STREQ(c.personality, entry.personality);
    EXPECT_STREQ(c.firmware_path, entry.firmware_path);
  }
}

// The cut, whether or not the line splits: its bytes before the first '#',
// LF or CR, or before a NUL, which ends the string there.
TEST(FirmwareList, TellsWhereItCutTheLine) {
  using namespace std::string_literals;
  // The second line is cut at 20: 7 bytes of personality, a space, 11 of path and the space before
  // '#'. The lines with a NUL need the s suffix, as a string made from a plain literal would end
  // at that NUL.
  const std::pair<std::string, size_t> kLines[] = {
      {"C1F5D,2 D10.mtprops\n", 19},
      {"C1F5D,2 D10.mtprops # current\r\n", 20},
      {"C1F5D,2\r D10.mtprops\n", 7},
      {"C1F5D,2", 7},
      {"# C1F5D,2 D10.mtprops\n", 0},
      {"\n", 0},
      {"", 0},
      {"C1F5D,2 D10\0.mtprops\n"s, 11},
      {"\0C1F5D,2 D10.mtprops\n"s, 0},
  };
  for (const auto& [line, cut] : kLines) {
    SCOPED_TRACE(testing::PrintToString(line));
    std::string buffer = line;
    FirmwareListEntry entry;
    // No case expects 99, so a parse that left the cut unset, for instance after finding no
    // separator, would show.
    entry.cut = 99;
    parse_firmware_list_line(buffer.data(), entry);
    EXPECT_EQ(cut, entry.cut);
  }
}

// The six lines as kz-touchd(8) shows them, written out here rather than
// taken from the code.
TEST(FirmwareList, UsageTextIsExact) {
  EXPECT_STREQ(
      "usage: kz-touchd <personality> <fwimage> <syscfg>\n"
      "       <personality> = C1F5D,2\n"
      "       <fwimage> = D10.mtprops\n"
      "       <syscfg> = /dev/block/nvme0n3\n"
      "   or: kz-touchd <fwlist> <syscfg>\n"
      "       <fwlist> = file with <personality> <fwimage> pairs\n",
      kUsageText);
}

// Under a service manager (kz-touchd's course), each pair is told before
// it is built, by its line in the list (a line longer than the buffer still
// counts once), and the pair that built is kept. Without it, as for
// kz-touchd-check, nothing is told.
TEST(LoadFirmware, TellsTheServiceManagerWhichPairItBuilds) {
  ScratchDir dir;
  SyscfgImage image;
  image.entries = {syscfg_jumbo("MtCl", syscfg_ramp(600))};
  const std::string syscfg = dir.file("syscfg.img");
  write_file(syscfg, build_syscfg(image));
  const PersonalityFirmware array{.personality = "C1F5D,2",
                                  .images = {made_up_image(500, 1)},
                                  .config = sample_firmware_config()};
  const std::string firmware = dir.file("D10.mtprops");
  write_file(firmware, firmware_plist_text(std::span(&array, 1)));
  const std::string list = dir.file("firmware.list");
  write_file(list, "# " + std::string(300, 'x') + "\nC1F5D,1 " + dir.file("absent.mtprops") +
                       "\nC1F5D,9 " + firmware + "\nC1F5D,2 " + firmware + "\n");

  NotifyListener listener(dir.file("notify"));
  setenv("NOTIFY_SOCKET", listener.name().c_str(), 1);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> notices;
    uint64_t list_line;
  };
  const Case kCases[] = {
      {"list",
       {list, syscfg},
       {"STATUS=building C1F5D,9 from " + firmware + " (list line 3)",
        "STATUS=building C1F5D,2 from " + firmware + " (list line 4)"},
       4},
      {"explicit", {"C1F5D,2", firmware, syscfg}, {"STATUS=building C1F5D,2 from " + firmware}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "kz-touchd");
    // The pointers refer to the strings in args, which must not change from here on.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());
    testing::internal::CaptureStderr();
    Course told = Course::for_service_manager();
    EXPECT_NE(nullptr, load_firmware(argc, argv.data(), told));
    EXPECT_EQ(c.notices, listener.received());
    const FirmwareChoice& chosen = told.chosen();
    EXPECT_EQ("C1F5D,2", chosen.personality);
    EXPECT_EQ(firmware, chosen.firmware_path);
    EXPECT_EQ(c.list_line, chosen.list_line);

    // NOTIFY_SOCKET is still set here, so the silence has to come from the course and not from the
    // lack of a socket.
    SelectionTrace trace;
    Course traced(trace);
    EXPECT_NE(nullptr, load_firmware(argc, argv.data(), traced));
    EXPECT_EQ(std::vector<std::string>{}, listener.received());
    testing::internal::GetCapturedStderr();
  }
  unsetenv("NOTIFY_SOCKET");
}

}  // namespace
