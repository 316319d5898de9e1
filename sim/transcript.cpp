/*
 * Converts events to transcript lines and back, so that a run can be kept as text and read again.
 * format_event and parse_event mirror each other: the first word and the place of the "=" tell the
 * parser which form a line has, so a change on one side has to be made on the other.
 * set_transfer_bytes decides what an event keeps of a transfer, and parse_bytes holds lines to the
 * same rule. parse_transcript runs parse_event over a text and passes over lines it cannot read.
 */
#include "sim/transcript.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace kzsim {

namespace {

struct ErrnoName {
  int error;
  const char* name;
};

// Read in both directions, by errno_name and errno_from_name. An error missing here is still
// written and read back, as a plain decimal number.
constexpr ErrnoName kErrnoNames[] = {
    {EPERM, "EPERM"},   {ENOENT, "ENOENT"},       {EINTR, "EINTR"},   {EIO, "EIO"},
    {ENXIO, "ENXIO"},   {EBADF, "EBADF"},         {EAGAIN, "EAGAIN"}, {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"}, {EFAULT, "EFAULT"},       {EBUSY, "EBUSY"},   {ENODEV, "ENODEV"},
    {EINVAL, "EINVAL"}, {EMFILE, "EMFILE"},       {ENOTTY, "ENOTTY"}, {EPROTO, "EPROTO"},
    {ENOSPC, "ENOSPC"}, {ETIMEDOUT, "ETIMEDOUT"}, {EPIPE, "EPIPE"},
};

// Host order: hashes are compared on the machine that made them.
uint64_t read_word(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Xor-shifts and a multiplication by an odd number can be undone, so two different inputs do not
// meet in one result here.
uint64_t mix(uint64_t h) {
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h;
}

void append_hex(std::string& out, const std::vector<uint8_t>& bytes) {
  char cell[4];
  for (uint8_t b : bytes) {
    std::snprintf(cell, sizeof cell, " %02X", b);
    out += cell;
  }
}

std::string flags_text(int flags) {
  std::string out;
  // The access mode is a field, not a set of bits: O_RDONLY is 0 on Linux and cannot be found by
  // testing a bit.
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      out = "O_RDONLY";
      break;
    case O_WRONLY:
      out = "O_WRONLY";
      break;
    default:
      out = "O_RDWR";
      break;
  }
  // Known flags are struck from rest, and what remains is written as one hexadecimal word so that
  // flags_from_text can restore it.
  int rest = flags & ~O_ACCMODE;
  if (rest & O_CLOEXEC) {
    out += "|O_CLOEXEC";
    rest &= ~O_CLOEXEC;
  }
  if (rest & O_NONBLOCK) {
    out += "|O_NONBLOCK";
    rest &= ~O_NONBLOCK;
  }
  if (rest) {
    char cell[24];
    std::snprintf(cell, sizeof cell, "|0x%x", static_cast<unsigned>(rest));
    out += cell;
  }
  return out;
}

std::optional<int> flags_from_text(std::string_view text) {
  int flags = 0;
  while (!text.empty()) {
    const size_t bar = text.find('|');
    const std::string_view part = text.substr(0, bar);
    if (part == "O_RDONLY") flags |= O_RDONLY;
    else if (part == "O_WRONLY") flags |= O_WRONLY;
    else if (part == "O_RDWR") flags |= O_RDWR;
    else if (part == "O_CLOEXEC") flags |= O_CLOEXEC;
    else if (part == "O_NONBLOCK") flags |= O_NONBLOCK;
    else if (part.starts_with("0x")) {
      unsigned value = 0;
      if (std::from_chars(part.data() + 2, part.data() + part.size(), value, 16).ec != std::errc{})
        return std::nullopt;
      flags |= static_cast<int>(value);
    } else {
      return std::nullopt;
    }
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  return flags;
}

// "= result [ERRNO] [injected]" and, for reads, the bytes delivered.
void append_result(std::string& out, const Event& ev) {
  out += " = " + std::to_string(ev.result);
  if (ev.result < 0) out += " " + errno_name(ev.error);
  if (ev.injected) out += " injected";
}

void append_bytes(std::string& out, const Event& ev) {
  if (ev.hashed) {
    char cell[24];
    std::snprintf(cell, sizeof cell, " #%016" PRIx64, ev.hash);
    out += cell;
  }
  append_hex(out, ev.bytes);
  if (ev.truncated) out += " ...";
}

// Runs of spaces count as one gap, so a word is never empty. The words are views into line.
std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    const size_t start = at;
    while (at < line.size() && line[at] != ' ') ++at;
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  return words;
}

// The text has to be a number to its last character; a minus sign passes for a signed T, as in a
// result of -1.
template <typename T>
bool parse_number(std::string_view text, T& value, int base = 10) {
  if (base == 16 && text.starts_with("0x")) text.remove_prefix(2);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Two digits exactly, as append_hex writes them, which keeps "5" and "05A" out.
bool parse_byte(std::string_view text, uint8_t& value) {
  return text.size() == 2 && parse_number(text, value, 16);
}

// Reads "[#hash] bytes... [...]" from words[at..end).
bool parse_bytes(const std::vector<std::string_view>& words, size_t at, size_t end, Event& ev) {
  if (at < end && words[at].starts_with('#')) {
    if (!parse_number(words[at].substr(1), ev.hash, 16)) return false;
    ev.hashed = true;
    ++at;
  }
  for (; at < end; ++at) {
    if (words[at] == "...") {
      // The dots have to come last and after exactly kShownBytes bytes, which is where
      // set_transfer_bytes cuts.
      if (at + 1 != end || ev.bytes.size() != kShownBytes) return false;
      ev.truncated = true;
      break;
    }
    uint8_t b = 0;
    if (!parse_byte(words[at], b)) return false;
    ev.bytes.push_back(b);
  }
  // A hash belongs to a shortened transfer, so one in front of a full byte list is refused.
  return !ev.hashed || ev.truncated;
}

// Reads "= result [ERRNO] [injected]" starting at words[at] ("="); sets
// `at` past it.
bool parse_result(const std::vector<std::string_view>& words, size_t& at, Event& ev) {
  // Also refuses a line without "=", for which find_equals gave words.size().
  if (at + 1 >= words.size() || words[at] != "=") return false;
  if (!parse_number(words[at + 1], ev.result)) return false;
  at += 2;
  if (ev.result < 0) {
    if (at >= words.size()) return false;
    const std::optional<int> error = errno_from_name(words[at]);
    if (!error) return false;
    ev.error = *error;
    ++at;
  }
  if (at < words.size() && words[at] == "injected") {
    ev.injected = true;
    ++at;
  }
  return true;
}

size_t find_equals(const std::vector<std::string_view>& words) {
  for (size_t i = 0; i < words.size(); ++i)
    if (words[i] == "=") return i;
  return words.size();
}

}  // namespace

// Takes blocks of 32 bytes, 8 to a lane, then folds the lanes in a fixed order into a value that
// starts as the length, and adds the remaining 0 to 31 bytes singly: 70 bytes make two blocks and
// six single bytes.
uint64_t hash_bytes(const uint8_t* bytes, size_t length) {
  // Four independent lanes, so hashing a large download stays cheap.
  uint64_t lane[4] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                      0x27D4EB2F165667C5ull};
  size_t at = 0;
  for (; at + 32 <= length; at += 32) {
    for (int i = 0; i < 4; ++i) {
      lane[i] = (lane[i] ^ read_word(bytes + at + 8 * i)) * 0x100000001B3ull;
      // A multiplication carries changes towards the higher bits; the shift brings them back down
      // for the next block.
      lane[i] ^= lane[i] >> 29;
    }
  }
  uint64_t h = length;
  for (int i = 0; i < 4; ++i) h = mix(h ^ lane[i]);
  for (; at < length; ++at) h = (h ^ bytes[at]) * 0x100000001B3ull;
  return mix(h);
}

void set_transfer_bytes(Event& ev, const uint8_t* bytes, size_t length, bool hash) {
  // Up to kFullBytes a transfer is kept whole and needs no hash. A longer one keeps its first
  // kShownBytes, and without the hash a difference behind them goes unseen.
  ev.truncated = length > kFullBytes;
  ev.hashed = ev.truncated && hash;
  ev.hash = ev.hashed ? hash_bytes(bytes, length) : 0;
  const size_t shown = ev.truncated ? kShownBytes : length;
  ev.bytes.assign(bytes, bytes + shown);
}

std::string errno_name(int error) {
  for (const ErrnoName& e : kErrnoNames)
    if (e.error == error) return e.name;
  return std::to_string(error);
}

// Names match in exact case; otherwise a positive decimal number is taken, so "EIO" and "5" mean
// the same on Linux. parse_fault reads its modes through here too.
std::optional<int> errno_from_name(std::string_view name) {
  for (const ErrnoName& e : kErrnoNames)
    if (name == e.name) return e.error;
  int value = 0;
  if (parse_number(name, value) && value > 0) return value;
  return std::nullopt;
}

std::string format_event(const Event& ev) {
  std::string out;
  char cell[64];
  switch (ev.kind) {
    case EventKind::Open:
      out = "open " + ev.path + " " + flags_text(ev.flags);
      append_result(out, ev);
      break;
    case EventKind::Close:
      out = "close " + std::to_string(ev.fd);
      append_result(out, ev);
      break;
    case EventKind::Request:
      out = "ioctl " + ev.name;
      // Four info values, one argument or neither: parse_event tells these apart by the "=" being
      // word 6, 3 or 2, counted from 0.
      if (ev.has_info) {
        for (int32_t v : ev.info) out += " " + std::to_string(v);
      } else if (ev.has_argument) {
        out += " " + std::to_string(ev.argument);
      }
      append_result(out, ev);
      break;
    case EventKind::Write:
      out = "write " + std::to_string(ev.length);
      append_bytes(out, ev);
      append_result(out, ev);
      break;
    case EventKind::Read:
      out = "read " + std::to_string(ev.length);
      append_result(out, ev);
      // Read bytes follow the result, as they exist once the call has returned, and a failed read
      // shows none. A write has its bytes in front of the result.
      if (ev.result >= 0) append_bytes(out, ev);
      break;
    case EventKind::Pause:
      // usleep is written in microseconds, sleep in whole seconds, other calls in seconds with six
      // decimals: 1500000 us is "usleep 1500000" or "nanosleep 1.500000".
      if (ev.name == "usleep") {
        std::snprintf(cell, sizeof cell, "usleep %" PRIu64, ev.micros);
      } else if (ev.name == "sleep") {
        std::snprintf(cell, sizeof cell, "sleep %" PRIu64, ev.micros / 1000000);
      } else {
        std::snprintf(cell, sizeof cell, "%s %" PRIu64 ".%06" PRIu64, ev.name.c_str(),
                      ev.micros / 1000000, ev.micros % 1000000);
      }
      out = cell;
      break;
    case EventKind::Note:
      out = "! " + ev.name;
      break;
    case EventKind::End:
      out = "end " + ev.name + " " + std::to_string(ev.result);
      break;
  }
  return out;
}

std::optional<Event> parse_event(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Event ev;
  // Tested before the split, since the text of a note is free: it may hold "=" or double spaces
  // and is kept as it stands.
  if (line.starts_with("! ")) {
    ev.kind = EventKind::Note;
    ev.name = std::string(line.substr(2));
    return ev;
  }
  const std::vector<std::string_view> words = split(line);
  if (words.empty()) return std::nullopt;
  const std::string_view verb = words[0];
  const size_t eq = find_equals(words);
  size_t at = eq;
  if (verb == "open") {
    if (eq != 3) return std::nullopt;
    ev.kind = EventKind::Open;
    ev.path = std::string(words[1]);
    const std::optional<int> flags = flags_from_text(words[2]);
    if (!flags) return std::nullopt;
    ev.flags = *flags;
    // parse_result moves at past what it has read, so a word left over behind the result makes the
    // line invalid.
    if (!parse_result(words, at, ev) || at != words.size()) return std::nullopt;
    return ev;
  }
  if (verb == "close") {
    ev.kind = EventKind::Close;
    if (eq != 2 || !parse_number(words[1], ev.fd)) return std::nullopt;
    if (!parse_result(words, at, ev) || at != words.size()) return std::nullopt;
    return ev;
  }
  if (verb == "ioctl") {
    ev.kind = EventKind::Request;
    if (eq < 2) return std::nullopt;
    ev.name = std::string(words[1]);
    if (eq == 6) {
      ev.has_info = true;
      for (int i = 0; i < 4; ++i)
        if (!parse_number(words[2 + i], ev.info[i])) return std::nullopt;
    } else if (eq == 3) {
      ev.has_argument = true;
      if (!parse_number(words[2], ev.argument)) return std::nullopt;
    } else if (eq != 2) {
      return std::nullopt;
    }
    if (!parse_result(words, at, ev) || at != words.size()) return std::nullopt;
    return ev;
  }
  if (verb == "write") {
    ev.kind = EventKind::Write;
    if (eq < 2 || eq == words.size() || !parse_number(words[1], ev.length)) return std::nullopt;
    if (!parse_bytes(words, 2, eq, ev)) return std::nullopt;
    if (!parse_result(words, at, ev) || at != words.size()) return std::nullopt;
    return ev;
  }
  if (verb == "read") {
    ev.kind = EventKind::Read;
    if (eq != 2 || !parse_number(words[1], ev.length)) return std::nullopt;
    if (!parse_result(words, at, ev)) return std::nullopt;
    if (!parse_bytes(words, at, words.size(), ev)) return std::nullopt;
    return ev;
  }
  if (verb == "end") {
    ev.kind = EventKind::End;
    if (words.size() != 3 || !parse_number(words[2], ev.result)) return std::nullopt;
    ev.name = std::string(words[1]);
    return ev;
  }
  if (verb == "usleep" || verb == "sleep" || verb == "nanosleep" || verb == "clock_nanosleep") {
    ev.kind = EventKind::Pause;
    ev.name = std::string(verb);
    if (words.size() != 2) return std::nullopt;
    const std::string_view value = words[1];
    if (verb == "usleep" || verb == "sleep") {
      if (!parse_number(value, ev.micros)) return std::nullopt;
      // Kept in microseconds like the other pauses: "sleep 60" becomes 60000000.
      if (verb == "sleep") ev.micros *= 1000000;
      return ev;
    }
    const size_t dot = value.find('.');
    uint64_t seconds = 0;
    uint64_t micros = 0;
    // The point and exactly six decimals make 7 characters. The decimals are read as a whole
    // number of microseconds, so 0.050000 gives 50000, while a shorter 0.05 would come out as 5.
    if (dot == std::string_view::npos || value.size() - dot != 7 ||
        !parse_number(value.substr(0, dot), seconds) ||
        !parse_number(value.substr(dot + 1), micros))
      return std::nullopt;
    ev.micros = seconds * 1000000 + micros;
    return ev;
  }
  return std::nullopt;
}

// The events own their strings, so text may go once this returns. A last line without a newline is
// read too.
std::vector<Event> parse_transcript(std::string_view text) {
  std::vector<Event> events;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (std::optional<Event> ev = parse_event(line)) events.push_back(std::move(*ev));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return events;
}

}  // namespace kzsim
