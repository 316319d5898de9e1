// plist_bench_load - the cost of the reader on top of Mini-XML's parser, and
// the memory it takes.
//
//   plist_bench_load time FILE [ROUNDS] [--warm]
//       ROUNDS (5) rounds, each timing mxmlLoadFile alone (opaque mode, as
//       the reader loads) and then plist_load plus plist_data on every data
//       element in document order, in the same process; prints the best
//       time of each step. --warm makes the allocator keep freed memory,
//       so that rounds after the first run on memory already touched and
//       the figures leave out the kernel's cost of providing fresh pages.
//   plist_bench_load mem-mxml FILE
//       mxmlLoadFile alone: resident set before and after, and the peak.
//   plist_bench_load mem-plist FILE
//       plist_load and every plist_data, all decoded buffers kept to the
//       end (as the firmware assembly keeps its images): the peak.
//
// Prints one line of key=value figures: times in seconds, sizes in KiB.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_util.h"
#include "bench/mxml_baseline.h"
#include "plist/plist_document.h"

namespace {

struct Decoded {
  std::vector<std::unique_ptr<uint8_t[]>> buffers;
  size_t bytes = 0;
};

PlistHandle load_plist(const char* path) {
  FILE* file = std::fopen(path, "r");
  if (!file) {
    std::perror(path);
    return nullptr;
  }
  PlistHandle doc = plist_load(PLIST_SOURCE_FILE, file);
  std::fclose(file);
  return doc;
}

bool decode_all(const PlistDocument* doc, Decoded& out) {
  mxml_node_t* root = plist_root(doc);
  for (mxml_node_t* node = root; node; node = mxmlWalkNext(node, root, MXML_DESCEND)) {
    if (plist_type(node) != PlistType::DATA) continue;
    size_t length = 0;
    std::unique_ptr<uint8_t[]> bytes = plist_data(node, &length);
    if (!bytes) {
      std::fprintf(stderr, "plist_bench_load: a data element did not decode\n");
      return false;
    }
    out.bytes += length;
    out.buffers.push_back(std::move(bytes));
  }
  return true;
}

int run_time(const char* path, int rounds, bool warm) {
  if (warm) {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  double best_mxml = 1e9, best_load = 1e9, best_decode = 1e9, best_total = 1e9;
  size_t decoded_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    double start = now_seconds();
    mxml_node_t* tree = load_mxml(path);
    const double mxml = now_seconds() - start;
    if (!tree) return 1;
    mxmlDelete(tree);

    start = now_seconds();
    PlistHandle doc = load_plist(path);
    const double loaded = now_seconds();
    if (!doc) return 1;
    Decoded decoded;
    if (!decode_all(doc.get(), decoded)) return 1;
    const double done = now_seconds();
    decoded_bytes = decoded.bytes;
    if (warm && round == 0) continue;  // the round that touches the memory
    best_mxml = std::min(best_mxml, mxml);
    best_load = std::min(best_load, loaded - start);
    best_decode = std::min(best_decode, done - loaded);
    best_total = std::min(best_total, done - start);
  }
  std::printf("mxml_s=%.6f plist_load_s=%.6f decode_s=%.6f plist_total_s=%.6f decoded_kib=%zu\n",
              best_mxml, best_load, best_decode, best_total, decoded_bytes / 1024);
  return 0;
}

int run_mem_plist(const char* path) {
  const long rss_start = current_rss_kib();
  PlistHandle doc = load_plist(path);
  if (!doc) return 1;
  Decoded decoded;
  if (!decode_all(doc.get(), decoded)) return 1;
  std::printf("rss_start_kib=%ld decoded_kib=%zu data_elements=%zu peak_kib=%ld\n", rss_start,
              decoded.bytes / 1024, decoded.buffers.size(), peak_rss_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "time") == 0) {
    int rounds = 5;
    bool warm = false;
    for (int i = 3; i < argc; ++i) {
      if (std::strcmp(argv[i], "--warm") == 0) {
        warm = true;
      } else {
        rounds = std::atoi(argv[i]);
      }
    }
    return run_time(argv[2], std::max(rounds, warm ? 2 : 1), warm);
  }
  if (argc == 3 && std::strcmp(argv[1], "mem-mxml") == 0) return run_mem_mxml(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "mem-plist") == 0) return run_mem_plist(argv[2]);
  std::fprintf(stderr,
               "usage: plist_bench_load time FILE [ROUNDS] [--warm] | mem-mxml FILE | "
               "mem-plist FILE\n");
  return 2;
}
