// download_record.h - the download sequence: the ordered byte strings the
// daemon sends to the touch controller after the reset handshake.
//
// Computed records put every 32-bit value (address, mask, value, payload
// sum) as two 16-bit halves, bits 0-15 first, each half MSB first; 16-bit
// fields MSB first.
#pragma once

#include <cstdint>
#include <memory>

// How the executor sends a record. Values outside this list are passed over.
enum class RecordKind : uint32_t {
  Transfer = 1,         // one CS#-framed data transfer
  TransferAndPoll = 2,  // the same, then the 2-byte 1A A1 poll exchange
  End = 3,              // no bytes; the executor walks on past it
  Layout = 4,           // the FirmwareLayout (sequence/firmware_layout.h)
};

// One memory write carries at most 65,535 words in its 16-bit count.
constexpr uint32_t kMaxMemoryWriteBytes = 65535u * 4;

struct DownloadRecord {
  RecordKind kind{};
  std::unique_ptr<uint8_t[]> bytes;  // none for End records
  uint32_t length = 0;
  std::unique_ptr<DownloadRecord> next;
};

// Owns its records. Released front to back in a loop, so a long list never
// recurses through its links.
struct DownloadSequence {
  std::unique_ptr<DownloadRecord> head;

  DownloadSequence() = default;
  DownloadSequence(const DownloadSequence&) = delete;
  DownloadSequence& operator=(const DownloadSequence&) = delete;
  ~DownloadSequence() {
    while (head) head = std::move(head->next);
  }
};

// The size of a download: every record of the sequence, and the bytes of
// those the executor sends to the controller (Transfer and TransferAndPoll,
// their polls not counted). The daemon's notices and kz-touchd-check's
// totals both give this.
struct DownloadSize {
  uint64_t records = 0;
  uint64_t bytes = 0;
};

DownloadSize download_size(const DownloadSequence& sequence);

// The slot that receives the next record: &sequence.head while the list is
// empty, afterwards the `next` of the last record. Appends move it on, so
// each append takes constant time.
using RecordTail = std::unique_ptr<DownloadRecord>*;

// Appends a record with a zero-filled buffer of its own of `length` bytes,
// into which the first `length` bytes of `source` are copied when a source
// is given. The caller keeps `source`. Result: the linked record, or null
// when memory ran out (the list and `tail` are then unchanged).
DownloadRecord* record_append(RecordTail& tail, RecordKind kind, const uint8_t* source,
                              uint32_t length);

// Appends a record that adopts `source` (which may be null, as for End).
// On success the buffer has moved into the record; on failure (null result)
// `source` still holds it and the list and `tail` are unchanged.
DownloadRecord* record_append(RecordTail& tail, RecordKind kind,
                              std::unique_ptr<uint8_t[]>&& source, uint32_t length);

// Appends a memory write of `length` source bytes to controller `address`:
// 18 E1 30 01, word count, address, header sum, the payload swapped in byte
// pairs and padded to a multiple of 4, the 32-bit payload sum. `source` is
// consumed on every outcome. Null when memory runs out or when `length`
// exceeds kMaxMemoryWriteBytes (no such record can be expressed). Prints
// nothing.
DownloadRecord* record_append_memory_write(RecordTail& tail, uint32_t address,
                                           std::unique_ptr<uint8_t[]> source, uint32_t length);

// Appends the 16-byte masked write 1E 33, address, mask, value, sum of
// bytes 2-13. Null when memory runs out.
DownloadRecord* record_append_masked_write(RecordTail& tail, uint32_t address, uint32_t mask,
                                           uint32_t value);
