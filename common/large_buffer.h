// large_buffer.h - fresh buffers of any size that the daemon fills at once
// (the decoded images, the records they become, copies of strings), the
// large ones backed by huge pages and made present where the kernel allows.
//
// Only for bytes already in hand: the size must come from memory the
// process holds (a text being decoded, a buffer being copied), never from
// what a file or device claims. A read buffer sized from a stream is
// allocated plainly, so that only the pages the read fills are touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// The smallest buffer worth the two requests below: one huge page.
inline constexpr size_t kLargeBufferSize = size_t{2} << 20;

// `size` bytes, not initialised, or null when memory ran out (operator new
// in its nothrow form: allocation failures can be simulated in tests). A
// buffer of kLargeBufferSize or more, which the C library's allocator
// usually takes fresh from the kernel, has its whole pages asked to be
// backed by huge pages and made present before use, so that filling it
// does not fault it in 4 KiB at a time. The kernel may refuse either
// request (no transparent huge pages, or older than 5.14): the buffer is
// then faulted in as it is filled, as any other. Its contents are the same
// either way, and a refusal leaves errno as it was.
std::unique_ptr<uint8_t[]> new_buffer(size_t size);

// The same for characters.
std::unique_ptr<char[]> new_char_buffer(size_t size);

// The two requests for `size` bytes from `bytes`, a fresh buffer: only its
// whole pages are concerned, and nothing is written to it.
void prepare_large_buffer(void* bytes, size_t size);
