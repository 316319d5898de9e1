/*
 * Builds XML property list text by appending to one string, PlistWriter::text, with
 * PlistWriter::depth as the only other state. Containers print their opening tag at the current
 * depth and then raise it; closing lowers it first, so both tags line up and the calls must nest.
 * Keys, strings and integers go through emit_element, which copies its text unescaped, so the key
 * and string emitters escape before calling it. Data values take their own path through the base64
 * functions, and booleans go out through emit_raw.
 */
#include "samples/plist_writer.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Needs a depth of zero or more: the cast would turn -1 into a huge count.
void indent(PlistWriter& w) { w.text.append(static_cast<size_t>(w.depth), '\t'); }

void append_attrs(PlistWriter& w, const PlistAttrs& attrs) {
  if (attrs.id) {
    w.text += " ID=\"";
    w.text += xml_escape(*attrs.id);
    w.text += '"';
  }
  if (attrs.idref) {
    w.text += " IDREF=\"";
    w.text += xml_escape(*attrs.idref);
    w.text += '"';
  }
}

void open_tag(PlistWriter& w, std::string_view name, const PlistAttrs& attrs) {
  w.text += '<';
  w.text += name;
  append_attrs(w, attrs);
  w.text += '>';
}

void close_tag(PlistWriter& w, std::string_view name) {
  w.text += "</";
  w.text += name;
  w.text += '>';
}

void open_container(PlistWriter& w, std::string_view name, const PlistAttrs& attrs) {
  indent(w);
  open_tag(w, name, attrs);
  w.text += '\n';
  ++w.depth;
}

void close_container(PlistWriter& w, std::string_view name) {
  --w.depth;
  indent(w);
  close_tag(w, name);
  w.text += '\n';
}

// Appends the base64 of `bytes` on one line (no line end).
void append_base64(std::string& out, std::span<const uint8_t> bytes) {
  size_t i = 0;
  // i never exceeds the size, so this unsigned difference cannot wrap.
  for (; bytes.size() - i >= 3; i += 3) {
    // Three bytes make a 24-bit group, cut into four 6-bit indexes: "foo" is 0x666F6F, which gives
    // 25, 38, 61, 47 and so "Zm9v".
    const uint32_t group = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += kAlphabet[group >> 18];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += kAlphabet[group & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // The one or two bytes left sit at the top of the group with zero bits below. "f" gives
  // 0x660000, indexes 25 and 32, so "Zg" and two "="; a second byte fills the third character and
  // leaves one "=".
  const uint32_t group = uint32_t{bytes[i]} << 16 | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
  out += kAlphabet[group >> 18];
  out += kAlphabet[group >> 12 & 63];
  out += rest == 2 ? kAlphabet[group >> 6 & 63] : '=';
  out += '=';
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Exact size, four characters per started group of three: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  append_base64(out, bytes);
  return out;
}

std::string base64_encode_lines(std::span<const uint8_t> bytes, std::string_view indent_text,
                                size_t width) {
  const std::string flat = base64_encode(bytes);
  // Width 0 means a single line. With no input the width stays 0, so the empty check has to come
  // before the division.
  if (width == 0) width = flat.size();
  std::string out;
  if (flat.empty()) return out;
  // Rounds up: 80 characters at width 76 give 155 / 76 = 2 lines.
  const size_t lines = (flat.size() + width - 1) / width;
  out.reserve(flat.size() + lines * (indent_text.size() + 1));
  for (size_t at = 0; at < flat.size(); at += width) {
    out += indent_text;
    // append stops at the end of flat, which is what makes the last line shorter.
    out.append(flat, at, width);
    out += '\n';
  }
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input, so the & of an entity just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void emit_document_open(PlistWriter& w) {
  w.text +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist SYSTEM \"PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  // The <plist> wrapper does not count as a level.
  w.depth = 0;
}

void emit_document_close(PlistWriter& w) { w.text += "</plist>\n"; }

void emit_dict_open(PlistWriter& w, const PlistAttrs& attrs) { open_container(w, "dict", attrs); }
void emit_dict_close(PlistWriter& w) { close_container(w, "dict"); }
void emit_array_open(PlistWriter& w, const PlistAttrs& attrs) { open_container(w, "array", attrs); }
void emit_array_close(PlistWriter& w) { close_container(w, "array"); }

void emit_key(PlistWriter& w, std::string_view name) { emit_element(w, "key", xml_escape(name)); }

void emit_string(PlistWriter& w, std::string_view value, const PlistAttrs& attrs) {
  emit_element(w, "string", xml_escape(value), attrs);
}

void emit_integer(PlistWriter& w, int64_t value, const PlistAttrs& attrs) {
  emit_element(w, "integer", std::to_string(value), attrs);
}

// emit_element would write an opening and a closing tag, not the self-closing form.
void emit_bool(PlistWriter& w, bool value) { emit_raw(w, value ? "<true/>" : "<false/>"); }

void emit_data(PlistWriter& w, std::span<const uint8_t> bytes, const PlistAttrs& attrs) {
  indent(w);
  open_tag(w, "data", attrs);
  w.text += '\n';
  // depth is not raised for the content, so the base64 lines get the same tabs as the two tags.
  const std::string indent_text(static_cast<size_t>(w.depth), '\t');
  w.text += base64_encode_lines(bytes, indent_text);
  indent(w);
  close_tag(w, "data");
  w.text += '\n';
}

void emit_element(PlistWriter& w, std::string_view name, std::string_view text,
                  const PlistAttrs& attrs) {
  indent(w);
  open_tag(w, name, attrs);
  w.text += text;
  close_tag(w, name);
  w.text += '\n';
}

void emit_raw(PlistWriter& w, std::string_view text) {
  indent(w);
  w.text += text;
  w.text += '\n';
}
