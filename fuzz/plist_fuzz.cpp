// plist_fuzz - the property-list reader on arbitrary text.
//
// Each input is loaded twice, as the daemon loads its two documents: as a
// string (the configuration blob, placed right before an unreadable page so
// that a read past its end faults) and from a file stream (the firmware
// file). Every accessor is then run over what was loaded: over each node
// of the tree in document order, and down from the root through the
// dictionaries and arrays the way a reader of the document goes. The walks
// are bounded (nodes visited, depth, keys looked up, bytes decoded) so that
// no input costs more than a few milliseconds.
//
// Both loads must agree on an input of ASCII characters without NUL (a
// string ends at its first NUL, a file does not; and the library reads
// malformed UTF-8 in a string otherwise than in a file).
#include <mxml.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "plist/plist_document.h"

namespace {

constexpr size_t kMaxNodes = 20000;
constexpr int kMaxDepth = 48;
constexpr size_t kMaxKeysPerDict = 12;
constexpr size_t kMaxItemsPerArray = 4096;
constexpr size_t kMaxTextBytes = size_t{4} << 20;

// Names looked up in every dictionary besides its own keys: those the
// daemon asks for, the empty name, and names of elements.
constexpr const char* kFixedNames[] = {
    "", "C1F5D,2", "Constructed Firmware", "Firmware Config", "key", "dict",
};

struct Walk {
  size_t nodes = 0;                        // visited so far
  size_t text_bytes = 0;                   // text handed to the decoders so far
  uint64_t digest = 1469598103934665603u;  // of everything read

  bool spent() const { return nodes >= kMaxNodes || text_bytes >= kMaxTextBytes; }
  void mix(uint64_t value) { digest = (digest ^ value) * 1099511628211u; }
  void mix(const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) mix(bytes[i]);
  }
};

// The leaf accessors on one node, with the properties they promise.
void read_leaf(mxml_node_t* node, Walk& walk) {
  const PlistType type = plist_type(node);
  walk.mix(static_cast<uint64_t>(type));

  const char* string = plist_string(node);
  FUZZ_CHECK(!string || type == PlistType::STRING);
  if (string) {
    const size_t length = std::strlen(string);
    walk.text_bytes += length;
    walk.mix(reinterpret_cast<const uint8_t*>(string), length);
  }

  const uint64_t integer = plist_integer(node);
  FUZZ_CHECK(type == PlistType::INTEGER || integer == UINT64_MAX);
  walk.mix(integer);

  if (type != PlistType::DATA) {
    size_t length = 7;
    FUZZ_CHECK(!plist_data(node, &length) && length == 7);
    return;
  }
  // The text that plist_data decodes: a DATA node's string accessor
  // answers none, so take it the way the reader does.
  auto* linked = static_cast<mxml_node_t*>(mxmlGetUserData(node));
  const char* text = mxmlGetOpaque(linked ? linked : node);
  const size_t text_length = text ? std::strlen(text) : 0;
  if (walk.text_bytes + text_length > kMaxTextBytes) {
    walk.text_bytes = kMaxTextBytes;
    return;
  }
  walk.text_bytes += text_length;
  size_t length = SIZE_MAX;
  const std::unique_ptr<uint8_t[]> data = plist_data(node, &length);
  if (!data) {
    FUZZ_CHECK(length == SIZE_MAX);
    return;
  }
  FUZZ_CHECK(text != nullptr && length <= text_length * 3 / 4);
  FUZZ_CHECK(data[length] == 0);
  walk.mix(data.get(), length);
  walk.mix(length);
}

void read_value(mxml_node_t* node, int depth, Walk& walk);

// Looks up, in `dict`, the names of its own first keys and some fixed
// ones, with and without a type filter, and walks the values found.
void read_dict(mxml_node_t* dict, int depth, Walk& walk) {
  std::string names[kMaxKeysPerDict];
  size_t count = 0;
  for (mxml_node_t* child = mxmlGetFirstChild(dict); child && count < kMaxKeysPerDict;
       child = mxmlGetNextSibling(child)) {
    const char* element = mxmlGetElement(child);
    if (!element || std::strcmp(element, "key") != 0) continue;
    const char* name = mxmlGetOpaque(child);
    names[count++] = name ? name : "";
  }
  auto look_up = [&](const char* name) {
    mxml_node_t* any = plist_dict_get(dict, name);
    walk.mix(any != nullptr);
    if (!any) return any;
    const PlistType type = plist_type(any);
    FUZZ_CHECK(plist_dict_get(dict, name, type) == any);
    const PlistType other = type == PlistType::DICT ? PlistType::ARRAY : PlistType::DICT;
    FUZZ_CHECK(plist_dict_get(dict, name, other) == nullptr);
    return any;
  };
  for (size_t i = 0; i < count && !walk.spent(); ++i) {
    if (mxml_node_t* value = look_up(names[i].c_str())) read_value(value, depth + 1, walk);
  }
  for (const char* name : kFixedNames) {
    if (walk.spent()) break;
    look_up(name);
  }
}

void read_value(mxml_node_t* node, int depth, Walk& walk) {
  if (!node || depth > kMaxDepth || walk.spent()) return;
  ++walk.nodes;
  read_leaf(node, walk);
  switch (plist_type(node)) {
    case PlistType::DICT:
      FUZZ_CHECK(plist_array_first(node) == nullptr);
      read_dict(node, depth, walk);
      break;
    case PlistType::ARRAY: {
      FUZZ_CHECK(plist_dict_get(node, "") == nullptr);
      size_t items = 0;
      for (mxml_node_t* item = plist_array_first(node); item && items < kMaxItemsPerArray;
           item = plist_next(item), ++items) {
        FUZZ_CHECK(mxmlGetElement(item) != nullptr);
        read_value(item, depth + 1, walk);
        if (walk.spent()) break;
      }
      break;
    }
    default:
      FUZZ_CHECK(plist_array_first(node) == nullptr);
      FUZZ_CHECK(plist_dict_get(node, "") == nullptr);
      break;
  }
}

// Every accessor on every node of the tree, text nodes, comments and
// declarations included; then the reader's own way down from the root.
uint64_t read_document(const PlistDocument* doc) {
  Walk walk;
  mxml_node_t* root = plist_root(doc);
  FUZZ_CHECK(!root || plist_type(root) != PlistType::NONE);
  mxml_node_t* tree = mxmlWalkPrev(root, nullptr, MXML_DESCEND);
  while (tree && mxmlGetParent(tree)) tree = mxmlGetParent(tree);
  if (!tree) tree = root;
  for (mxml_node_t* node = tree; node && !walk.spent();
       node = mxmlWalkNext(node, tree, MXML_DESCEND)) {
    ++walk.nodes;
    read_leaf(node, walk);
    mxml_node_t* next = plist_next(node);
    FUZZ_CHECK(!next || mxmlGetElement(next) != nullptr);
    walk.mix(next != nullptr);
    if (plist_type(node) != PlistType::ARRAY) FUZZ_CHECK(plist_array_first(node) == nullptr);
    if (plist_type(node) != PlistType::DICT) FUZZ_CHECK(plist_dict_get(node, "") == nullptr);
  }
  walk.nodes = 0;
  walk.text_bytes = 0;
  read_value(root, 0, walk);
  return walk.digest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file("plist");
  static GuardedText guarded;
  const std::string text(reinterpret_cast<const char*>(data), size);

  uint64_t from_string = 0;
  const char* string = guarded.place(text);
  if (!string) return 0;
  PlistHandle doc = plist_load(PLIST_SOURCE_STRING, string);
  if (doc) from_string = read_document(doc.get());
  const bool string_loaded = doc != nullptr;
  doc.reset();

  file.fill(text);
  FILE* stream = std::fopen(file.path(), "r");
  FUZZ_CHECK(stream != nullptr);
  doc = plist_load(PLIST_SOURCE_FILE, stream);
  std::fclose(stream);
  uint64_t from_file = 0;
  if (doc) from_file = read_document(doc.get());

  if (std::all_of(text.begin(), text.end(), [](char c) { return c > 0 && c < 0x7F; })) {
    FUZZ_CHECK(string_loaded == (doc != nullptr));
    FUZZ_CHECK(from_string == from_file);
  }

  // A mode that is neither source loads nothing; accessors take a missing
  // node and a missing document.
  FUZZ_CHECK(plist_load(0, string) == nullptr);
  FUZZ_CHECK(plist_root(nullptr) == nullptr);
  FUZZ_CHECK(plist_type(nullptr) == PlistType::NONE);
  return 0;
}
