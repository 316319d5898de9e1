// command_channel.h - 16-byte command frames to the touch controller.
//
// A frame is the opcode, the item code or register id, twelve bytes of
// parameters, and the 16-bit little-endian sum of bytes 0-13 in bytes
// 14-15. The controller answers one exchange late: the answer to a frame
// comes back in the read-back of the exchange that follows it, so callers
// send a second frame (or a raw transfer) to collect it. Read-backs are
// not verified.
//
// Every transfer of the daemon goes through here: an exchange under CS#
// (frames, the long identity read, the download's poll), or the steps it
// is made of for the reset handshake and the download's records, which
// hold CS# differently. Each step reports its own failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

using CommandFrame = std::array<uint8_t, 16>;

inline constexpr uint8_t OP_PRELUDE = 0xEE;         // byte 1 = 0, rest 0
inline constexpr uint8_t OP_QUERY = 0xE3;           // byte 1 = item
inline constexpr uint8_t OP_READ_SHORT = 0xE6;      // byte 1 = item; identity of up to 11 bytes
inline constexpr uint8_t OP_READ_LONG = 0xE7;       // byte 1 = item, byte 3 = length (12-16)
inline constexpr uint8_t OP_FETCH = 0xE1;           // byte 1 = 0, byte 2 = 0, 3-13 kept
inline constexpr uint8_t OP_WRITE_REGISTER = 0xE4;  // byte 1 = register, 2 = count, 3.. = data
inline constexpr uint8_t ITEM_IDENTITY = 0xD9;

// Most data bytes one register write carries (frame bytes 3-13).
inline constexpr size_t kMaxRegisterData = 11;

// The pause after CS# is asserted and after it is released.
inline constexpr unsigned kCsPauseUs = 1000;

// The name a failed write is given in its message: what the transfer
// carried ("failed writing command" or "failed writing data block").
enum class WriteName { Command, DataBlock };

// The 16-bit sum of `bytes`, which a frame carries little-endian after
// the bytes it sums.
uint16_t frame_sum(std::span<const uint8_t> bytes);

// Writes the little-endian sum of bytes 0-13 into bytes 14-15.
void seal_frame(CommandFrame& frame);

// Asserts (true) or releases (false) CS#. Result 0, or 1 after
// perror("failed asserting CS#") or perror("failed deasserting CS#").
int set_chip_select(int fd, bool asserted);

// Writes `bytes` and reads as many back into the start of `readback`
// (which holds at least as many, and may be the same bytes), with no CS#
// change and no pause. Result 0, or 1 after perror naming the failed write
// (see WriteName) or perror("failed reading result").
int transfer_bytes(int fd, std::span<const uint8_t> bytes, std::span<uint8_t> readback,
                   WriteName write_name);

// One exchange under CS#: asserts CS#, pauses, transfers `bytes` as
// transfer_bytes does, releases CS#, pauses. Result 0, or 1 after reporting
// the failing step with perror. A failed write or read leaves CS#
// asserted; the caller recovers with a reset.
int exchange_bytes(int fd, std::span<const uint8_t> bytes, std::span<uint8_t> readback,
                   WriteName write_name);

// One exchange of a command frame: seals `frame` (so the caller's bytes
// 14-15 change) and exchanges its 16 bytes, with the read-back in `reply`
// (or in a scratch area of its own that is dropped, when `reply` is null).
// Result 0, or 1 as exchange_bytes reports it.
int send_command(int fd, CommandFrame& frame, CommandFrame* reply = nullptr);

// Writes `data` (at most kMaxRegisterData bytes) to controller register
// `reg`: an OP_WRITE_REGISTER frame, then an OP_FETCH frame that keeps the
// data bytes in place. Result 0 when both frames were exchanged, else 1;
// a failed first frame sends no second one. More data than a frame holds
// is refused with result 1, sending nothing and printing nothing.
int write_register(int fd, uint8_t reg, std::span<const uint8_t> data);
