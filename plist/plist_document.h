// plist_document.h - XML property lists read through the Mini-XML tree:
// ID/IDREF sharing resolved at load, then read-only typed access.
//
// Nodes handed out are Mini-XML nodes borrowed from their document and valid
// until plist_free. Every accessor takes a null node and answers none (null,
// PlistType::NONE, or all ones for integers), so lookups chain:
//
//   mxml_node_t* images = plist_dict_get(
//       plist_dict_get(plist_root(doc.get()), personality, PlistType::DICT),
//       "Constructed Firmware", PlistType::ARRAY);
//
// Nothing here prints but plist_load, when memory runs out as it reads a
// text ("Could not allocate memory."); the XML library prints its own parse
// errors ("mxml: ..."). The shapes of the library's tree that the accessors
// rely on are listed in plist_document.cpp.
#pragma once

#include <mxml.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// Source modes of plist_load.
constexpr int32_t PLIST_SOURCE_FILE = 1;    // an open FILE*, read from its position
constexpr int32_t PLIST_SOURCE_STRING = 2;  // a NUL-terminated string

// The type of a node, decided by its element name alone (exact case).
enum class PlistType : int32_t {
  NONE = 0,     // any other name, a text node, or no node
  ARRAY = 1,    // "array"
  DICT = 2,     // "dict"
  STRING = 3,   // "string"
  INTEGER = 4,  // "integer"
  BOOL = 5,     // "true" or "false"
  DATA = 6,     // "data"
};

// A loaded property list: the XML tree and its table of IDs. Opaque.
struct PlistDocument;

// Releases the ID table, then the tree, then the document. Null is ignored.
void plist_free(PlistDocument* doc);

struct PlistFree {
  void operator()(PlistDocument* doc) const { plist_free(doc); }
};
using PlistHandle = std::unique_ptr<PlistDocument, PlistFree>;

// Parses a property list from `source`: a FILE* for PLIST_SOURCE_FILE (read
// from its current position; left open, the caller closes it), or a
// NUL-terminated string for PLIST_SOURCE_STRING (not kept). The text must
// start with its first tag.
//
// While loading, every element with an "ID" attribute is registered (the
// first in document order keeps a repeated ID), and then every element
// with an "IDREF" naming a registered ID is linked to that element; so a
// reference may come before its target. References to nothing and repeated
// IDs are silent.
//
// None when the mode is neither source mode, memory runs out, or the XML
// library rejects the text, parsed with no top node: it prints its own
// message, and nothing is added to it. When memory runs out in the
// library (where it would otherwise go on without a name, a text or an
// attribute that it could not copy) or for an ID's entry, none after
// "Could not allocate memory." on standard error. The library's messages
// are printed on standard error whatever message callback was set
// (xml_load.h).
PlistHandle plist_load(int32_t mode, const void* source);

// The root value: the first node in document order whose type is not NONE
// (so any XML declaration, document type and outer <plist> element are
// passed over). None for a null document or when there is no such node.
mxml_node_t* plist_root(const PlistDocument* doc);

PlistType plist_type(mxml_node_t* node);

// The value of the entry `name` in `dict` (byte-for-byte key match), or
// none. `wanted` NONE accepts a value of any type, even an element of no
// known type; otherwise the value must have that type. The rules follow
// the format as real files use it:
// - Entries are scanned in order and the first key equal to `name` decides:
//   when its value has the wrong type the answer is none, even if a later
//   entry of the same name would fit.
// - A key's value is the next element that is not a key, whatever it is (a
//   comment included). Of two adjacent keys, the first takes the element
//   after the second, and the second can never be found.
// - An element other than a key where a key is expected ends the scan.
// - A key without text (empty, or starting with a comment) has the empty
//   name.
mxml_node_t* plist_dict_get(mxml_node_t* dict, const char* name,
                            PlistType wanted = PlistType::NONE);

// The first element child of an ARRAY node, whatever its name, or none.
mxml_node_t* plist_array_first(mxml_node_t* array);

// The next sibling element not named "key", or none. Iterates an array.
mxml_node_t* plist_next(mxml_node_t* node);

// Leaf values. The node's own element name must match (STRING, INTEGER,
// DATA). The text is that of the element the node's IDREF links to, when
// it has such a link (followed one step only), else the node's own text.

// The text, borrowed from the tree (valid until plist_free), or none.
const char* plist_string(mxml_node_t* node);

// strtoull(text, nullptr, 0): leading blanks and a sign are allowed, "0x"
// means hexadecimal and a leading 0 octal, conversion stops at the first
// unfit character (no digits give 0), and overflow gives all ones. All
// ones too when there is no value, so "-1" cannot be told from none.
uint64_t plist_integer(mxml_node_t* node);

// The base64 text decoded into a new buffer that the caller owns, followed
// by one zero byte so that decoded text can be parsed as a string; it
// outlives the document. The decoded length goes to `out_length` when
// given. None when there is no text (an empty element), the base64 is
// malformed (see base64.h) or memory runs out; `out_length` is then left
// alone. Text without base64 characters (only whitespace) gives a
// zero-length buffer.
std::unique_ptr<uint8_t[]> plist_data(mxml_node_t* node, size_t* out_length = nullptr);
