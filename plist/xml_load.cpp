#include "plist/xml_load.h"

#include <cstring>
#include <new>

#include "common/large_buffer.h"

namespace {

// Zero bytes after a copied string: enough for a UTF-16 reading to find
// its end there.
constexpr size_t kUtf16EndPadding = 4;

bool holds_byte_order_mark(const char* text) {
  for (const char* at = std::strpbrk(text, "\xFE\xFF"); at; at = std::strpbrk(at + 1, "\xFE\xFF")) {
    if ((static_cast<unsigned char>(at[0]) ^ static_cast<unsigned char>(at[1])) == 0x01) {
      return true;  // FE FF or FF FE
    }
  }
  return false;
}

}  // namespace

XmlTree xml_load_file(FILE* stream) {
  return XmlTree(mxmlLoadFile(nullptr, stream, MXML_OPAQUE_CALLBACK));
}

XmlTree xml_load_string(const char* text) {
  std::unique_ptr<char[]> padded;
  if (holds_byte_order_mark(text)) {
    const size_t length = std::strlen(text);
    padded = new_huge_page_char_buffer(length + 1 + kUtf16EndPadding);
    if (!padded) return nullptr;
    std::memcpy(padded.get(), text, length);
    std::memset(padded.get() + length, 0, 1 + kUtf16EndPadding);
    text = padded.get();
  }
  return XmlTree(mxmlLoadString(nullptr, text, MXML_OPAQUE_CALLBACK));
}
