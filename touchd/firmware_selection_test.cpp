#include "touchd/firmware_selection.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ListLineCase {
  const char* line;
  bool usable;
  const char* personality;
  const char* firmware_path;
};

TEST(FirmwareList, SplitsLinesAsTheListFormatSays) {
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
    ASSERT_EQ(c.usable, parse_firmware_list_line(buffer.data(), entry));
    if (!c.usable) continue;
    EXPECT_STREQ(c.personality, entry.personality);
    EXPECT_STREQ(c.firmware_path, entry.firmware_path);
  }
}

TEST(FirmwareList, UsageTextIsExact) { EXPECT_EQ(242u, sizeof kUsageText - 1); }

}  // namespace
