#include "common/large_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/test_allocation_failure.h"

namespace {

// Sizes on both sides of the large buffer threshold and of a page.
constexpr size_t kSizes[] = {1,
                             4095,
                             4096,
                             4097,
                             kLargeBufferSize - 1,
                             kLargeBufferSize,
                             kLargeBufferSize + 1,
                             3 * kLargeBufferSize + 12345};

uint8_t pattern(size_t i) { return static_cast<uint8_t>(i * 131 + (i >> 12)); }

// Every byte can be written and read back, in buffers of every size.
TEST(LargeBuffer, HoldsWhatIsWrittenAtEverySize) {
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    std::unique_ptr<uint8_t[]> bytes = new_buffer(size);
    ASSERT_NE(bytes, nullptr);
    for (size_t i = 0; i < size; ++i) bytes[i] = pattern(i);
    size_t wrong = 0;
    for (size_t i = 0; i < size; ++i) wrong += bytes[i] != pattern(i);
    EXPECT_EQ(wrong, 0u);

    std::unique_ptr<char[]> text = new_char_buffer(size);
    ASSERT_NE(text, nullptr);
    std::memset(text.get(), 'x', size);
    EXPECT_EQ(text[0], 'x');
    EXPECT_EQ(text[size - 1], 'x');
  }
}

// The requests to the kernel never change what a buffer holds: a buffer
// already filled keeps its bytes, whether it starts on a page or not.
TEST(LargeBuffer, PreparingKeepsTheContents) {
  for (size_t offset : {size_t{0}, size_t{1}, size_t{100}}) {
    SCOPED_TRACE(offset);
    const size_t size = 2 * kLargeBufferSize + 4096;
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size + offset]);
    for (size_t i = 0; i < size; ++i) bytes[offset + i] = pattern(i);
    prepare_large_buffer(bytes.get() + offset, size);
    size_t wrong = 0;
    for (size_t i = 0; i < size; ++i) wrong += bytes[offset + i] != pattern(i);
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(LargeBuffer, NullWhenMemoryRunsOut) {
  for (size_t size : {size_t{16}, kLargeBufferSize}) {
    SCOPED_TRACE(size);
    {
      const AllocationFailure failing(0);
      EXPECT_EQ(new_buffer(size), nullptr);
      EXPECT_TRUE(failing.failed());
    }
    {
      const AllocationFailure failing(0);
      EXPECT_EQ(new_char_buffer(size), nullptr);
      EXPECT_TRUE(failing.failed());
    }
  }
}

}  // namespace
