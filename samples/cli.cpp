/*
 * Helpers for command-line programs that recognise a help request, parse numbers and read whole
 * inputs up to a size limit. Failed reads explain themselves on standard error through complain,
 * while parse_number returns nullopt silently.
 */
#include "samples/cli.h"

#include <errno.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "common/file_handle.h"

bool asks_for_help(int argc, char** argv) {
  return argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
}

void complain(const char* format, ...) {
  std::fprintf(stderr, "%s: ", program_invocation_short_name);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

std::optional<uint64_t> parse_number(std::string_view text, uint64_t max) {
  const std::string s(text);
  // strtoull itself accepts a sign and would wrap "-1" to the largest value.
  if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') return std::nullopt;
  char* end = nullptr;
  // strtoull sets errno on overflow but never clears it, so a stale error would refuse a good
  // number.
  errno = 0;
  // Base 0 follows the prefix: "0x10" gives 16, "010" gives 8.
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno || *end != '\0' || v > max) return std::nullopt;
  return v;
}

std::optional<std::vector<uint8_t>> read_stream(FILE* stream, const std::string& name,
                                                uint64_t max_size) {
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, stream)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + n);
    // Exactly max_size bytes still pass.
    if (bytes.size() > max_size) {
      complain("'%s' is too large", name.c_str());
      return std::nullopt;
    }
  }
  // fread also returns 0 on an error, which would otherwise pass a partial read as complete.
  if (std::ferror(stream)) {
    complain("cannot read '%s'", name.c_str());
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::vector<uint8_t>> read_file(const std::string& path, uint64_t max_size) {
  const FileHandle file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    complain("cannot open '%s': %s", path.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  return read_stream(file.get(), path, max_size);
}
