// sim_session.h - helpers for tests that run against the simulated device
// inside the test process.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kzsim.h"

namespace kzsim_test {

// Every test starts and ends with a device in its default state.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { kzsim_reset(); }
  void TearDown() override { kzsim_reset(); }

  static void set(const char* name, const char* value) {
    ASSERT_EQ(0, kzsim_set(name, value)) << name << "=" << value;
  }
};

inline std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

inline std::vector<std::string> transcript_lines() { return split_lines(kzsim_transcript()); }

// The transcript from event `from` on.
inline std::vector<std::string> transcript_from(size_t from) {
  std::vector<std::string> lines = transcript_lines();
  lines.erase(lines.begin(),
              lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())));
  return lines;
}

// "read 16 = 16 00 01 ..." becomes "read 16 = 16": for tests that check
// what was sent and not what the controller answered.
inline std::vector<std::string> without_readback(std::vector<std::string> lines) {
  for (std::string& line : lines) {
    if (!line.starts_with("read ")) continue;
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const size_t end = line.find(' ', eq + 3);
    if (end != std::string::npos) line.erase(end);
  }
  return lines;
}

inline size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

// What perror prints for `message` and `error`.
inline std::string perror_text(const char* message, int error = EIO) {
  return std::string(message) + ": " + std::strerror(error) + "\n";
}

// Runs `fn` and gives what it wrote to standard error.
template <typename Fn>
std::string capture_stderr(Fn&& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace kzsim_test
