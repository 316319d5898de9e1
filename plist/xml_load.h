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
