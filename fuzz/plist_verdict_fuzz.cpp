// plist_verdict_fuzz - the property-list loader gives exactly what the XML
// library gives when called with no top node: the same verdict and the
// same messages, in the same order, from a string and from a file.
//
// Refusing some texts the library leaks what it made of them, in its own
// parse here and in plist_load's alike; its allocations are left out of
// the leak check (testing/lsan.supp).
#include <mxml.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "plist/plist_document.h"

namespace {

struct Verdict {
  bool accepted;
  std::string messages;
  bool operator==(const Verdict&) const = default;
};

// What a load prints on standard error meanwhile: the library's messages,
// which plist_load prints as the library does with no message callback
// set (whatever callback there is). The stream is swapped, not the
// descriptor, so that a crash's report still reaches the terminal.
template <typename Load>
Verdict verdict_of(Load load) {
  char* text = nullptr;
  size_t length = 0;
  FILE* messages = open_memstream(&text, &length);
  FUZZ_CHECK(messages != nullptr);
  FILE* const kept = stderr;
  stderr = messages;
  const bool accepted = load();
  stderr = kept;
  FUZZ_CHECK(std::fclose(messages) == 0);
  Verdict verdict{accepted, std::string(text, length)};
  std::free(text);
  return verdict;
}

Verdict library_verdict(const std::string& text, const char* path) {
  return verdict_of([&] {
    mxml_node_t* tree;
    if (path) {
      FILE* stream = std::fopen(path, "r");
      FUZZ_CHECK(stream != nullptr);
      tree = mxmlLoadFile(nullptr, stream, MXML_OPAQUE_CALLBACK);
      std::fclose(stream);
    } else {
      // The string ends at its first NUL. The library, once it reads a
      // text as UTF-16, reads up to two bytes past that NUL (plist_load
      // makes room for that itself).
      const std::string padded = text.substr(0, text.find('\0')) + std::string(4, '\0');
      tree = mxmlLoadString(nullptr, padded.c_str(), MXML_OPAQUE_CALLBACK);
    }
    mxmlDelete(tree);
    return tree != nullptr;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file("plist");
  static GuardedText guarded;
  const std::string text(reinterpret_cast<const char*>(data), size);
  file.fill(text);

  if (const char* string = guarded.place(text)) {
    const Verdict ours =
        verdict_of([&] { return plist_load(PLIST_SOURCE_STRING, string) != nullptr; });
    FUZZ_CHECK(ours == library_verdict(text, nullptr));
  }

  const Verdict ours = verdict_of([&] {
    FILE* stream = std::fopen(file.path(), "r");
    FUZZ_CHECK(stream != nullptr);
    const bool loaded = plist_load(PLIST_SOURCE_FILE, stream) != nullptr;
    std::fclose(stream);
    return loaded;
  });
  FUZZ_CHECK(ours == library_verdict(text, file.path()));
  return 0;
}
