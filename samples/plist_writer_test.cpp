/*
 * Checks the writer against literal expected text: base64 and its padding, line wrapping,
 * escaping, and one nested structure compared as a whole. bytes_of turns string literals into the
 * byte vectors that the base64 and data functions take.
 */
#include "samples/plist_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytes_of(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(PlistWriter, EncodesBase64WithPadding) {
  // Lengths 0 to 6 reach each remainder of a division by three. The last case splits into indexes
  // 62, 63, 62, 63, the two characters at the end of the alphabet.
  const std::pair<const char*, const char*> kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [plain, encoded] : kCases) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
  }
}

TEST(PlistWriter, WrapsBase64At76ColumnsBehindTheIndent) {
  // 57 bytes are 19 groups of three, and 19 * 4 = 76 fills one line with no empty line after it.
  const std::vector<uint8_t> exact(57, 0);  // 76 characters
  EXPECT_EQ(base64_encode_lines(exact, "\t"), "\t" + std::string(76, 'A') + "\n");
  // The 58th byte starts a new group, AA==, which moves to a second line with its own indent.
  const std::vector<uint8_t> over(58, 0);
  EXPECT_EQ(base64_encode_lines(over, "  "), "  " + std::string(76, 'A') + "\n" + "  AA==\n");
  EXPECT_EQ(base64_encode_lines({}, "\t"), "");
  EXPECT_EQ(base64_encode_lines(bytes_of("foobar"), "", 4), "Zm9v\nYmFy\n");
}

TEST(PlistWriter, EscapesMarkup) {
  EXPECT_EQ(xml_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
  EXPECT_EQ(xml_escape("plain"), "plain");
}

TEST(PlistWriter, WritesElementsOnIndentedLines) {
  PlistWriter w;
  emit_dict_open(w);
  emit_key(w, "a&b");
  emit_string(w, "x<y", {.id = "1"});
  emit_key(w, "n");
  // An attribute that is present but empty must still be written, unlike one that is absent.
  emit_integer(w, -5, {.idref = ""});
  emit_key(w, "list");
  emit_array_open(w);
  emit_bool(w, true);
  emit_data(w, bytes_of("foo"));
  emit_element(w, "integer", "0x10");
  emit_raw(w, "<!-- note -->");
  emit_array_close(w);
  emit_dict_close(w);
  EXPECT_EQ(w.text,
            "<dict>\n"
            "\t<key>a&amp;b</key>\n"
            "\t<string ID=\"1\">x&lt;y</string>\n"
            "\t<key>n</key>\n"
            "\t<integer IDREF=\"\">-5</integer>\n"
            "\t<key>list</key>\n"
            "\t<array>\n"
            "\t\t<true/>\n"
            "\t\t<data>\n"
            "\t\tZm9v\n"
            "\t\t</data>\n"
            "\t\t<integer>0x10</integer>\n"
            "\t\t<!-- note -->\n"
            "\t</array>\n"
            "</dict>\n");
  // Two opens and two closes bring the depth back to where it began.
  EXPECT_EQ(w.depth, 0);
}

TEST(PlistWriter, WrapsADocument) {
  const std::string text = plist_document_text([](PlistWriter& w) { emit_bool(w, false); });
  // Searching backwards from position 0 can match only at the very start of the text.
  EXPECT_EQ(text.rfind("<?xml ", 0), 0u);
  EXPECT_NE(text.find("<!DOCTYPE plist "), std::string::npos);
  // The root value sits at the line start, which shows that it is written at depth 0.
  EXPECT_NE(text.find("<plist version=\"1.0\">\n<false/>\n</plist>\n"), std::string::npos);
}

}  // namespace
