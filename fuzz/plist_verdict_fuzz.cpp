// plist_verdict_fuzz - the property-list loader accepts exactly the texts
// the XML library accepts, from a string and from a file.
//
// plist_load parses some texts below a holder element of its own, to keep
// the library from leaking what it made of a text it refuses; this target
// checks that the verdict stays the library's. The library's own parse
// here, without a top node, leaks on some of the refused texts: its
// allocations are kept out of the leak check, and the runs of this target
// pass -detect_leaks=0 (plist_fuzz checks plist_load for leaks).
#include <mxml.h>
#include <sanitizer/lsan_interface.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_support.h"
#include "plist/plist_document.h"

namespace {

bool library_accepts(const std::string& text, const char* path) {
  __lsan_disable();
  mxml_node_t* tree;
  if (path) {
    FILE* stream = std::fopen(path, "r");
    FUZZ_CHECK(stream != nullptr);
    tree = mxmlLoadFile(nullptr, stream, MXML_OPAQUE_CALLBACK);
    std::fclose(stream);
  } else {
    // The string ends at its first NUL. The library, once it reads a text
    // as UTF-16, reads up to two bytes past that NUL (plist_load makes
    // room for that itself, see plist_document.cpp).
    const std::string padded = text.substr(0, text.find('\0')) + std::string(4, '\0');
    tree = mxmlLoadString(nullptr, padded.c_str(), MXML_OPAQUE_CALLBACK);
  }
  __lsan_enable();
  mxmlDelete(tree);
  return tree != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file("plist");
  static GuardedText guarded;
  const std::string text(reinterpret_cast<const char*>(data), size);
  file.fill(text);

  const char* string = guarded.place(text);
  if (!string) return 0;
  FUZZ_CHECK((plist_load(PLIST_SOURCE_STRING, string) != nullptr) ==
             library_accepts(text, nullptr));

  FILE* stream = std::fopen(file.path(), "r");
  FUZZ_CHECK(stream != nullptr);
  const bool loaded = plist_load(PLIST_SOURCE_FILE, stream) != nullptr;
  std::fclose(stream);
  FUZZ_CHECK(loaded == library_accepts(text, file.path()));
  return 0;
}
