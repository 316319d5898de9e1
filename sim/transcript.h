// transcript.h - the simulated device's record of what a process did with
// /dev/kz-touch, one event per text line (format in README.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kzsim {

enum class EventKind { Open, Close, Request, Write, Read, Pause, Note, End };

// Transfers longer than this are shown compactly: their hash and the
// first kShownBytes bytes.
inline constexpr size_t kFullBytes = 32;
inline constexpr size_t kShownBytes = 16;

struct Event {
  EventKind kind = EventKind::Note;
  // Request: its name ("SET_CS") or number ("0x1234"); Pause: the function;
  // Note: the text; End: the reason ("resident", "pause-limit").
  std::string name;
  std::string path;           // Open
  int flags = 0;              // Open
  int fd = -1;                // Close
  bool has_argument = false;  // Request with a by-value argument
  uint64_t argument = 0;
  bool has_info = false;  // SET_DEVICE_INFO: the four values handed over
  int32_t info[4] = {};
  uint64_t length = 0;    // Write, Read: bytes asked for
  int64_t result = 0;     // Open, Close, Request, Write, Read; End: exit status
  int error = 0;          // errno when result is -1
  bool injected = false;  // the result is an injected fault
  // Write: the bytes sent; Read: the bytes delivered. All of them, or the
  // first kShownBytes when `truncated`. A long write also carries the hash
  // of all its bytes (`hashed`); a long read does not, as read-backs are
  // of little interest and large.
  std::vector<uint8_t> bytes;
  bool truncated = false;
  bool hashed = false;
  uint64_t hash = 0;
  uint64_t micros = 0;            // Pause
  const void* address = nullptr;  // not part of the text
};

uint64_t hash_bytes(const uint8_t* bytes, size_t length);

// Fills ev.bytes/truncated/hashed/hash from a transfer's bytes; `hash`
// false leaves a long transfer without its hash.
void set_transfer_bytes(Event& ev, const uint8_t* bytes, size_t length, bool hash = true);

std::string format_event(const Event& ev);
// The line without its line end; none for a line that is no event.
std::optional<Event> parse_event(std::string_view line);
// Every event line of a transcript; other lines are skipped.
std::vector<Event> parse_transcript(std::string_view text);

std::string errno_name(int error);
// "EIO" or a decimal number; none when neither.
std::optional<int> errno_from_name(std::string_view name);

}  // namespace kzsim
