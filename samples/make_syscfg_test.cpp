// Runs the make-syscfg tool and reads its image back with the daemon's reader.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sequence/syscfg.h"
#include "testing/hex.h"
#include "testing/run_program.h"
#include "testing/scratch.h"
#include "samples/syscfg_image.h"

namespace {

// The tool's exit status with these arguments.
int run_tool(std::vector<std::string> args) {
  // The program's path goes first, ahead of the arguments. The vector is a copy, so the caller's
  // list stays as it was.
  args.insert(args.begin(), KZ_MAKE_SYSCFG);
  return run_program(args).status;
}

// Arguments written as one line, split at the blanks.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  // Runs of blanks count as one and there is no quoting, so an argument that itself contains a
  // blank cannot be written this way.
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// A key that cannot be read gives an empty vector. The tests expect non-empty data for each key,
// so a failed read shows up as a mismatch.
std::vector<uint8_t> read_back(const std::string& path, const char* key) {
  size_t length = 0;
  const std::unique_ptr<uint8_t[]> data = syscfg_read_key(path.c_str(), key, &length);
  return data ? std::vector<uint8_t>(data.get(), data.get() + length) : std::vector<uint8_t>{};
}

TEST(MakeSyscfg, WritesTheEntriesItIsGiven) {
  const ScratchDir scratch;
  const std::string data_file = scratch.file("sdac.bin");
  // The explicit length is needed because the data contains a zero byte; without it the string
  // would end after 5A A5.
  write_file(data_file, std::string("\x5A\xA5\x00\x01", 4));
  const std::string image = scratch.file("image.img");
  ASSERT_EQ(run_tool({"--plain", "MtCl=000102030405060708090a0b0c0d0e0f", "--jumbo",
                      "PxCl=ramp:300", "--jumbo", "SDAC=@" + data_file, "--plain", "OrbG=C0DE",
                      image}),
            0);
  EXPECT_EQ(read_back(image, "MtCl"), syscfg_ramp(16));
  EXPECT_EQ(read_back(image, "PxCl"), syscfg_ramp(300));
  EXPECT_EQ(to_hex(read_back(image, "SDAC")), "5A A5 00 01");
  // A plain entry reads back at its full 16 bytes, so the two bytes given are followed by 14
  // zeros.
  EXPECT_EQ(to_hex(read_back(image, "OrbG")), "C0 DE 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(MakeSyscfg, WritesTheHeaderFieldsItIsGiven) {
  const ScratchDir scratch;
  const std::string image = scratch.file("fields.img");
  ASSERT_EQ(run_tool({"--jumbo-fields", "OFCl,0x10,0xFFFFFFF0", "--magic", "0x11223344",
                      "--declared-size", "20", "--entry-count", "7", "--bytes", "0x30=EEFF",
                      "--size", "0x34", image}),
            0);
  const std::vector<uint8_t> bytes = read_bytes(image).value_or(std::vector<uint8_t>{});
  // The header takes 24 bytes and the one entry 20, which ends at 0x2C. Zeros fill the gap up to
  // 0x30, where EE FF lands, and two more bring the image to 0x34. Numbers are little-endian and
  // the key appears reversed. The declared size of 20 and the count of 7 are stored as given,
  // although neither matches the contents.
  EXPECT_EQ(to_hex(bytes), to_hex(from_hex("44 33 22 11  00 00 00 00  14 00 00 00"
                                           "00 00 00 00 00 00 00 00  07 00 00 00"
                                           "42 54 4E 43  6C 43 46 4F  10 00 00 00  F0 FF FF FF"
                                           "00 00 00 00  00 00 00 00  EE FF 00 00")));
}

TEST(MakeSyscfg, RefusesBadArguments) {
  const ScratchDir scratch;
  const std::string image = scratch.file("bad.img");
  // Each row should hold a single mistake, because only the exit status is checked and a second
  // one would hide whether the first is caught. Two rows sit just past a limit: 17 bytes for a
  // plain entry, and 0x100000000 for a 32-bit field.
  const char* const kArgs[] = {
      "--plain MtC=00",                     // three-character key
      "--plain MtCl=0",                     // odd hex digits
      "--plain MtCl=zz",                    // not hex
      "--plain MtCl=ramp:17",               // too long for a plain entry
      "--jumbo-fields MtCl,1",              // missing offset
      "--jumbo-fields MtCl,1,0x100000000",  // offset above 32 bits
      "--declared-size -1",                 // negative
      "--frobnicate 1",                     // unknown option
      "--jumbo PxCl=@/nonexistent/file",    // unreadable data file
  };
  for (const char* args : kArgs) {
    SCOPED_TRACE(args);
    std::vector<std::string> argv = words(args);
    // With a valid output path added, a missing output file cannot be the reason for the refusal.
    argv.push_back(image);
    EXPECT_NE(run_tool(argv), 0);
  }
  EXPECT_NE(run_tool({}), 0);  // no output file
}

}  // namespace
