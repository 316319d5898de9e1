// mxml_baseline.h - Mini-XML's own load of a file, the baseline the
// property-list and assembly benchmarks measure themselves against.
#pragma once

#include <mxml.h>

#include <cstdio>

#include "bench/bench_util.h"

// The library's tree of the file, parsed as the daemon asks for it (no top
// node, opaque text); none after a message.
inline mxml_node_t* load_mxml(const char* path) {
  FILE* file = std::fopen(path, "r");
  if (!file) {
    std::perror(path);
    return nullptr;
  }
  mxml_node_t* tree = mxmlLoadFile(nullptr, file, MXML_OPAQUE_CALLBACK);
  std::fclose(file);
  return tree;
}

// Prints the resident set before and with the library's tree of the file,
// and the peak: "rss_start_kib=... rss_tree_kib=... peak_kib=...".
inline int run_mem_mxml(const char* path) {
  const long rss_start = current_rss_kib();
  mxml_node_t* tree = load_mxml(path);
  if (!tree) return 1;
  const long rss_tree = current_rss_kib();
  mxmlDelete(tree);
  std::printf("rss_start_kib=%ld rss_tree_kib=%ld peak_kib=%ld\n", rss_start, rss_tree,
              peak_rss_kib());
  return 0;
}
