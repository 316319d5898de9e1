// plist_writer.h - writes XML property lists for tests, sample files and
// benchmarks, in the shape real firmware files have: an XML declaration,
// the document type, a <plist> wrapper, one element per line indented with
// tabs, and data values as base64 in lines of 76 characters that carry the
// element's indentation:
//
//   <dict>
//   	<key>Image</key>
//   	<data>
//   	AAECAwQF...
//   	</data>
//   </dict>
//
// Nothing here checks that the result is a sensible property list: tests
// build broken ones on purpose (emit_raw, emit_element).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Line width of base64 text in data values.
constexpr size_t kBase64LineWidth = 76;

// Standard base64 (RFC 4648 alphabet, "=" padding) of `bytes`, on one line.
std::string base64_encode(std::span<const uint8_t> bytes);

// The same, broken into lines of `width` characters (the last may be
// shorter), each line starting with `indent` and ending with "\n". No
// bytes give no lines.
std::string base64_encode_lines(std::span<const uint8_t> bytes, std::string_view indent,
                                size_t width = kBase64LineWidth);

// `text` with &, <, >, " and ' replaced by their entities.
std::string xml_escape(std::string_view text);

// The sharing attributes of one element. Left out when empty (nullopt); an
// empty string is written as an empty attribute value.
struct PlistAttrs {
  std::optional<std::string_view> id = std::nullopt;     // ID="..."
  std::optional<std::string_view> idref = std::nullopt;  // IDREF="..."
};

// A document being written. `text` may be read (or added to) at any time.
struct PlistWriter {
  std::string text;
  int depth = 0;  // indentation, in tabs, of the next element
};

// <?xml ...?>, <!DOCTYPE ...> and <plist version="1.0">; the root value
// goes next, at depth 0. emit_document_close writes </plist>.
void emit_document_open(PlistWriter& w);
void emit_document_close(PlistWriter& w);

void emit_dict_open(PlistWriter& w, const PlistAttrs& attrs = {});
void emit_dict_close(PlistWriter& w);
void emit_array_open(PlistWriter& w, const PlistAttrs& attrs = {});
void emit_array_close(PlistWriter& w);

// <key>name</key>, escaped.
void emit_key(PlistWriter& w, std::string_view name);
// <string>value</string>, escaped; an empty value gives <string></string>.
void emit_string(PlistWriter& w, std::string_view value, const PlistAttrs& attrs = {});
// <integer>value</integer> in decimal.
void emit_integer(PlistWriter& w, int64_t value, const PlistAttrs& attrs = {});
// <true/> or <false/>.
void emit_bool(PlistWriter& w, bool value);
// <data>, the base64 lines at the element's indentation, </data>.
void emit_data(PlistWriter& w, std::span<const uint8_t> bytes, const PlistAttrs& attrs = {});

// Any leaf element with `text` as it stands (not escaped), on one line:
// <name attrs>text</name>. Gives such things as <integer>0x10</integer>.
void emit_element(PlistWriter& w, std::string_view name, std::string_view text,
                  const PlistAttrs& attrs = {});
// `text` as it stands, on a line of its own at the current indentation
// (a comment, a broken fragment).
void emit_raw(PlistWriter& w, std::string_view text);

// A whole document around one value: emit_document_open, `body`, close.
template <typename Body>
std::string plist_document_text(Body&& body) {
  PlistWriter w;
  emit_document_open(w);
  body(w);
  emit_document_close(w);
  return std::move(w.text);
}
