/*
 * Checks the append functions, the release of a sequence and its size count. Each test appends
 * through a RecordTail that starts at the sequence's head, then compares record bytes with
 * expected hex or follows the links and the tail. AllocationFailure counts nothrow allocations and
 * can refuse a chosen one, which shows that a failed append leaves the list, the tail and, when
 * adopting, the caller's buffer as they were.
 */
#include "sequence/download_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "sequence/firmware_layout.h"
#include "testing/test_allocation_failure.h"
#include "testing/hex.h"

namespace {

std::vector<uint8_t> record_bytes(const DownloadRecord& record) {
  // A record that adopted a null buffer may still have a nonzero length, so the pointer decides
  // whether there is anything to read.
  if (!record.bytes) return {};
  return std::vector<uint8_t>(record.bytes.get(), record.bytes.get() + record.length);
}

// A heap buffer of exactly the given bytes, as the firmware builder hands on.
std::unique_ptr<uint8_t[]> heap_copy(const std::vector<uint8_t>& bytes) {
  // This is the throwing form of new, so it stays out of the nothrow count when a test calls it
  // while allocations are being refused. For no bytes it still gives a non-null pointer.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), buffer.get());
  return buffer;
}

// Walks the links itself, so the list checks do not rest on download_size, which has its own test.
size_t count_records(const DownloadSequence& sequence) {
  size_t n = 0;
  for (const DownloadRecord* r = sequence.head.get(); r; r = r->next.get()) ++n;
  return n;
}

TEST(MemoryWrite, BuildsByteExactRecords) {
  struct Case {
    uint32_t address;
    const char* source;
    const char* record;
  };
  // Source byte i lands at payload position i ^ 1: a lone AB has i = 0 and goes to position 1,
  // giving 00 AB. Addresses go low half first, so 0x10009600 reads 96 00 10 00. Six bytes are
  // padded to 8, and with 16 bytes of overhead the record is 24 long.
  const Case kCases[] = {
      // Six bytes: word count 2, header sum 02+96+10 = A8, payload sum 0x15.
      {0x10009600, "01 02 03 04 05 06",
       "18 E1 30 01  00 02  96 00 10 00  00 A8  02 01 04 03 06 05 00 00  00 15 00 00"},
      {0x10009000, "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F",
       "18 E1 30 01  00 04  90 00 10 00  00 A4"
       "  11 10 13 12 15 14 17 16 19 18 1B 1A 1D 1C 1F 1E  01 78 00 00"},
      // Nothing to carry: header and a zero sum.
      {0x10009000, "", "18 E1 30 01  00 00  90 00 10 00  00 A0  00 00 00 00"},
      // Odd lengths: the last byte lands after a zero, the rest is padding.
      {0x10009600, "01 02 03 04 05",
       "18 E1 30 01  00 02  96 00 10 00  00 A8  02 01 04 03 00 05 00 00  00 0F 00 00"},
      {0x10009600, "AB", "18 E1 30 01  00 01  96 00 10 00  00 A7  00 AB 00 00  00 AB 00 00"},
      {0x10009600, "01 02 03", "18 E1 30 01  00 01  96 00 10 00  00 A7  02 01 00 03  00 06 00 00"},
      // Every byte of the header sum and of both payload sum halves in use.
      {0xFFFFFFFF, "FF FF FF FF",
       "18 E1 30 01  00 01  FF FF FF FF  03 FD  FF FF FF FF  03 FC 00 00"},
      {0x12345678, "C0 DE", "18 E1 30 01  00 01  56 78 12 34  01 15  DE C0 00 00  01 9E 00 00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.record);
    const std::vector<uint8_t> source = from_hex(c.source);
    DownloadSequence sequence;
    RecordTail tail = &sequence.head;
    // The heap buffer holds exactly the source bytes, so an append that copied the padded length
    // would read past its end.
    const DownloadRecord* record = record_append_memory_write(tail, c.address, heap_copy(source),
                                                              static_cast<uint32_t>(source.size()));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->kind, RecordKind::TransferAndPoll);
    // Both sides pass through to_hex, so the spacing in the table does not matter and a mismatch
    // prints as hex.
    EXPECT_EQ(to_hex(record_bytes(*record)), to_hex(from_hex(c.record)));
    EXPECT_EQ(record, sequence.head.get());
  }
}

TEST(MemoryWrite, CarriesTheLargestPayloadItsWordCountAllows) {
  // 65,535 * 4 = 262,140 bytes need no padding, and with every byte at FF the payload sum is the
  // largest possible.
  std::vector<uint8_t> source(kMaxMemoryWriteBytes, 0xFF);
  DownloadSequence sequence;
  RecordTail tail = &sequence.head;
  const DownloadRecord* record =
      record_append_memory_write(tail, 0x10009000, heap_copy(source), kMaxMemoryWriteBytes);
  ASSERT_NE(record, nullptr);
  const std::vector<uint8_t> bytes = record_bytes(*record);
  ASSERT_EQ(bytes.size(), kMaxMemoryWriteBytes + 16u);
  // 65,535 words; 0xFF + 0xFF + 0x90 + 0x10 = 0x29E; 262,140 x 0xFF = 0x03FBFC04.
  EXPECT_EQ(to_hex(bytes.data(), 12), "18 E1 30 01 FF FF 90 00 10 00 02 9E");
  // The sum needs both halves here, and the low half, FC04, comes first.
  EXPECT_EQ(to_hex(bytes.data() + bytes.size() - 4, 4), "FC 04 03 FB");
}

// 262,141 bytes would need 65,536 words; such a count wraps to 0 in its
// field, and a length near 4 GiB would wrap the record size.
TEST(MemoryWrite, RefusesPayloadsItsWordCountCannotExpress) {
  // The length check must come before the size arithmetic. 0xFFFFFFF0 + 16 wraps to 0, and
  // 0xFFFFFFFF + 3 wraps to 2, which rounds down to a padded size of 0: the buffer would be tiny
  // while the copy loop ran for almost 4 GiB.
  const uint32_t kLengths[] = {kMaxMemoryWriteBytes + 1, 0xFFFFFFF0u, 0xFFFFFFFFu};
  for (uint32_t length : kLengths) {
    SCOPED_TRACE(length);
    DownloadSequence sequence;
    RecordTail tail = &sequence.head;
    // With one record in place, the tail is that record's `next`, so the test sees a refusal on a
    // list that is not empty.
    ASSERT_NE(record_append(tail, RecordKind::Transfer, kBlobArrayOpen, sizeof kBlobArrayOpen),
              nullptr);
    const RecordTail before = tail;
    // The source is a real buffer the size of the smallest refused length:
    // it must be released although the record is refused.
    std::unique_ptr<uint8_t[]> source(new uint8_t[kMaxMemoryWriteBytes + 1]());
    // Created after the source buffer and the first record, so seen() covers the refused append
    // alone; 0 shows that it gives up before it asks for memory.
    AllocationFailure allocations;
    EXPECT_EQ(record_append_memory_write(tail, 0x10009000, std::move(source), length), nullptr);
    EXPECT_EQ(allocations.seen(), 0);
    EXPECT_EQ(tail, before);
    EXPECT_EQ(*tail, nullptr);
    EXPECT_EQ(count_records(sequence), 1u);
  }
}

TEST(MaskedWrite, BuildsByteExactRecords) {
  struct Case {
    uint32_t address, mask, value;
    const char* record;
  };
  // The sum covers bytes 2 to 13 and leaves out 1E 33. In the first case the address adds 30 + 60
  // + 10 = A0, the mask 4 * FF = 3FC and the value 17 + D3 = EA, together 0x586. With all fields
  // at FF it is 12 * 255 = 3060, or 0x0BF4.
  const Case kCases[] = {
      {0x10003060, 0xFFFFFFFF, 0x17D3, "1E 33  30 60 10 00  FF FF FF FF  17 D3 00 00  05 86"},
      {0x1000305C, 0xFFFFFFFF, 2, "1E 33  30 5C 10 00  FF FF FF FF  00 02 00 00  04 9A"},
      {0x10003058, 0xFFFFFFFF, 6, "1E 33  30 58 10 00  FF FF FF FF  00 06 00 00  04 9A"},
      {0x10003000, 0xFFFFFFFF, 3, "1E 33  30 00 10 00  FF FF FF FF  00 03 00 00  04 3F"},
      {0x10003518, 0xFFFFFFFF, 1, "1E 33  35 18 10 00  FF FF FF FF  00 01 00 00  04 5A"},
      {0x10003400, 0x0000FFFF, 0x12345678, "1E 33  34 00 10 00  FF FF 00 00  56 78 12 34  03 56"},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, "1E 33  FF FF FF FF  FF FF FF FF  FF FF FF FF  0B F4"},
      {0, 0, 0, "1E 33  00 00 00 00  00 00 00 00  00 00 00 00  00 00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.record);
    DownloadSequence sequence;
    RecordTail tail = &sequence.head;
    const DownloadRecord* record = record_append_masked_write(tail, c.address, c.mask, c.value);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->kind, RecordKind::TransferAndPoll);
    EXPECT_EQ(to_hex(record_bytes(*record)), to_hex(from_hex(c.record)));
  }
}

TEST(RecordAppend, CopyingGivesTheRecordItsOwnZeroFilledBuffer) {
  DownloadSequence sequence;
  RecordTail tail = &sequence.head;
  std::vector<uint8_t> source = from_hex("1D 53 34 00 10 00");

  // Asks for four of the six bytes: the length argument, not the size of the source, sets where
  // the record ends.
  const DownloadRecord* copied = record_append(tail, RecordKind::Transfer, source.data(), 4);
  ASSERT_NE(copied, nullptr);
  source[0] = 0;  // the caller's buffer stays the caller's
  EXPECT_EQ(to_hex(record_bytes(*copied)), "1D 53 34 00");
  EXPECT_NE(copied->bytes.get(), source.data());

  // A null source is a request for zeros, not an error. record_append_memory_write depends on this
  // for its padding and for the zero before an odd last byte.
  const DownloadRecord* zeroed = record_append(tail, RecordKind::TransferAndPoll, nullptr, 5);
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(zeroed->kind, RecordKind::TransferAndPoll);
  EXPECT_EQ(to_hex(record_bytes(*zeroed)), "00 00 00 00 00");
}

TEST(RecordAppend, AdoptingTakesTheBufferItself) {
  DownloadSequence sequence;
  RecordTail tail = &sequence.head;
  std::unique_ptr<uint8_t[]> image = heap_copy(from_hex("01 00 00 00"));
  // Noted before the move, since `image` is null afterwards; the equal address below shows that
  // the buffer was taken over and not copied.
  const uint8_t* const buffer = image.get();

  const DownloadRecord* layout = record_append(tail, RecordKind::Layout, std::move(image), 4);
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(layout->bytes.get(), buffer);
  EXPECT_EQ(layout->length, 4u);

  // The typed empty pointer selects the adopting overload. A bare nullptr would select the copying
  // one, which asks for a buffer even at length 0.
  const DownloadRecord* end = record_append(tail, RecordKind::End, std::unique_ptr<uint8_t[]>(), 0);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->kind, RecordKind::End);
  EXPECT_EQ(end->bytes, nullptr);
  EXPECT_EQ(end->length, 0u);
}

TEST(RecordAppend, KeepsRecordsInOrderBehindTheTail) {
  DownloadSequence sequence;
  RecordTail tail = &sequence.head;
  EXPECT_EQ(tail, &sequence.head);

  const DownloadRecord* first =
      record_append(tail, RecordKind::Transfer, kSingleBlobOpen, sizeof kSingleBlobOpen);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(sequence.head.get(), first);
  // The tail is the address of a member inside the record. Records live on the heap and do not
  // move, so it stays valid as the list grows.
  EXPECT_EQ(tail, &first->next);

  // Every append function takes the tail by reference and moves it on, so calls of different kinds
  // can follow one another on the same variable.
  const DownloadRecord* second = record_append_masked_write(tail, 0x10003000, ~0u, 3);
  const DownloadRecord* third = record_append_memory_write(tail, 0x10009000, heap_copy({1}), 1);
  const DownloadRecord* fourth =
      record_append(tail, RecordKind::TransferAndPoll, kRequestCalibration, 2);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(third, nullptr);
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(first->next.get(), second);
  EXPECT_EQ(second->next.get(), third);
  EXPECT_EQ(third->next.get(), fourth);
  EXPECT_EQ(fourth->next, nullptr);
  // The tail has ended on the empty slot just checked, where a fifth record would go.
  EXPECT_EQ(tail, &fourth->next);
}

// Each append runs with one of its nothrow allocations refused; the list and
// the tail must be as before and nothing may leak (the leak check of the
// sanitizer build watches the source buffers and the records).
TEST(RecordAppend, FailedAllocationLeavesListAndTailUnchanged) {
  struct Case {
    const char* name;
    // Two in each case: first the record object, then its buffer. Memory and masked writes get
    // both through the copying record_append.
    unsigned allocations;  // the nothrow allocations a successful append makes
    std::function<DownloadRecord*(RecordTail&)> append;
  };
  const Case kCases[] = {
      {"copy", 2,
       [](RecordTail& tail) {
         return record_append(tail, RecordKind::Transfer, kSingleBlobFill, sizeof kSingleBlobFill);
       }},
      {"zeroed", 2,
       [](RecordTail& tail) { return record_append(tail, RecordKind::Transfer, nullptr, 8); }},
      {"memory write", 2,
       [](RecordTail& tail) {
         return record_append_memory_write(tail, 0x10009000, heap_copy({1, 2, 3, 4, 5}), 5);
       }},
      {"masked write", 2,
       [](RecordTail& tail) { return record_append_masked_write(tail, 0x10003518, ~0u, 1); }},
  };
  for (const Case& c : kCases) {
    // Goes one round further than there are allocations: 1 refuses the record, 2 refuses its
    // buffer, 3 refuses nothing and so confirms the count in the table.
    for (unsigned fail_at = 1; fail_at <= c.allocations + 1; ++fail_at) {
      SCOPED_TRACE(testing::Message() << c.name << ", allocation " << fail_at << " fails");
      DownloadSequence sequence;
      RecordTail tail = &sequence.head;
      const DownloadRecord* first =
          record_append(tail, RecordKind::Transfer, kSingleBlobOpen, sizeof kSingleBlobOpen);
      ASSERT_NE(first, nullptr);
      const RecordTail before = tail;

      // The argument is how many allocations pass before one is refused. The first record is
      // already in place and is not counted.
      AllocationFailure allocations(fail_at - 1);
      DownloadRecord* record = c.append(tail);
      // If a change adds a nothrow allocation to an append, this round fails until the count in
      // the table is raised.
      if (fail_at > c.allocations) {  // nothing refused: the append succeeds
        EXPECT_EQ(allocations.seen(), static_cast<int64_t>(c.allocations));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(first->next.get(), record);
        EXPECT_EQ(tail, &record->next);
        continue;
      }
      EXPECT_TRUE(allocations.failed());
      EXPECT_EQ(record, nullptr);
      EXPECT_EQ(sequence.head.get(), first);
      // link_record runs only after both allocations have succeeded, so a half-built record is
      // freed by its unique_ptr without having touched the list.
      EXPECT_EQ(tail, before);
      EXPECT_EQ(first->next, nullptr);
      EXPECT_EQ(count_records(sequence), 1u);
    }
  }
}

TEST(RecordAppend, FailedAdoptionLeavesTheBufferWithTheCaller) {
  DownloadSequence sequence;
  RecordTail tail = &sequence.head;
  std::unique_ptr<uint8_t[]> image = heap_copy(from_hex("DE AD BE EF"));
  const uint8_t* const buffer = image.get();

  // Adopting makes one nothrow allocation, the record itself, and 0 refuses that one.
  AllocationFailure allocations(0);
  // std::move is only a cast, and the parameter is an rvalue reference, so the buffer leaves
  // `image` only when record_append takes it, after the record exists. A by-value parameter would
  // have released the buffer on failure.
  EXPECT_EQ(record_append(tail, RecordKind::TransferAndPoll, std::move(image), 4), nullptr);
  EXPECT_EQ(image.get(), buffer);
  EXPECT_EQ(tail, &sequence.head);
  EXPECT_EQ(sequence.head, nullptr);
}

// Releasing must not recurse once per record: a recursive release of this
// list would overflow the stack.
TEST(DownloadSequence, ReleasesAMillionRecords) {
  constexpr size_t kRecords = 1'000'000;
  // Held by pointer so that reset() runs the destructor at a set point in the test, once the count
  // is checked.
  auto sequence = std::make_unique<DownloadSequence>();
  RecordTail tail = &sequence->head;
  for (size_t i = 0; i < kRecords; ++i) {
    // Alternates records that own a 2-byte buffer with records that own none, so the release meets
    // both.
    const DownloadRecord* record =
        i % 2 ? record_append(tail, RecordKind::TransferAndPoll, kRequestCalibration, 2)
              : record_append(tail, RecordKind::End, std::unique_ptr<uint8_t[]>(), 0);
    ASSERT_NE(record, nullptr);
  }
  EXPECT_EQ(count_records(*sequence), kRecords);
  sequence.reset();
}

// Every record counts, of whatever kind; only the bytes of the kinds the
// executor sends count as sent, summed past 32 bits. The records adopt no
// buffer, so lengths near 4 GiB cost nothing.
TEST(DownloadSize, CountsEveryRecordAndTheBytesOfThoseSent) {
  struct Record {
    RecordKind kind;
    uint32_t length;
  };
  struct Case {
    const char* name;
    std::vector<Record> records;
    uint64_t sent;
  };
  // In the second case only 3 + 5 = 8 bytes count, although all five records do; the End record
  // has length 7 to show that the kind decides, not the length. In the last case a 32-bit total
  // would wrap to 0xFFFFFFFE.
  const Case kCases[] = {
      {"empty", {}, 0},
      {"each kind",
       {{RecordKind::Layout, 4},
        {RecordKind::Transfer, 3},
        {RecordKind::TransferAndPoll, 5},
        {RecordKind::End, 7},
        {static_cast<RecordKind>(9), 11}},  // a kind of no meaning, passed over
       8},
      {"past 32 bits",
       {{RecordKind::Transfer, UINT32_MAX}, {RecordKind::TransferAndPoll, UINT32_MAX}},
       uint64_t{UINT32_MAX} * 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DownloadSequence sequence;
    RecordTail tail = &sequence.head;
    for (const Record& r : c.records)
      ASSERT_NE(record_append(tail, r.kind, std::unique_ptr<uint8_t[]>(), r.length), nullptr);
    // Reads only the kind, length and link of each record, so null buffers with large lengths do
    // not matter here.
    const DownloadSize size = download_size(sequence);
    EXPECT_EQ(size.records, c.records.size());
    EXPECT_EQ(size.bytes, c.sent);
  }
}

}  // namespace
