// xml_load.h - the XML library's parse of a property-list text, called
// safely.
//
// Parsed with no top node and opaque text: the verdict on a text and the
// library's message ("mxml: ...") are the library's own, word for word.
// A string holding a byte-order mark (FE FF or FF FE) makes the library
// read up to two bytes past its NUL, so such a string is parsed from a
// copy with room after its end. Some refused texts leak nodes inside the
// library; that is left as it is. Both are described in fuzz/README.md,
// "Limits of the XML library".
//
// Where the library cannot get memory for a copy while it parses, it may
// go on without it and still give a tree: silently for the name of an
// element that closes itself (a comment, a declaration, an empty element)
// and for a text, after its message for an attribute. Such a tree reads as
// another document (a value without its text reads as none), so a load
// tells it apart (XmlLoad::memory_lost, xml_node_lost_memory). Where the
// copy of a name is missing for an element that has a close tag, or the
// memory for its own state at its first use, the library itself crashes;
// nothing can be done about that here.
#pragma once

#include <mxml.h>

#include <cstdio>
#include <memory>

struct XmlTreeDeleter {
  void operator()(mxml_node_t* node) const { mxmlDelete(node); }
};
using XmlTree = std::unique_ptr<mxml_node_t, XmlTreeDeleter>;

// What a load gives.
struct XmlLoad {
  XmlTree tree;  // none when the library refused the text
  // The library said that it could not get memory ("mxml: Unable to ..."):
  // it then either refused the text or went on without what it could not
  // copy (an attribute), and a tree is not the text's.
  bool memory_lost = false;
};

// The library's tree of the text in `stream`, read from its position (the
// stream stays open), or none after the library's message.
//
// The library's messages go to standard error while a load runs, as its
// own "mxml: " and the text, whatever message callback was set before
// (the load sees them through a callback of its own, and leaves the
// library's default behind).
XmlLoad xml_load_file(FILE* stream);

// The same for a NUL-terminated string, which is not kept. None also when
// memory for a copy runs out.
XmlLoad xml_load_string(const char* text);

// True for a node of a loaded tree that the library made without the copy
// of its name (an element) or of its text (a text node): only a failed
// allocation leaves one, since the library makes no element without a name
// and no text node for an empty text.
bool xml_node_lost_memory(mxml_node_t* node);
