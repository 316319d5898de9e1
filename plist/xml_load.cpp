#include "plist/xml_load.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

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

// Whether the library said, during the load that runs, that it could not
// get memory. Its message callback is given the text alone, so this is
// where the callback leaves what it saw; a load clears it first.
bool load_memory_lost = false;

// Prints the message as the library would without a callback. Each of its
// messages that starts "Unable to " reports memory it could not get; only
// the attribute's ("Unable to allocate memory for attribute ...") is
// followed by a tree, the others end the load without one.
void show_library_message(const char* message) {
  std::fprintf(stderr, "mxml: %s\n", message);
  if (std::string_view(message).starts_with("Unable to ")) load_memory_lost = true;
}

// Runs one load of the library with its messages seen on the way.
template <typename Load>
XmlLoad watched_load(Load load) {
  load_memory_lost = false;
  mxmlSetErrorCallback(show_library_message);
  XmlTree tree(load());
  mxmlSetErrorCallback(nullptr);
  return XmlLoad{std::move(tree), load_memory_lost};
}

}  // namespace

XmlLoad xml_load_file(FILE* stream) {
  return watched_load([&] { return mxmlLoadFile(nullptr, stream, MXML_OPAQUE_CALLBACK); });
}

XmlLoad xml_load_string(const char* text) {
  std::unique_ptr<char[]> padded;
  if (holds_byte_order_mark(text)) {
    const size_t length = std::strlen(text);
    padded = new_char_buffer(length + 1 + kUtf16EndPadding);
    if (!padded) return {};
    std::memcpy(padded.get(), text, length);
    std::memset(padded.get() + length, 0, 1 + kUtf16EndPadding);
    text = padded.get();
  }
  return watched_load([&] { return mxmlLoadString(nullptr, text, MXML_OPAQUE_CALLBACK); });
}

bool xml_node_lost_memory(mxml_node_t* node) {
  switch (mxmlGetType(node)) {
    case MXML_ELEMENT:
      return mxmlGetElement(node) == nullptr;
    case MXML_OPAQUE:
      return mxmlGetOpaque(node) == nullptr;
    default:
      return false;
  }
}
