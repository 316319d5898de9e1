/*
 * Compares whole built images with expected bytes in hex: one from the defaults, one with its
 * fields set by hand, one cut short inside its header. Sending the expected text through from_hex
 * and to_hex evens out its spacing, so it can be grouped by field.
 */
#include "samples/syscfg_image.h"

#include <gtest/gtest.h>

#include "testing/hex.h"

namespace {

TEST(SyscfgImage, StoresCodesWithTheFirstCharacterMostSignificant) {
  EXPECT_EQ(syscfg_code("MtCl"), 0x4D74436Cu);
  EXPECT_EQ(syscfg_code("SCfg"), kSyscfgImageMagic);
  EXPECT_EQ(syscfg_code("CNTB"), kSyscfgImageJumboTag);
}

TEST(SyscfgImage, BuildsAValidImageByDefault) {
  SyscfgImage image;
  // Two entries end the table at 24 + 40 = 64, the 0x40 in the jumbo offset; two data bytes make
  // the declared size 66, or 0x42.
  image.entries = {syscfg_plain("MtCl", syscfg_ramp(16)), syscfg_jumbo("PxCl", from_hex("AA BB"))};
  EXPECT_EQ(to_hex(build_syscfg(image)),
            to_hex(from_hex(
                "67 66 43 53  00 00 00 00  42 00 00 00  00 00 00 00 00 00 00 00  02 00 00 00"
                "6C 43 74 4D  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"     // plain MtCl
                "42 54 4E 43  6C 43 78 50  02 00 00 00  40 00 00 00  00 00 00 00"  // jumbo PxCl
                "AA BB")));
}

TEST(SyscfgImage, SetsEveryFieldAsAsked) {
  SyscfgImage image;
  image.magic = 0x01020304;
  image.header_unread_4 = 0x05060708;
  image.declared_size = 0x0A0B0C0D;
  image.header_unread_12 = 0x1112131415161718;
  image.entry_count = 0xFFFFFFFF;
  // Three entries end the table at 84, or 0x54. SDAC points inside the table at 0x50 but has no
  // data, so it overwrites nothing.
  image.entries = {syscfg_plain("OrbG", from_hex("01 02")), syscfg_jumbo_fields("SDAC", 3, 0x50),
                   syscfg_jumbo("OFCl", from_hex("C1 C2"))};
  image.entries[1].spare = 0x99;
  // Two bytes past the table end, which leaves the gap 00 00. The length set next does not change
  // how many bytes are stored.
  image.entries[2].offset = 0x56;
  image.entries[2].length = 0xFFFFFFF0;
  // The data ends at 0x58, so two zeros come before the region; it ends at 0x5C, and size 0x60
  // adds four more.
  image.regions = {{0x5A, from_hex("E0 E1")}};
  image.image_size = 0x60;
  EXPECT_EQ(
      to_hex(build_syscfg(image)),
      to_hex(from_hex("04 03 02 01  08 07 06 05  0D 0C 0B 0A  18 17 16 15 14 13 12 11  FF FF FF FF"
                      "47 62 72 4F  01 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                      "42 54 4E 43  43 41 44 53  03 00 00 00  50 00 00 00  99 00 00 00"
                      "42 54 4E 43  6C 43 46 4F  F0 FF FF FF  56 00 00 00  00 00 00 00"
                      "00 00  C1 C2  00 00  E0 E1  00 00 00 00")));  // 0x54: data, region, padding
}

TEST(SyscfgImage, CutsTheImageToItsSize) {
  SyscfgImage image;
  // The cut falls halfway through the declared size, which itself holds 10.
  image.image_size = 10;
  EXPECT_EQ(to_hex(build_syscfg(image)), "67 66 43 53 00 00 00 00 0A 00");
}

}  // namespace
