// heap_use.h - the bytes the test binary holds on the heap, so that a test
// can show that work done again and again gives back all it takes.
#pragma once

#include <cstddef>

// Bytes allocated and not yet freed, by the C library's allocator or, in a
// sanitizer build, by the sanitizer's.
size_t heap_bytes_in_use();
