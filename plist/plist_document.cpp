#include "plist/plist_document.h"

#include <sys/types.h>

#include <algorithm>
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

// Parsing without a top node, the XML library leaks nodes it has made but
// not yet linked into the tree when it refuses a text whose first node is
// an element (no XML declaration or document type before it), the way
// hand-made documents often are ("<dict>...</dict>"):
// - that element, when its start tag breaks after the name (a duplicate
//   attribute, an attribute without a value, a bad entity, the end of the
//   text);
// - text after the closed root element, when another node follows it (a
//   second root element, a comment, a close tag).
// So such a text is first parsed quietly below a holder element of ours,
// where everything the library makes hangs below the holder and is freed
// with it. The holder changes only what the library thinks of the text
// after the root element: it takes in further nodes there, and it wants
// the root element closed at the end, which the usual parse does not. So:
// - the holder took the root element alone: that is the tree;
// - otherwise, when what the holder kept shows that the usual parse would
//   leak (the start tag of the root element broke, or text lies between
//   the root element and a second node), the text is refused: the library
//   says why on a second parse below a holder, except for a second node,
//   which only the usual parse objects to;
// - otherwise the usual parse gives the verdict and says why.
// Texts that open with a declaration ("<?xml ...?>", "<!DOCTYPE ...>"), a
// comment or a CDATA section are parsed the usual way at once: their first
// node holds the rest (unless a close tag names it, see below).

// No close tag can name the holder (a tag name ends at a blank), so the
// text cannot close it. The library names it in a few messages about text
// outside the root element ("under parent <no parent>").
constexpr char kHolderName[] = "no parent";

bool opens_with_declaration(std::string_view opening) {
  return opening.size() >= 2 && opening[0] == '<' && (opening[1] == '?' || opening[1] == '!');
}

// A declaration that opens the text holds the nodes after it, until a
// close tag that names it ("<?>...</?>", "<!DOCTYPE>...</!DOCTYPE>"): the
// library then makes what follows without a parent, and leaks it when it
// refuses the text later on. Below a holder the declaration is never
// closed, so that parse cannot stand in. No property list holds a close
// tag that starts with '?' or '!': a text that opens with a declaration
// and holds one is refused before the library sees it.
constexpr std::string_view kDeclarationCloseTags[] = {"</?", "</!"};

bool closes_a_declaration(const char* text) {
  for (std::string_view tag : kDeclarationCloseTags) {
    if (std::strstr(text, tag.data())) return true;
  }
  return false;
}

// The same for a stream, read through from `start` (every byte, NULs too).
bool closes_a_declaration(FILE* stream, off_t start) {
  if (fseeko(stream, start, SEEK_SET) != 0) return true;
  char chunk[4096 + 2] = {};
  size_t kept = 0;  // the last bytes of the previous chunk
  for (;;) {
    const size_t got = std::fread(chunk + kept, 1, sizeof chunk - kept, stream);
    if (got == 0) return false;
    const std::string_view seen(chunk, kept + got);
    for (std::string_view tag : kDeclarationCloseTags) {
      if (seen.find(tag) != std::string_view::npos) return true;
    }
    kept = std::min<size_t>(2, seen.size());
    std::memmove(chunk, chunk + seen.size() - kept, kept);
  }
}

bool is_plain_element(mxml_node_t* node) {
  const char* name = mxmlGetElement(node);
  return name && name[0] != '?' && name[0] != '!';
}

// The quiet parse below the holder: its messages would come twice or
// speak of the holder. The library's own printing comes back afterwards
// (the daemon sets no handler of its own).
void ignore_library_message(const char*) {}

// Text to parse, perhaps more than once: a string, or a stream that can
// seek back to where the text starts.
struct TextSource {
  const char* string = nullptr;
  FILE* stream = nullptr;
  off_t start = 0;
};

// The library's result for the text below `top` (none for no top node).
mxml_node_t* parse_source(const TextSource& source, mxml_node_t* top) {
  if (source.string) return mxmlLoadString(top, source.string, MXML_OPAQUE_CALLBACK);
  if (fseeko(source.stream, source.start, SEEK_SET) != 0) return nullptr;
  return mxmlLoadFile(top, source.stream, MXML_OPAQUE_CALLBACK);
}

// What the holder kept shows that the usual parse would leak.
bool usual_parse_would_leak(mxml_node_t* holder, bool accepted) {
  mxml_node_t* first = mxmlGetFirstChild(holder);
  if (!accepted) return first != nullptr;
  return is_plain_element(first) && mxmlGetType(mxmlGetNextSibling(first)) == MXML_OPAQUE;
}

XmlTree parse_text(const TextSource& source, std::string_view opening) {
  if (opens_with_declaration(opening)) {
    const bool closes = source.string ? closes_a_declaration(source.string)
                                      : closes_a_declaration(source.stream, source.start);
    if (closes) return nullptr;
    return XmlTree(parse_source(source, nullptr));
  }

  XmlTree holder(mxmlNewElement(MXML_NO_PARENT, kHolderName));
  if (!holder) return nullptr;
  mxmlSetErrorCallback(ignore_library_message);
  const bool accepted = parse_source(source, holder.get()) != nullptr;
  mxmlSetErrorCallback(nullptr);

  mxml_node_t* root = mxmlGetFirstChild(holder.get());
  if (accepted && is_plain_element(root) && !mxmlGetNextSibling(root)) {
    mxmlRemove(root);
    return XmlTree(root);
  }
  if (!usual_parse_would_leak(holder.get(), accepted)) {
    holder.reset();
    return XmlTree(parse_source(source, nullptr));
  }
  if (!accepted) {
    holder.reset(mxmlNewElement(MXML_NO_PARENT, kHolderName));
    if (holder) parse_source(source, holder.get());
  }
  return nullptr;
}

XmlTree parse_stream(FILE* stream);

struct FreeDeleter {
  void operator()(char* bytes) const { std::free(bytes); }
};

// A stream that cannot seek (a pipe) is read into memory, so that it can
// be read again. None when memory runs out.
XmlTree parse_unseekable_stream(FILE* stream) {
  std::unique_ptr<char, FreeDeleter> bytes;
  size_t size = 0;
  size_t capacity = 0;
  for (;;) {
    if (size == capacity) {
      capacity = capacity ? capacity * 2 : 65536;
      char* grown = static_cast<char*>(std::realloc(bytes.get(), capacity));
      if (!grown) return nullptr;
      bytes.release();
      bytes.reset(grown);
    }
    const size_t got = std::fread(bytes.get() + size, 1, capacity - size, stream);
    size += got;
    if (got == 0) break;
  }
  FILE* copy = fmemopen(bytes.get(), size, "r");
  if (!copy) return nullptr;
  XmlTree tree = parse_stream(copy);
  std::fclose(copy);
  return tree;
}

// The stream is read from where it stands.
XmlTree parse_stream(FILE* stream) {
  const off_t start = ftello(stream);
  if (start < 0) return parse_unseekable_stream(stream);
  char opening[2];
  const size_t got = std::fread(opening, 1, sizeof opening, stream);
  return parse_text({.stream = stream, .start = start}, {opening, got});
}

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
  return parse_text({.string = text}, {text, strnlen(text, 2)});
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
      doc->tree = parse_stream(static_cast<FILE*>(const_cast<void*>(source)));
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
