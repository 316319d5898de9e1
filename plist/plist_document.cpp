#include "plist/plist_document.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "plist/base64.h"
#include "plist/node_map.h"
#include "plist/xml_load.h"

// Shapes of the XML library's tree the accessors rely on:
// - Character data between two tags is one text node, whitespace included;
//   whitespace between the entries of a dict or array shows up as text
//   nodes, which every scan passes over.
// - Comments, CDATA sections, processing instructions (the XML declaration
//   too) and declarations are elements whose names start with "!" or "?";
//   they have type NONE. An XML declaration at the start is the top of the
//   tree and holds the rest of the document.
// - An element's text is its first child when that child is text. An empty
//   element has none, nor has one whose first child is an element (a
//   comment included).
// - A node's user data is its IDREF link: on an element whose "IDREF" names
//   a known ID, the element that carries that ID.
// - Every element has a name and every text node a text: a tree in which
//   the library lost one for want of memory is not kept.

namespace {

// One ID table slot holds one node reference.
constexpr int32_t kIdValueSize = 8;
static_assert(sizeof(mxml_node_t*) <= kIdValueSize);

// The slot holds the pointer itself, so sizeof of a pointer is meant.
mxml_node_t* slot_node(const void* slot) {
  mxml_node_t* node;
  std::memcpy(&node, slot, sizeof node);  // NOLINT(bugprone-sizeof-expression)
  return node;
}

void set_slot_node(void* slot, mxml_node_t* node) {
  std::memcpy(slot, &node, sizeof node);  // NOLINT(bugprone-sizeof-expression)
}

// Registers IDs and links IDREFs, and checks on the same walk that the
// library made every node whole (xml_node_lost_memory). False when memory
// ran out, for the library or for an ID's entry: the tree then reads as
// another document, and the caller drops it. Every ID must be known before
// any IDREF is resolved, since a reference may precede its target; rather
// than walk the tree twice, the walk threads the elements that carry an
// IDREF into a list through their (still empty) user data, and the list is
// resolved once the walk is over. Each list entry then gets its final user
// data: the linked element, or none.
bool resolve_ids(mxml_node_t* tree, NodeMap* ids) {
  mxml_node_t* referrers = nullptr;
  for (mxml_node_t* node = tree; node; node = mxmlWalkNext(node, tree, MXML_DESCEND)) {
    if (xml_node_lost_memory(node)) return false;
    if (mxmlGetType(node) != MXML_ELEMENT) continue;
    if (const char* id = mxmlElementGetAttr(node, "ID")) {
      // An ID already taken keeps its first element, whose slot is filled;
      // a new one comes with an empty slot. Null only when memory runs out.
      void* slot = node_map_slot(ids, id, NODE_MAP_CREATE | NODE_MAP_EXISTING);
      if (!slot) return false;
      if (!slot_node(slot)) set_slot_node(slot, node);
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
  return true;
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
  XmlLoad loaded;
  switch (mode) {
    case PLIST_SOURCE_FILE:
      loaded = xml_load_file(static_cast<FILE*>(const_cast<void*>(source)));
      break;
    case PLIST_SOURCE_STRING:
      loaded = xml_load_string(static_cast<const char*>(source));
      break;
    default:
      return nullptr;
  }
  // A text refused for itself: the library's message says why.
  if (!loaded.tree && !loaded.memory_lost) return nullptr;
  doc->tree = std::move(loaded.tree);
  if (loaded.memory_lost || !resolve_ids(doc->tree.get(), doc->ids.get())) {
    std::fputs("Could not allocate memory.\n", stderr);
    return nullptr;
  }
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
