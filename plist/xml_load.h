// xml_load.h - the XML library's parse of a property-list text, and what
// it takes to call the library safely.
//
// The text is parsed with no top node and opaque text, so that the verdict
// on a text and the message the library prints ("mxml: ...") are its own,
// word for word. Two faults of the library (Mini-XML 3.3) are met here,
// apart from the document's own reading:
// - From the bytes FE FF or FF FE where a character starts (a byte-order
//   mark) it reads a string as UTF-16, and then reads on past the string's
//   terminating NUL by up to two bytes, which the string's owner need not
//   have: such a string is parsed from a copy with room after its end.
// - Refusing some texts it leaks nodes it has made of them and not yet
//   linked into a tree: the root element when its start tag breaks after
//   the name, text after the closed root element when another node
//   follows, and what follows a declaration that a close tag names
//   ("<?>p</?>p</k"). What leaks is copies of runs of the refused text, once
//   per refused file at start-up. It is left to the library: parsing below
//   a holder element of ours would keep it, but would change what the
//   library decides and says (see fuzz/README.md, "Limits of the XML
//   library").
#pragma once

#include <mxml.h>

#include <cstdio>
#include <memory>

struct XmlTreeDeleter {
  void operator()(mxml_node_t* node) const { mxmlDelete(node); }
};
using XmlTree = std::unique_ptr<mxml_node_t, XmlTreeDeleter>;

// The library's tree of the text in `stream`, read from its position (the
// stream stays open), or none after the library's message.
XmlTree xml_load_file(FILE* stream);

// The same for a NUL-terminated string, which is not kept. None also when
// memory for a copy runs out.
XmlTree xml_load_string(const char* text);
