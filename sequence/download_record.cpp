#include "sequence/download_record.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <new>
#include <span>
#include <utility>

#include "common/bytes.h"
#include "common/large_buffer.h"

namespace {

constexpr uint8_t kMemoryWriteCommand[] = {0x18, 0xE1, 0x30, 0x01};
constexpr uint32_t kMemoryWriteOverhead = 16;  // 12 header bytes, 4 sum bytes
constexpr uint8_t kMaskedWriteCommand[] = {0x1E, 0x33};
constexpr size_t kMaskedWriteLength = 16;

// The largest memory write still has a record length that fits 32 bits.
static_assert(uint64_t{kMaxMemoryWriteBytes} + kMemoryWriteOverhead <= UINT32_MAX);

std::unique_ptr<DownloadRecord> new_record(RecordKind kind, uint32_t length) {
  std::unique_ptr<DownloadRecord> record(new (std::nothrow) DownloadRecord{});
  if (record) {
    record->kind = kind;
    record->length = length;
  }
  return record;
}

// Only called once every allocation of the append has succeeded.
DownloadRecord* link_record(RecordTail& tail, std::unique_ptr<DownloadRecord> record) {
  DownloadRecord* linked = record.get();
  *tail = std::move(record);
  tail = &linked->next;
  return linked;
}

uint16_t sum_bytes(std::span<const uint8_t> bytes) {
  uint16_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint16_t>(sum + b);
  return sum;
}

}  // namespace

DownloadSize download_size(const DownloadSequence& sequence) {
  DownloadSize size;
  for (const DownloadRecord* record = sequence.head.get(); record; record = record->next.get()) {
    ++size.records;
    if (record->kind == RecordKind::Transfer || record->kind == RecordKind::TransferAndPoll)
      size.bytes += record->length;
  }
  return size;
}

DownloadRecord* record_append(RecordTail& tail, RecordKind kind, const uint8_t* source,
                              uint32_t length) {
  std::unique_ptr<DownloadRecord> record = new_record(kind, length);
  if (!record) return nullptr;
  record->bytes = new_buffer(length);
  if (!record->bytes) return nullptr;
  if (source) {
    std::copy_n(source, length, record->bytes.get());
  } else {
    std::fill_n(record->bytes.get(), length, uint8_t{0});
  }
  return link_record(tail, std::move(record));
}

DownloadRecord* record_append(RecordTail& tail, RecordKind kind,
                              std::unique_ptr<uint8_t[]>&& source, uint32_t length) {
  std::unique_ptr<DownloadRecord> record = new_record(kind, length);
  if (!record) return nullptr;
  record->bytes = std::move(source);
  return link_record(tail, std::move(record));
}

// Layout, all in one zero-filled buffer of P + 16 bytes (P = length rounded
// up to 4): 18 E1 30 01 | word count | address | sum of bytes 4-9 | payload
// swapped in byte pairs | 32-bit sum of the source bytes.
DownloadRecord* record_append_memory_write(RecordTail& tail, uint32_t address,
                                           std::unique_ptr<uint8_t[]> source, uint32_t length) {
  // The word count is 16 bits wide: a longer payload has no record, and
  // building one would truncate the count.
  if (length > kMaxMemoryWriteBytes) return nullptr;
  const uint32_t padded = (length + 3) & ~uint32_t{3};
  DownloadRecord* record =
      record_append(tail, RecordKind::TransferAndPoll, nullptr, padded + kMemoryWriteOverhead);
  if (!record) return nullptr;

  const std::span<uint8_t> out(record->bytes.get(), record->length);
  std::copy(std::begin(kMemoryWriteCommand), std::end(kMemoryWriteCommand), out.begin());
  put_be16(out, 4, static_cast<uint16_t>((length + 3) / 4));
  put_u32_halves(out, 6, address);
  put_be16(out, 10, sum_bytes(out.subspan(4, 6)));

  const std::span<const uint8_t> in(source.get(), length);
  uint32_t sum = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    out[12 + (i ^ 1)] = in[i];
    sum += in[i];
  }
  put_u32_halves(out, 12 + padded, sum);
  return record;
}

DownloadRecord* record_append_masked_write(RecordTail& tail, uint32_t address, uint32_t mask,
                                           uint32_t value) {
  std::array<uint8_t, kMaskedWriteLength> area{};
  area[0] = kMaskedWriteCommand[0];
  area[1] = kMaskedWriteCommand[1];
  put_u32_halves(area, 2, address);
  put_u32_halves(area, 6, mask);
  put_u32_halves(area, 10, value);
  put_be16(area, 14, sum_bytes(std::span(area).subspan(2, 12)));
  return record_append(tail, RecordKind::TransferAndPoll, area.data(), kMaskedWriteLength);
}
