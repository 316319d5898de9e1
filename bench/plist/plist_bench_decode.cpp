// plist_bench_decode - speed of plist_data on one big data element.
//
//   plist_bench_decode TEXT [RUNS] [--warm]
//       loads <data>TEXT</data> as a document, then times plist_data RUNS
//       times (5) and prints the best and the median. Each call gets fresh
//       memory for its result from the kernel, and the time includes the
//       first touch of every page. --warm makes the allocator keep freed
//       memory, so that calls after the first reuse pages already touched:
//       the figure is then the decoder's own work.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "plist/plist_document.h"
#include "samples/cli.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: plist_bench_decode TEXT [RUNS] [--warm]\n");
    return 2;
  }
  int runs = 5;
  bool warm = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--warm") == 0) {
      warm = true;
    } else {
      runs = std::atoi(argv[i]);
    }
  }
  if (warm) {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    ++runs;  // the first call touches the memory and is not counted
  }
  std::optional<std::vector<uint8_t>> file = read_file(argv[1], UINT64_MAX);
  if (!file) return 1;
  const size_t text_bytes = file->size();
  std::string text = "<data>" + std::string(file->begin(), file->end()) + "</data>";
  file.reset();
  PlistHandle doc = plist_load(PLIST_SOURCE_STRING, text.c_str());
  text.clear();
  text.shrink_to_fit();
  mxml_node_t* data = plist_root(doc.get());
  if (plist_type(data) != PlistType::DATA) {
    std::fprintf(stderr, "plist_bench_decode: no data element\n");
    return 1;
  }
  std::vector<double> times;
  size_t length = 0;
  for (int i = 0; i < runs; ++i) {
    const double start = now_seconds();
    std::unique_ptr<uint8_t[]> bytes = plist_data(data, &length);
    if (!(warm && i == 0)) times.push_back(now_seconds() - start);
    if (!bytes) {
      std::fprintf(stderr, "plist_bench_decode: the text did not decode\n");
      return 1;
    }
  }
  std::sort(times.begin(), times.end());
  std::printf("text_bytes=%zu decoded_bytes=%zu best_s=%.6f median_s=%.6f\n", text_bytes, length,
              times.front(), times[times.size() / 2]);
  return 0;
}
