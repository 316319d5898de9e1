// plist_bench_touch - what this machine charges for fresh memory: the time
// to write MB megabytes (48) of newly allocated memory the first time and
// the second time. Decoded buffers are fresh memory, so their first touch
// is part of every cold decoding figure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bench/bench_util.h"

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 48;
  const size_t size = megabytes << 20;
  std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
  const double start = now_seconds();
  std::memset(block.get(), 1, size);
  const double first = now_seconds() - start;
  std::memset(block.get(), 2, size);
  const double second = now_seconds() - start - first;
  std::printf("bytes=%zu first_s=%.6f second_s=%.6f sum=%d\n", size, first, second,
              block[size / 2] + block[size - 1]);
  return 0;
}
