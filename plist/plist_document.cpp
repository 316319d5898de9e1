#include "plist/plist_document.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "plist/base64.h"
#include "plist/node_map.h"

namespace {

struct XmlTreeDeleter {
  void operator()(mxml_node_t* node) const { mxmlDelete(node); }
};
using XmlTree = std::unique_ptr<mxml_node_t, XmlTreeDeleter>;

// One ID table slot holds one node reference.
constexpr int32_t kIdValueSize = 8;
static_assert(sizeof(mxml_node_t*) <= kIdValueSize);

mxml_node_t* slot_node(const void* slot) {
  mxml_node_t* node;
  std::memcpy(&node, slot, sizeof node);
  return node;
}

void set_slot_node(void* slot, mxml_node_t* node) { std::memcpy(slot, &node, sizeof node); }

// Registers IDs and links IDREFs. Every ID must be known before any IDREF
// is resolved, since a reference may precede its target; rather than walk
// the tree twice, the walk threads the elements that carry an IDREF into a
// list through their (still empty) user data, and the list is resolved
// once the walk is over. Each list entry then gets its final user data:
// the linked element, or none.
void resolve_ids(mxml_node_t* tree, NodeMap* ids) {
  mxml_node_t* referrers = nullptr;
  for (mxml_node_t* node = tree; node; node = mxmlWalkNext(node, tree, MXML_DESCEND)) {
    if (mxmlGetType(node) != MXML_ELEMENT) continue;
    if (const char* id = mxmlElementGetAttr(node, "ID")) {
      // Null for an ID already taken (the first element keeps it) and when
      // memory runs out; either way the element goes without.
      if (void* slot = node_map_slot(ids, id, NODE_MAP_CREATE)) set_slot_node(slot, node);
    }
    if (mxmlElementGetAttr(node, "IDREF")) {
      mxmlSetUserData(node, referrers);
      referrers = node;
    }
  }
  while (referrers) {
    mxml_node_t* node = referrers;
    referrers = static_cast<mxml_node_t*>(mxmlGetUserData(node));
    void* slot = node_map_slot(ids, mxmlElementGetAttr(node, "IDREF"), NODE_MAP_EXISTING);
    mxmlSetUserData(node, slot ? slot_node(slot) : nullptr);
  }
}

// The library parses with no top node, so that the verdict on a text and
// the message it prints are its own, word for word. Refusing some texts it
// leaks nodes it has made of them and not yet linked into the tree: the
// root element when its start tag breaks after the name, text after the
// closed root element when another node follows, and what follows a
// declaration that a close tag names ("<?>p</?>p</k"). Each leak holds only
// bytes of the refused text, and the daemon loads each file once at start;
// parsing below a holder element of ours would change what the library
// says (see fuzz/README.md, "Limits of the XML library").

// From the bytes FE FF or FF FE where a character starts (a byte-order
// mark) the library reads a string as UTF-16, and then reads on past the
// terminating NUL, by up to two bytes, which the string's owner need not
// have. A text that holds such a pair anywhere is parsed from a copy
// followed by enough zero bytes for the library to find its end there.
constexpr size_t kUtf16EndPadding = 4;

bool holds_byte_order_mark(const char* text) {
  for (const char* at = std::strpbrk(text, "\xFE\xFF"); at; at = std::strpbrk(at + 1, "\xFE\xFF")) {
    if ((static_cast<unsigned char>(at[0]) ^ static_cast<unsigned char>(at[1])) == 0x01) {
      return true;  // FE FF or FF FE
    }
  }
  return false;
}

XmlTree parse_string(const char* text) {
  std::unique_ptr<char[]> padded;
  if (holds_byte_order_mark(text)) {
    const size_t length = std::strlen(text);
    padded.reset(new (std::nothrow) char[length + 1 + kUtf16EndPadding]{});
    if (!padded) return nullptr;
    std::memcpy(padded.get(), text, length);
    text = padded.get();
  }
  return XmlTree(mxmlLoadString(nullptr, text, MXML_OPAQUE_CALLBACK));
}

bool name_is(const char* name, std::string_view want) {
  return name && std::string_view(name) == want;
}

// The text of a leaf of type `type`: that of its linked element if it has
// one, else its own.
const char* leaf_text(mxml_node_t* node, PlistType type) {
  if (plist_type(node) != type) return nullptr;
  auto* linked = static_cast<mxml_node_t*>(mxmlGetUserData(node));
  return mxmlGetOpaque(linked ? linked : node);
}

}  // namespace

struct PlistDocument {
  // Released in reverse order: the ID table, then the tree.
  XmlTree tree;
  NodeMapHandle ids;
};

void plist_free(PlistDocument* doc) { delete doc; }

PlistHandle plist_load(int32_t mode, const void* source) {
  if (!source) return nullptr;
  PlistHandle doc(new (std::nothrow) PlistDocument{});
  if (!doc) return nullptr;
  doc->ids = node_map_new(kIdValueSize);
  if (!doc->ids) return nullptr;
  switch (mode) {
    case PLIST_SOURCE_FILE:
      doc->tree.reset(mxmlLoadFile(nullptr, static_cast<FILE*>(const_cast<void*>(source)),
                                   MXML_OPAQUE_CALLBACK));
      break;
    case PLIST_SOURCE_STRING:
      doc->tree = parse_string(static_cast<const char*>(source));
      break;
    default:
      return nullptr;
  }
  if (!doc->tree) return nullptr;
  resolve_ids(doc->tree.get(), doc->ids.get());
  return doc;
}

mxml_node_t* plist_root(const PlistDocument* doc) {
  if (!doc) return nullptr;
  mxml_node_t* tree = doc->tree.get();
  for (mxml_node_t* node = tree; node; node = mxmlWalkNext(node, tree, MXML_DESCEND)) {
    if (plist_type(node) != PlistType::NONE) return node;
  }
  return nullptr;
}

PlistType plist_type(mxml_node_t* node) {
  const char* name = mxmlGetElement(node);
  if (!name) return PlistType::NONE;
  const std::string_view n(name);
  if (n == "array") return PlistType::ARRAY;
  if (n == "dict") return PlistType::DICT;
  if (n == "string") return PlistType::STRING;
  if (n == "integer") return PlistType::INTEGER;
  if (n == "true" || n == "false") return PlistType::BOOL;
  if (n == "data") return PlistType::DATA;
  return PlistType::NONE;
}

mxml_node_t* plist_dict_get(mxml_node_t* dict, const char* name, PlistType wanted) {
  if (!name || plist_type(dict) != PlistType::DICT) return nullptr;
  mxml_node_t* cur = mxmlGetFirstChild(dict);
  while (cur) {
    const char* element = mxmlGetElement(cur);
    if (!element) {
      cur = mxmlGetNextSibling(cur);
      continue;
    }
    if (!name_is(element, "key")) return nullptr;
    const char* key = mxmlGetOpaque(cur);
    mxml_node_t* value = plist_next(cur);
    if (!value) return nullptr;
    if (std::strcmp(key ? key : "", name) == 0) {
      return wanted == PlistType::NONE || plist_type(value) == wanted ? value : nullptr;
    }
    cur = mxmlGetNextSibling(value);
  }
  return nullptr;
}

mxml_node_t* plist_array_first(mxml_node_t* array) {
  if (plist_type(array) != PlistType::ARRAY) return nullptr;
  for (mxml_node_t* cur = mxmlGetFirstChild(array); cur; cur = mxmlGetNextSibling(cur)) {
    if (mxmlGetElement(cur)) return cur;
  }
  return nullptr;
}

mxml_node_t* plist_next(mxml_node_t* node) {
  if (!node) return nullptr;
  for (mxml_node_t* cur = mxmlGetNextSibling(node); cur; cur = mxmlGetNextSibling(cur)) {
    const char* element = mxmlGetElement(cur);
    if (element && !name_is(element, "key")) return cur;
  }
  return nullptr;
}

const char* plist_string(mxml_node_t* node) { return leaf_text(node, PlistType::STRING); }

uint64_t plist_integer(mxml_node_t* node) {
  const char* text = leaf_text(node, PlistType::INTEGER);
  if (!text) return UINT64_MAX;
  return std::strtoull(text, nullptr, 0);
}

std::unique_ptr<uint8_t[]> plist_data(mxml_node_t* node, size_t* out_length) {
  const char* text = leaf_text(node, PlistType::DATA);
  if (!text) return nullptr;
  return base64_decode(text, out_length);
}
