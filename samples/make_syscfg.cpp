// make-syscfg - writes a made-up SysCfg image, for tests and sample data.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_handle.h"
#include "samples/cli.h"
#include "samples/syscfg_image.h"

namespace {

constexpr const char kUsage[] =
    "usage: make-syscfg [options] OUTPUT\n"
    "Writes a SysCfg image with made-up contents. Entries appear in the order given.\n"
    "  --plain KEY=DATA              plain entry (DATA at most 16 bytes, zero-padded)\n"
    "  --jumbo KEY=DATA              jumbo entry, its data placed after the entry table\n"
    "  --jumbo-fields KEY,LENGTH,OFFSET\n"
    "                                jumbo entry with these fields and no data of its own\n"
    "  --bytes OFFSET=DATA           raw bytes written at OFFSET, over anything else\n"
    "  --magic N                     header magic (default 0x53436667, \"SCfg\")\n"
    "  --declared-size N             header size field (default: the image size)\n"
    "  --entry-count N               header entry count (default: the entries given)\n"
    "  --size N                      cut or zero-pad the image to N bytes\n"
    "KEY has four characters. DATA is hex digits (0001A2FF), @FILE for the bytes of\n"
    "a file, or ramp:N for the N bytes 00 01 02 ... Numbers are decimal or 0x hex.\n";

// Keeps a mistyped offset from writing gigabytes.
constexpr uint64_t kMaxImageSize = 64u << 20;

// Gives 0 to 15, or -1 for anything else; callers must test for the negative value before
// shifting.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The prefix picks the form: '@' reads a file, "ramp:" generates bytes, and the rest must be hex
// pairs without separators. Empty text has an even length and skips the loop, so "KEY=" is
// accepted as an entry with no data.
std::optional<std::vector<uint8_t>> parse_data(std::string_view text) {
  if (text.starts_with('@')) return read_file(std::string(text.substr(1)), kMaxImageSize);
  if (text.starts_with("ramp:")) {
    const std::optional<uint64_t> n = parse_number(text.substr(5), kMaxImageSize);
    if (!n) {
      // A string_view need not end in a zero byte, so the message passes its length as the
      // precision.
      complain("bad length in '%.*s'", static_cast<int>(text.size()), text.data());
      return std::nullopt;
    }
    return syscfg_ramp(*n);
  }
  std::vector<uint8_t> bytes;
  if (text.size() % 2) {
    complain("odd number of hex digits in '%.*s'", static_cast<int>(text.size()), text.data());
    return std::nullopt;
  }
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) {
      complain("bad hex data '%.*s'", static_cast<int>(text.size()), text.data());
      return std::nullopt;
    }
    // The first digit is the high half: "A5" gives 10 << 4 | 5, which is 0xA5.
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

// Only the length is checked; any four characters pass. The message is printed here, so callers
// just return.
bool valid_key(std::string_view key) {
  if (key.size() == 4) return true;
  complain("key '%.*s' does not have four characters", static_cast<int>(key.size()), key.data());
  return false;
}

// "KEY=DATA" -> entry; `jumbo` chooses the form.
std::optional<SyscfgEntry> parse_entry(std::string_view arg, bool jumbo) {
  // The key ends at the first '=', which leaves later ones to the data, for example in a file name
  // after '@'.
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos) {
    complain("expected KEY=DATA, got '%.*s'", static_cast<int>(arg.size()), arg.data());
    return std::nullopt;
  }
  // Checking the key before the data avoids reading a file for an entry that is refused anyway.
  if (!valid_key(arg.substr(0, eq))) return std::nullopt;
  const std::optional<std::vector<uint8_t>> data = parse_data(arg.substr(eq + 1));
  if (!data) return std::nullopt;
  if (jumbo) return syscfg_jumbo(arg.substr(0, eq), *data);
  // Only the plain form has this limit, so the jumbo form has already returned. Shorter data is
  // passed on as it is.
  if (data->size() > 16) {
    complain("plain entry '%.*s' holds at most 16 bytes, not %zu", static_cast<int>(eq), arg.data(),
             data->size());
    return std::nullopt;
  }
  return syscfg_plain(arg.substr(0, eq), *data);
}

// "KEY,LENGTH,OFFSET" -> jumbo entry without data.
std::optional<SyscfgEntry> parse_jumbo_fields(std::string_view arg) {
  const size_t first = arg.find(',');
  // When the first comma is absent its npos is carried over, so the single test below covers both
  // missing commas.
  const size_t second = first == std::string_view::npos ? first : arg.find(',', first + 1);
  if (second == std::string_view::npos) {
    complain("expected KEY,LENGTH,OFFSET, got '%.*s'", static_cast<int>(arg.size()), arg.data());
    return std::nullopt;
  }
  if (!valid_key(arg.substr(0, first))) return std::nullopt;
  // In "OFCl,0x10,0xFFFFFFF0" the commas stand at 4 and 9, so the length is the 9 - 4 - 1 = 4
  // characters from position 5. The numbers are bounded only by their 32-bit fields and are not
  // compared with the image, so an entry can point far outside it.
  const std::optional<uint64_t> length =
      parse_number(arg.substr(first + 1, second - first - 1), UINT32_MAX);
  const std::optional<uint64_t> offset = parse_number(arg.substr(second + 1), UINT32_MAX);
  if (!length || !offset) {
    complain("bad number in '%.*s'", static_cast<int>(arg.size()), arg.data());
    return std::nullopt;
  }
  return syscfg_jumbo_fields(arg.substr(0, first), static_cast<uint32_t>(*length),
                             static_cast<uint32_t>(*offset));
}

std::optional<SyscfgRegion> parse_region(std::string_view arg) {
  const size_t eq = arg.find('=');
  // The bound covers the offset alone. Data placed near the limit can still reach past it, which
  // main catches from the size of the built image.
  const std::optional<uint64_t> offset =
      eq == std::string_view::npos ? std::nullopt : parse_number(arg.substr(0, eq), kMaxImageSize);
  if (!offset) {
    complain("expected OFFSET=DATA, got '%.*s'", static_cast<int>(arg.size()), arg.data());
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> bytes = parse_data(arg.substr(eq + 1));
  if (!bytes) return std::nullopt;
  return SyscfgRegion{static_cast<size_t>(*offset), std::move(*bytes)};
}

bool write_image(const char* path, const std::vector<uint8_t>& bytes) {
  FileHandle file(std::fopen(path, "wb"));
  if (!file) {
    complain("cannot create '%s': %s", path, std::strerror(errno));
    return false;
  }
  // The handle gives up the file just before the explicit close, so it is closed once and the
  // result of the final flush is seen. After a short write the release is skipped and the handle
  // still closes the file.
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() ||
      std::fclose(file.release()) != 0) {
    complain("cannot write '%s'", path);
    return false;
  }
  return true;
}

// Parses the command line into `image`; the result is the output path, or
// null after a message.
const char* parse_args(int argc, char** argv, SyscfgImage& image) {
  const char* output = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view opt = argv[i];
    if (!opt.starts_with("--")) {
      if (output) {
        complain("more than one output file");
        return nullptr;
      }
      output = argv[i];
      continue;
    }
    constexpr std::string_view kOptions[] = {"--plain",       "--jumbo", "--jumbo-fields",
                                             "--bytes",       "--magic", "--declared-size",
                                             "--entry-count", "--size"};
    // The name is checked before the value, so an unknown option at the end of the line is
    // reported as unknown and not as lacking a value.
    if (std::find(std::begin(kOptions), std::end(kOptions), opt) == std::end(kOptions)) {
      complain("unknown option %s", argv[i]);
      return nullptr;
    }
    if (i + 1 >= argc) {
      complain("%s needs a value", argv[i]);
      return nullptr;
    }
    // From here argv[i] is the value and argv[i - 1] the option, which the number message below
    // relies on. Entries and raw regions pile up in the order given, while a repeated numeric
    // option replaces the earlier one.
    const std::string_view value = argv[++i];
    if (opt == "--plain" || opt == "--jumbo") {
      std::optional<SyscfgEntry> entry = parse_entry(value, opt == "--jumbo");
      if (!entry) return nullptr;
      image.entries.push_back(std::move(*entry));
    } else if (opt == "--jumbo-fields") {
      std::optional<SyscfgEntry> entry = parse_jumbo_fields(value);
      if (!entry) return nullptr;
      image.entries.push_back(std::move(*entry));
    } else if (opt == "--bytes") {
      std::optional<SyscfgRegion> region = parse_region(value);
      if (!region) return nullptr;
      image.regions.push_back(std::move(*region));
    } else {
      const uint64_t max = opt == "--size" ? kMaxImageSize : UINT32_MAX;
      const std::optional<uint64_t> n = parse_number(value, max);
      if (!n) {
        complain("bad number '%s' for %s (at most %llu)", argv[i], argv[i - 1],
                 static_cast<unsigned long long>(max));
        return nullptr;
      }
      // Both limits fit in 32 bits, so this conversion loses nothing.
      const auto v32 = static_cast<uint32_t>(*n);
      if (opt == "--magic") image.magic = v32;
      if (opt == "--declared-size") image.declared_size = v32;
      if (opt == "--entry-count") image.entry_count = v32;
      if (opt == "--size") image.image_size = static_cast<size_t>(*n);
    }
  }
  // Null here makes main print the usage, just as it does after the early returns above.
  if (!output) complain("no output file given");
  return output;
}

}  // namespace

int main(int argc, char** argv) {
  if (asks_for_help(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  SyscfgImage image;
  const char* output = parse_args(argc, argv, image);
  if (!output) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::vector<uint8_t> bytes = build_syscfg(image);
  // The limits on single arguments do not bound their sum: two jumbo entries of ramp:40000000 each
  // pass, yet together they exceed the 67108864 bytes allowed. The image is therefore measured
  // once it is built.
  if (bytes.size() > kMaxImageSize) {
    complain("the image would have %zu bytes", bytes.size());
    return 1;
  }
  return write_image(output, bytes) ? 0 : 1;
}
