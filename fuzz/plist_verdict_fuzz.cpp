// plist_verdict_fuzz - the property-list loader accepts exactly the texts
// the XML library accepts, from a string and from a file.
//
// plist_load parses some texts below a holder element of its own, to keep
// the library from leaking what it made of a text it refuses; this target
// checks that the verdict stays the library's. The library's own parse
// here, without a top node, leaks on some of the refused texts: its
// allocations are kept out of the leak check, and the runs of this target
// pass -detect_leaks=0 (plist_fuzz checks plist_load for leaks).
//
// One refusal is plist_load's own: a text that opens with a declaration and
// holds a close tag that starts with '?' or '!', which no property list
// does (the library leaks on some of them).
#include <mxml.h>
#include <sanitizer/lsan_interface.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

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

bool refused_before_the_library(std::string_view text) {
  return text.size() >= 2 && text[0] == '<' && (text[1] == '?' || text[1] == '!') &&
         (text.find("</?") != std::string_view::npos || text.find("</!") != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file("plist");
  static GuardedText guarded;
  const std::string text(reinterpret_cast<const char*>(data), size);
  file.fill(text);

  const char* string = guarded.place(text);
  if (!string) return 0;
  const std::string_view as_string(string);  // up to the first NUL
  if (refused_before_the_library(as_string)) {
    FUZZ_CHECK(plist_load(PLIST_SOURCE_STRING, string) == nullptr);
  } else {
    FUZZ_CHECK((plist_load(PLIST_SOURCE_STRING, string) != nullptr) ==
               library_accepts(text, nullptr));
  }

  FILE* stream = std::fopen(file.path(), "r");
  FUZZ_CHECK(stream != nullptr);
  const bool loaded = plist_load(PLIST_SOURCE_FILE, stream) != nullptr;
  std::fclose(stream);
  FUZZ_CHECK(refused_before_the_library(text) ? !loaded : loaded == library_accepts(text, file.path()));
  return 0;
}
