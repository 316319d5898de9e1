#include "patchsel/otp.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct FieldCase {
  const char* source;
  char tag;
  size_t capacity;
  const char* value;
};

TEST(OtpField, FindsTheFirstFieldWithTheTag) {
  const FieldCase cases[] = {
      {"C-4345_s-C0", 'C', 8, "4345"},
      {"C-4345_s-C0", 's', 4, "C0"},
      {"__C-4345__s-C0", 'C', 8, "4345"},  // leading and doubled underscores
      {"__C-4345__s-C0", 's', 4, "C0"},
      {"xy_C-4345", 'C', 8, ""},     // xy is no field: the search stops
      {"C-43-45", 'C', 8, "43-45"},  // a value may hold hyphens
      {"C-_s-C0", 'C', 8, ""},       // present and empty
      {"C-_s-C0", 's', 4, "C0"},
      {"C-434567891234", 'C', 8, "4345678"},  // cut to capacity - 1
      {"s-C0xx", 's', 4, "C0x"},
      {"c-1_C-2", 'C', 8, "2"},    // tags are compared exactly
      {"C-1_C-2", 'C', 8, "1"},    // the first one wins
      {"s-B1_C", 'C', 8, ""},      // a tag at the very end
      {"s-B1_C_C-9", 'C', 8, ""},  // a tag without hyphen stops it
      {"", 'C', 8, ""},
      {"___", 'C', 8, ""},
      {"C-4345_", 'C', 8, "4345"},
      {"--x_C-1", '-', 8, "x"},  // any byte but _ can be a tag
      {"C-4345", 'C', 1, ""},    // room for the terminator only
      {"V-m3_M-1", 'V', 4, "m3"},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " tag " + c.tag);
    std::vector<char> destination(c.capacity, '#');  // exact size: no room to spill
    otp_field(c.source, c.tag, destination);
    EXPECT_EQ(std::string(destination.data()), c.value);
  }
}

TEST(OtpField, EndsTheSourceAtANulByte) {
  std::vector<char> destination(8, '#');
  otp_field(std::string_view("s-C0\0_C-4345", 12), 'C', destination);
  EXPECT_EQ(std::string(destination.data()), "");
  otp_field(std::string_view("C-43\0"
                             "45",
                             7),
            'C', destination);
  EXPECT_EQ(std::string(destination.data()), "43");
}

TEST(ModuleVendor, MapsTheFirstLetterOfTheVField) {
  const struct {
    char first;
    const char* code;
  } cases[] = {
      {'m', "MUR"}, {'M', "MUR"},    {'t', "TDK"},    {'T', "TDK"},    {'u', "USI"}, {'U', "USI"},
      {'n', "UNK"}, {'o', "UNK"},    {'p', "UNK"},    {'q', "UNK"},    {'r', "UNK"}, {'S', "UNK"},
      {'l', "UNK"}, {'v', "UNK"},    {'a', "UNK"},    {'z', "UNK"},    {'0', "UNK"}, {'\0', "UNK"},
      {'-', "UNK"}, {'\x80', "UNK"}, {'\xff', "UNK"}, {'\xed', "UNK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.first)));
    EXPECT_STREQ(module_vendor(c.first), c.code);
  }
}

}  // namespace
