// plist_mxml_limits - probes where Mini-XML itself stops coping, as an
// experiment apart from the tests (a probe may take long or fail hard).
//
//   plist_mxml_limits nesting N     N nested elements, closed, then unclosed
//   plist_mxml_limits attributes N  one element with N attributes
//   plist_mxml_limits text N        one text node of N bytes
//
// Prints what the library returned, the time it took and the peak memory.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <mxml.h>

#include "bench/bench_util.h"

namespace {

void load_and_report(const char* what, long n, const std::string& text) {
  const double start = now_seconds();
  mxml_node_t* tree = mxmlLoadString(nullptr, text.c_str(), MXML_OPAQUE_CALLBACK);
  const double load = now_seconds() - start;
  long nodes = 0;
  for (mxml_node_t* node = tree; node; node = mxmlWalkNext(node, tree, MXML_DESCEND)) ++nodes;
  const double walk = now_seconds() - start - load;
  mxmlDelete(tree);
  const double all = now_seconds() - start;
  std::printf("%s %ld: %s, %ld nodes, load %.3f s, walk %.3f s, delete %.3f s, peak %ld KiB\n",
              what, n, tree ? "tree" : "refused", nodes, load, walk, all - load - walk,
              peak_rss_kib());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: plist_mxml_limits nesting|attributes|text N\n");
    return 2;
  }
  const long n = std::atol(argv[2]);
  std::string text;
  if (std::strcmp(argv[1], "nesting") == 0) {
    for (long i = 0; i < n; ++i) text += "<array>";
    text += "<string>x</string>";
    std::string closed = text;
    for (long i = 0; i < n; ++i) closed += "</array>";
    load_and_report("nesting closed", n, closed);
    load_and_report("nesting unclosed", n, text);
  } else if (std::strcmp(argv[1], "attributes") == 0) {
    text = "<dict";
    for (long i = 0; i < n; ++i) text += " a" + std::to_string(i) + "=\"1\"";
    text += "/>";
    load_and_report("attributes", n, text);
  } else if (std::strcmp(argv[1], "text") == 0) {
    text = "<data>" + std::string(static_cast<size_t>(n), 'A') + "</data>";
    load_and_report("text bytes", n, text);
  } else {
    std::fprintf(stderr, "plist_mxml_limits: unknown probe '%s'\n", argv[1]);
    return 2;
  }
  return 0;
}
