// cli.h - what the sample-file generators share on their command lines:
// messages that name the program, numbers, and the files they read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// True when the only argument is --help or -h.
bool asks_for_help(int argc, char** argv);

// One line on standard error, after the program's name:
// "make-syscfg: cannot open 'x': No such file or directory".
[[gnu::format(printf, 1, 2)]] void complain(const char* format, ...);

// A whole number in decimal, or hexadecimal after "0x", of at most `max`;
// none for anything else (a sign, blanks, trailing characters, overflow).
std::optional<uint64_t> parse_number(std::string_view text, uint64_t max = UINT64_MAX);

// The bytes of the file at `path`, or of an open `stream` named `name` in
// messages; none after a message when it cannot be opened or read, or
// holds more than `max_size` bytes. The programs' own, also the benchmarks':
// bounded, and a failure told in the program's message (tests use scratch.h's).
std::optional<std::vector<uint8_t>> read_file(const std::string& path, uint64_t max_size);
std::optional<std::vector<uint8_t>> read_stream(FILE* stream, const std::string& name,
                                                uint64_t max_size);
