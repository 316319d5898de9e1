// fuzz_support.h - what the fuzz targets share: inputs handed to the code
// under test as files, splitting one input into several, and checks that
// end the run with a report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Ends the run (a crash libFuzzer reports and keeps the input of) when a
// property of the result does not hold.
#define FUZZ_CHECK(condition) \
  ((condition) ? void(0) : fuzz_check_failed(#condition, __FILE__, __LINE__))
[[noreturn]] void fuzz_check_failed(const char* condition, const char* file, int line);

// A file in memory with a path, so that code which takes a path (and opens,
// seeks and reads it like any file) reads the fuzz input. One memfd per
// MemFile for the whole run: refilling it per input leaks no descriptor and
// leaves no file behind.
class MemFile {
 public:
  explicit MemFile(const char* name);
  ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  // Replaces the contents with `bytes`.
  void fill(std::span<const uint8_t> bytes);
  void fill(std::string_view text);
  // "/proc/self/fd/<n>": every open of it starts at offset 0.
  const char* path() const { return path_.c_str(); }

 private:
  int fd_ = -1;
  std::string path_;
};

// A NUL-terminated copy of an input placed right before a page that cannot
// be read, so that a read past the terminator faults even in code the
// sanitizers do not see (the XML library). One mapping for the whole run;
// each copy replaces the one before.
class GuardedText {
 public:
  GuardedText();
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;

  // The copy, or null when `text` is longer than kMaxSize.
  const char* place(std::string_view text);
  static constexpr size_t kMaxSize = size_t{1} << 20;

 private:
  char* guard_ = nullptr;  // the unreadable page
};

inline std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Cuts the first part off `rest` at the first `separator`: gives what comes
// before it and leaves `rest` after it. Without a separator the whole of
// `rest` is the part and `rest` becomes empty.
std::string_view take_part(std::string_view& rest, std::string_view separator);

// A command-line argument made of `text`: it ends at the first NUL, as an
// argv string would.
std::string as_argument(std::string_view text);
