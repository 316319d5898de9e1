#include "plist/plist_document.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/test_allocation_failure.h"
#include "testing/heap_use.h"
#include "testing/hex.h"
#include "samples/plist_writer.h"

namespace {

// Loads `text` from an exact-size copy (NUL included), so that a read past
// its end is caught by the sanitizers.
PlistHandle load(std::string_view text) {
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  return plist_load(PLIST_SOURCE_STRING, copy.data());
}

// Loads `text` through a stream, from the stream's start.
PlistHandle load_stream(std::string_view text) {
  FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  if (!file) return nullptr;
  EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
  std::rewind(file);
  PlistHandle doc = plist_load(PLIST_SOURCE_FILE, file);
  std::fclose(file);
  return doc;
}

// "name" or "name=text" for an element, "text=..." for a text node,
// "null" for none.
std::string describe(mxml_node_t* node) {
  if (!node) return "null";
  const char* name = mxmlGetElement(node);
  const char* text = mxmlGetOpaque(node);
  std::string out = name ? name : "text";
  if (text) out += std::string("=") + text;
  return out;
}

// Every message in `messages` comes from the XML library. (A message may
// quote a line break, as in "(saw '\n')", and so run over two lines.)
void expect_only_library_messages(const std::string& messages) {
  std::istringstream lines(messages);
  std::string previous;
  for (std::string line; std::getline(lines, line); previous = line) {
    if (!previous.empty() && previous.back() == '\'') continue;
    EXPECT_EQ(line.rfind("mxml: ", 0), 0u) << "message: " << line;
  }
}

// The root dict of a document built from `body` (a dict's content).
struct DictFixture {
  PlistHandle doc;
  mxml_node_t* dict = nullptr;
};
DictFixture dict_of(const std::string& body) {
  DictFixture f;
  f.doc = load("<dict>" + body + "</dict>");
  f.dict = plist_root(f.doc.get());
  EXPECT_EQ(plist_type(f.dict), PlistType::DICT) << body;
  return f;
}

// ---- Loading

TEST(PlistLoad, ReadsAStringAndAStreamFromItsPosition) {
  const std::string text =
      "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n"
      "<dict>\n\t<key>a</key>\n\t<string>one</string>\n</dict>\n</plist>\n";
  PlistHandle from_string = load(text);
  ASSERT_TRUE(from_string);
  EXPECT_STREQ(plist_string(plist_dict_get(plist_root(from_string.get()), "a")), "one");

  // The stream is read from where it stands and left open for the caller.
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string prefix = "not part of it";
  std::fputs((prefix + text).c_str(), file);
  std::fseek(file, static_cast<long>(prefix.size()), SEEK_SET);
  PlistHandle from_stream = plist_load(PLIST_SOURCE_FILE, file);
  ASSERT_TRUE(from_stream);
  EXPECT_STREQ(plist_string(plist_dict_get(plist_root(from_stream.get()), "a")), "one");
  EXPECT_EQ(std::fseek(file, 0, SEEK_SET), 0);
  EXPECT_EQ(std::fgetc(file), 'n');
  std::fclose(file);
}

// The XML library is not built with the sanitizers, so its reads past the
// end of a string go unseen unless they fault: the string is placed right
// before a page that cannot be read.
struct GuardedString {
  explicit GuardedString(std::string_view text) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size = (text.size() + 1 + page - 1) / page * page + page;
    area = static_cast<char*>(
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(area, MAP_FAILED);
    EXPECT_EQ(mprotect(area + size - page, page, PROT_NONE), 0);
    string = area + size - page - text.size() - 1;
    std::memcpy(string, text.data(), text.size());
    string[text.size()] = '\0';
  }
  ~GuardedString() { munmap(area, size); }
  GuardedString(const GuardedString&) = delete;
  GuardedString& operator=(const GuardedString&) = delete;
  char* area = nullptr;
  size_t size = 0;
  char* string = nullptr;
};

// From the bytes FE FF or FF FE where a character starts, the library
// reads a string as UTF-16, and then past its terminating NUL. Found by
// plist_verdict_fuzz (a SEGV in mxmlLoadString).
TEST(PlistLoad, StopsAtTheEndOfAStringWithAByteOrderMarkInIt) {
  const char* const kTexts[] = {
      "\xff\xfe<",
      "<a>\xff\xfe</a>",              // little-endian from here
      "<a>\xfe\xffx",                 // big-endian, an odd byte left
      "<d\xff\xfe",                   // in an element name
      "<a>\xf7\x80\x80\x80\xff\xfe",  // after a 4-byte character
      "<a>\xff\xfe<\0/\0a\0>\0",      // (the string ends at the first NUL)
  };
  for (const char* text : kTexts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const GuardedString guarded(text);
    testing::internal::CaptureStderr();
    plist_load(PLIST_SOURCE_STRING, guarded.string);
    expect_only_library_messages(testing::internal::GetCapturedStderr());
  }
  // The bytes inside a character are no mark; the text still loads.
  const GuardedString inside("<string>\xc3\xff\xfe</string>");
  EXPECT_TRUE(plist_load(PLIST_SOURCE_STRING, inside.string));
}

TEST(PlistLoad, DoesNotKeepTheString) {
  std::vector<char> text = {'<', 's', 't', 'r', 'i', 'n', 'g', '>', 'v', '<',
                            '/', 's', 't', 'r', 'i', 'n', 'g', '>', '\0'};
  PlistHandle doc = plist_load(PLIST_SOURCE_STRING, text.data());
  text.assign(text.size(), 'x');
  text.clear();
  text.shrink_to_fit();
  EXPECT_STREQ(plist_string(plist_root(doc.get())), "v");
}

TEST(PlistLoad, RefusesOtherModesSilently) {
  for (int32_t mode : {0, 3, -1, 0x101}) {
    SCOPED_TRACE(mode);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(plist_load(mode, "<dict/>"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_FALSE(plist_load(PLIST_SOURCE_STRING, nullptr));
  EXPECT_FALSE(plist_load(PLIST_SOURCE_FILE, nullptr));
}

// The library's verdict stands, with its own message and none of ours.
TEST(PlistLoad, RefusesWhatTheLibraryRejects) {
  const char* const kTexts[] = {
      "",
      " <dict/>",  // text must start with its first tag
      "\n<dict/>",
      "dict",
      "<dict></array>",          // mismatched close tag
      "<dict/><array/>",         // a second root
      "<!-- note --><dict/>",    // a comment is a root, then the dict a second one
      "<dict><array><string>x",  // unclosed below the root
      "<dict>&bogus;</dict>",
  };
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load(text));
    EXPECT_FALSE(load_stream(text));
    expect_only_library_messages(testing::internal::GetCapturedStderr());
  }
}

// Loads `text` through a pipe, which cannot seek.
PlistHandle load_pipe(std::string_view text) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  // Small texts only: the pipe must hold the whole text.
  EXPECT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(ends[1]);
  FILE* file = fdopen(ends[0], "r");
  EXPECT_NE(file, nullptr);
  PlistHandle doc = plist_load(PLIST_SOURCE_FILE, file);
  std::fclose(file);
  return doc;
}

// What the XML library itself makes of `text`, called with no top node
// (from a copy with room past its end for a string, see
// StopsAtTheEndOfAStringWithAByteOrderMarkInIt): its verdict and its
// messages.
struct LibraryVerdict {
  bool accepted = false;
  std::string messages;
  bool operator==(const LibraryVerdict&) const = default;
};
void PrintTo(const LibraryVerdict& v, std::ostream* out) {
  *out << (v.accepted ? "accepted" : "refused") << ", " << testing::PrintToString(v.messages);
}

LibraryVerdict library_verdict(std::string_view text, bool from_file) {
  testing::internal::CaptureStderr();
  mxml_node_t* tree;
  if (from_file) {
    FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    if (!file) return {};
    std::fwrite(text.data(), 1, text.size(), file);
    std::rewind(file);
    tree = mxmlLoadFile(nullptr, file, MXML_OPAQUE_CALLBACK);
    std::fclose(file);
  } else {
    const std::string padded = std::string(text.substr(0, text.find('\0'))) + std::string(4, '\0');
    tree = mxmlLoadString(nullptr, padded.c_str(), MXML_OPAQUE_CALLBACK);
  }
  mxmlDelete(tree);
  return {tree != nullptr, testing::internal::GetCapturedStderr()};
}

LibraryVerdict plist_verdict(std::string_view text, bool from_file) {
  testing::internal::CaptureStderr();
  const bool accepted = static_cast<bool>(from_file ? load_stream(text) : load(text));
  return {accepted, testing::internal::GetCapturedStderr()};
}

// Every refused or damaged text gets the library's own verdict and message,
// word for word, from a string and from a file. Refusing some of these the
// library leaks what it made of the text (a broken start tag of the root,
// text after the root followed by another node, what follows a declaration
// that a close tag names); the leak check passes over the library's
// allocations, and FreesEveryAcceptedTree shows that a loaded tree is freed
// whole.
TEST(PlistLoad, GivesTheLibrarysVerdictAndMessageWordForWord) {
  const std::pair<std::string_view, const char*> kTexts[] = {
      {"<dict/>\n<dict/>", "mxml: <dict> cannot be a second root node after <dict> on line 2.\n"},
      {std::string_view("<dict/>\0", 8),
       "mxml: Bad control character 0x00 not allowed by XML standard.\n"},
      {" <dict>", "mxml: XML does not start with '<' (saw ' ').\n"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?><dict>",
       "mxml: Missing close tag </dict> under parent <?xml version=\"1.0\"?> on line 1.\n"},
      {"<dict/>\n</dict>", "mxml: Mismatched close tag </dict> under parent <(null)> on line 2.\n"},
      // A broken start tag of the root element.
      {"<\r<", nullptr},
      {"<dict a=\"1\" a=\"2\"/>", nullptr},
      {"<dict a/>", nullptr},
      {"<dict a=\"1", nullptr},
      {"<dict ", nullptr},
      {"<dict a=\"&bogus;\"><key>k</key>", nullptr},
      {"<dict\ta=1 b>", nullptr},
      {"\xEF\xBB\xBF<dict a/>", nullptr},
      // Text after the root element, then another node.
      {"<></\xff><", nullptr},
      {"<dict></dict>\n<array/>", nullptr},
      {"<dict ID=\"r\"></dict> <!-- end -->", nullptr},
      {"<dict></dict>x</dict>", nullptr},
      {"<dict></dict>\n<", nullptr},
      {"<dict/><array/>", nullptr},
      {"<dict>\n</dict>\n<array/>", nullptr},
      // A declaration that a close tag names: some are taken, some refused.
      {"<?>p</?>p</k", nullptr},
      {"<!DOCTYPE>x</!DOCTYPE>y<b", nullptr},
      {"<?>p</?>p", nullptr},
      {"<!DOCTYPE>x</!DOCTYPE>y", nullptr},
      {"\xEF\xBB\xBF<!>(</!", nullptr},
      {"<?xml version=\"1.0\"?><plist/></?xml>", nullptr},
  };
  for (const auto& [text, message] : kTexts) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    for (bool from_file : {false, true}) {
      SCOPED_TRACE(from_file ? "file" : "string");
      const LibraryVerdict library = library_verdict(text, from_file);
      if (message && !(from_file == false && text.find('\0') != std::string_view::npos)) {
        EXPECT_EQ(library.messages, message);
      }
      EXPECT_EQ(plist_verdict(text, from_file), library);
    }
  }
}

// The library's allocations are left out of the leak check (the leak of a
// refused text is the library's own, see above), so a tree that plist_free
// did not release whole would go unreported there: loading and freeing a
// document again and again must not grow the heap.
TEST(PlistLoad, FreesEveryAcceptedTree) {
  const std::string text =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist>\n<plist version=\"1.0\"><dict>\n"
      "<key>a</key><string ID=\"s\">one</string><!-- note -->\n"
      "<key>b</key><array><data>QUJD</data><integer IDREF=\"s\"/></array>\n"
      "</dict></plist>\n";
  auto load_and_free = [&](int times) {
    for (int i = 0; i < times; ++i) {
      EXPECT_TRUE(load(text));
      EXPECT_TRUE(load_stream(text));
    }
  };
  load_and_free(10);
  const size_t before = heap_bytes_in_use();
  load_and_free(1000);
  EXPECT_EQ(heap_bytes_in_use(), before);
}

TEST(PlistLoad, ReadsABareRootElementWithAttributesAndTrailingText) {
  const std::string text =
      "<dict ID=\"r\" note='x'>\n<key>a</key><string IDREF=\"s\"/>"
      "<key>b</key><string ID=\"s\">B</string></dict>\n\n";
  // The library takes a root element left open at the end of the text.
  const std::string open = "<dict><key>a</key><string>B</string>";
  const PlistHandle docs[] = {load(text), load_stream(text), load_pipe(text),
                              load(open), load_stream(open), load_pipe(open)};
  for (const PlistHandle& doc : docs) {
    ASSERT_TRUE(doc);
    mxml_node_t* root = plist_root(doc.get());
    EXPECT_EQ(mxmlGetParent(root), nullptr);
    EXPECT_EQ(mxmlGetNextSibling(root), nullptr);
    EXPECT_STREQ(plist_string(plist_dict_get(root, "a")), "B");
  }
}

TEST(PlistLoad, FailsCleanlyWhenMemoryRunsOut) {
  for (int64_t failing : {0, 1}) {  // the document, then its ID table
    SCOPED_TRACE(failing);
    AllocationFailure failure(failing);
    EXPECT_FALSE(load("<dict/>"));
  }
}

// An ID whose entry cannot be made would leave the references to it with
// their own text, a document other than the text: the load fails with the
// message instead.
TEST(PlistLoad, FailsWhenAnIdFindsNoMemory) {
  const std::string text =
      "<array><string ID=\"a\">A</string><string ID=\"b\">B</string>"
      "<string IDREF=\"a\">own a</string><string IDREF=\"b\">own b</string></array>";
  // Allocations: document, ID table, then key copy and entry per ID.
  for (int64_t failing : {2, 3, 4, 5}) {
    SCOPED_TRACE(failing);
    AllocationFailure failure(failing);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load(text));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not allocate memory.\n");
    EXPECT_TRUE(failure.failed());
  }
  AllocationFailure past_them(6);
  PlistHandle doc = load(text);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(past_them.failed());
  mxml_node_t* ref_a = plist_next(plist_next(plist_array_first(plist_root(doc.get()))));
  EXPECT_EQ(std::string(plist_string(ref_a)) + " " + plist_string(plist_next(ref_a)), "A B");
}

// One allocation of the XML library fails, picked by its size: the copy of
// a text or a name is its length plus one, an element's second attribute
// grows its list of entries to 32 bytes, and the library's text buffer
// starts at 64. Where the library would go on without the copy (a value
// with no text reads as none, a comment or an empty element with no name
// is passed over, an element without its ID or IDREF goes unlinked) and
// where it gives up, the load fails with "Could not allocate memory."
// after what the library says, from a string and from a file alike.
TEST(PlistLoad, FailsWhereverTheLibraryRunsOutOfMemory) {
  if (!MallocFailure::available())
    GTEST_SKIP() << "the sanitizer's allocator comes before the test binary's";
  const std::string shared =
      "<dict><key>k</key><data note=\"a\" ID=\"shared image\">QUJD</data>"
      "<key>l</key><data note=\"b\" IDREF=\"shared image\"/></dict>";
  const std::string id_lost =
      "mxml: Unable to allocate memory for attribute 'ID' in element data.\n";
  const std::string idref_lost =
      "mxml: Unable to allocate memory for attribute 'IDREF' in element data.\n";
  struct Case {
    const char* name;
    std::string text;
    size_t size;  // of the allocation that fails
    int64_t nth;  // among those of that size
    std::string library_says;
  };
  const Case kCases[] = {
      {"a value's text", "<dict><key>Address</key><integer>0x10009000</integer></dict>", 11, 0, ""},
      {"a key's text", "<dict><key>Provider name</key><string>x</string></dict>", 14, 0, ""},
      {"a text with an entity", "<string>Tom &amp; Jerry</string>", 12, 0, ""},
      {"an empty element's name", "<array><true/><string>x</string></array>", 5, 0, ""},
      {"a comment's name", "<dict><key>a</key><!-- note --><string>x</string></dict>", 12, 0, ""},
      {"a CDATA section's name", "<dict><key>a</key><![CDATA[x]]></dict>", 10, 0, ""},
      {"the XML declaration's name", "<?xml version=\"1.0\"?><dict/>", 20, 0, ""},
      {"an ID's value", shared, 13, 0, id_lost},
      {"an ID's entry", shared, 32, 0, id_lost},
      {"an ID's name", shared, 3, 0, id_lost},
      {"an IDREF's value", shared, 13, 1, idref_lost},
      {"an IDREF's entry", shared, 32, 1, idref_lost},
      {"an IDREF's name", shared, 6, 0, idref_lost},
      {"the text buffer", "<dict/>", 64, 0, "mxml: Unable to allocate string buffer.\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (bool from_file : {false, true}) {
      SCOPED_TRACE(from_file ? "file" : "string");
      testing::internal::CaptureStderr();
      PlistHandle doc;
      bool failed = false;
      {
        MallocFailure failure(c.size, c.nth);
        doc = from_file ? load_stream(c.text) : load(c.text);
        failed = failure.failed();
      }
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                c.library_says + "Could not allocate memory.\n");
      EXPECT_TRUE(failed);
      EXPECT_FALSE(doc);
    }
  }
}

// ---- Root and types

TEST(PlistRoot, IsTheFirstTypedElementInDocumentOrder) {
  const std::pair<const char*, const char*> kCases[] = {
      {"<dict/>", "dict"},
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE plist SYSTEM \"p.dtd\">\n"
       "<plist version=\"1.0\">\n<dict/>\n</plist>\n",
       "dict"},
      {"<plist><unknown/><!-- c --><array/></plist>", "array"},
      {"<plist><outer><integer>1</integer></outer><dict/></plist>", "integer=1"},
      {"<plist><key>k</key><false/></plist>", "false"},
      {"<?xml version=\"1.0\"?><data>QUJD</data>", "data=QUJD"},
      {"<plist><unknown/><Dict/><!-- <dict/> --></plist>", "null"},
      {"<plist>text only</plist>", "null"},
      {"<?xml version=\"1.0\"?>", "null"},
  };
  for (const auto& [text, want] : kCases) {
    SCOPED_TRACE(text);
    PlistHandle doc = load(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(describe(plist_root(doc.get())), want);
  }
  EXPECT_EQ(plist_root(nullptr), nullptr);

  // Without declarations the first element is the top of the tree itself.
  PlistHandle doc = load("<dict><key>a</key><true/></dict>");
  mxml_node_t* root = plist_root(doc.get());
  EXPECT_EQ(describe(root), "dict");
  EXPECT_EQ(mxmlGetParent(root), nullptr);
}

TEST(PlistType, IsDecidedByTheExactElementName) {
  PlistHandle doc = load(
      "<list><array/><dict/><string/><integer/><true/><false/><data/>"
      "<Array/><DICT/><key/><plist/><bool/><real/><date/><!-- dict --><![CDATA[dict]]>"
      "<?dict?>text</list>");
  ASSERT_TRUE(doc);
  const PlistType kWant[] = {
      PlistType::ARRAY, PlistType::DICT, PlistType::STRING, PlistType::INTEGER, PlistType::BOOL,
      PlistType::BOOL,  PlistType::DATA, PlistType::NONE,   PlistType::NONE,    PlistType::NONE,
      PlistType::NONE,  PlistType::NONE, PlistType::NONE,   PlistType::NONE,    PlistType::NONE,
      PlistType::NONE,  PlistType::NONE, PlistType::NONE,  // the last is the text node
  };
  // The root is the first child of <list>.
  mxml_node_t* node = mxmlGetFirstChild(mxmlGetParent(plist_root(doc.get())));
  size_t i = 0;
  for (; node; node = mxmlGetNextSibling(node), ++i) {
    SCOPED_TRACE(describe(node));
    ASSERT_LT(i, std::size(kWant));
    EXPECT_EQ(plist_type(node), kWant[i]);
  }
  EXPECT_EQ(i, std::size(kWant));
  EXPECT_EQ(plist_type(nullptr), PlistType::NONE);
}

// ---- Dictionary lookup

TEST(PlistDictGet, FollowsTheEntryRulesOfRealFiles) {
  struct Case {
    const char* body;  // content of the root dict
    const char* name;
    PlistType wanted;
    const char* want;  // describe() of the result
  };
  using T = PlistType;
  const Case kCases[] = {
      // Plain entries, with and without a type filter.
      {"<key>a</key><string>1</string><key>b</key><integer>2</integer>", "b", T::NONE, "integer=2"},
      {"<key>a</key><string>1</string><key>b</key><integer>2</integer>", "b", T::INTEGER,
       "integer=2"},
      {"<key>a</key><string>1</string><key>b</key><integer>2</integer>", "b", T::STRING, "null"},
      {"<key>a</key><string>1</string>", "c", T::NONE, "null"},
      // A true or false is a BOOL, never an INTEGER.
      {"<key>b</key><true/>", "b", T::INTEGER, "null"},
      {"<key>b</key><integer>1</integer>", "b", T::BOOL, "null"},
      // Whitespace and indentation between entries change nothing.
      {"\n\t<key>a</key>\n\n\t\t<string>1</string>\n  \n\t<key>b</key> <true/>\n", "b", T::BOOL,
       "true"},
      // Empty dicts.
      {"", "a", T::NONE, "null"},
      {" \n\t ", "a", T::NONE, "null"},
      // Keys match byte for byte.
      {"<key> a </key><string>1</string>", "a", T::NONE, "null"},
      {"<key> a </key><string>1</string>", " a ", T::NONE, "string=1"},
      {"<key>A</key><string>1</string>", "a", T::NONE, "null"},
      {"<key>a&amp;b</key><string>1</string>", "a&b", T::NONE, "string=1"},
      {"<key>\xc3\xa9</key><string>1</string>", "\xc3\xa9", T::NONE, "string=1"},
      // Without a filter any element is a value, even one of no known type.
      {"<key>a</key><foo>x</foo>", "a", T::NONE, "foo=x"},
      {"<key>a</key><foo>x</foo>", "a", T::STRING, "null"},
      {"<key>a</key><foo>x</foo><key>b</key><string>2</string>", "b", T::NONE, "string=2"},
      // A comment after a key is the key's value.
      {"<key>a</key><!-- c --><string>1</string>", "a", T::NONE, "!-- c --"},
      {"<key>a</key><!-- c --><string>1</string>", "a", T::STRING, "null"},
      // A comment where a key is expected ends the lookup.
      {"<key>a</key><string>1</string><!-- c --><key>b</key><string>2</string>", "a", T::NONE,
       "string=1"},
      {"<key>a</key><string>1</string><!-- c --><key>b</key><string>2</string>", "b", T::NONE,
       "null"},
      // So does any other non-key element.
      {"<key>a</key><string>1</string><string>2</string><key>b</key><integer>3</integer>", "b",
       T::NONE, "null"},
      {"<string>0</string><key>a</key><string>1</string>", "a", T::NONE, "null"},
      // Two adjacent keys: the first takes the value after the second.
      {"<key>a</key><key>b</key><string>s</string><key>c</key><integer>1</integer>", "a", T::NONE,
       "string=s"},
      {"<key>a</key><key>b</key><string>s</string><key>c</key><integer>1</integer>", "b", T::NONE,
       "null"},
      {"<key>a</key><key>b</key><string>s</string><key>c</key><integer>1</integer>", "c", T::NONE,
       "integer=1"},
      // The first entry of a name decides, even with the wrong type.
      {"<key>a</key><string>1</string><key>a</key><integer>2</integer>", "a", T::INTEGER, "null"},
      {"<key>a</key><string>1</string><key>a</key><integer>2</integer>", "a", T::NONE, "string=1"},
      // A last key without a value.
      {"<key>a</key><string>1</string><key>b</key>", "b", T::NONE, "null"},
      {"<key>a</key><string>1</string><key>b</key>\n", "a", T::NONE, "string=1"},
      // A key without text has the empty name, and the scan goes on past it.
      {"<key></key><string>e</string><key>b</key><string>2</string>", "", T::NONE, "string=e"},
      {"<key/><string>e</string><key>b</key><string>2</string>", "b", T::NONE, "string=2"},
      {"<key><!-- c -->x</key><string>e</string><key>b</key><string>2</string>", "", T::NONE,
       "string=e"},
      {"<key><!-- c -->x</key><string>e</string><key>b</key><string>2</string>", "x", T::NONE,
       "null"},
      {"<key><!-- c -->x</key><string>e</string><key>b</key><string>2</string>", "b", T::NONE,
       "string=2"},
      {"<key>a</key><string>1</string>", "", T::NONE, "null"},
      // Nested containers are values; their keys are not the outer dict's.
      {"<key>d</key><dict><key>inner</key><string>1</string></dict><key>b</key><string>2</string>",
       "b", T::NONE, "string=2"},
      {"<key>d</key><dict><key>inner</key><string>1</string></dict>", "inner", T::NONE, "null"},
      {"<key>d</key><dict><key>inner</key><string>1</string></dict>", "d", T::DICT, "dict"},
      // An IDREF on a key changes nothing.
      {"<key IDREF=\"x\">a</key><string ID=\"x\">zz</string>", "a", T::NONE, "string=zz"},
      {"<key IDREF=\"x\">a</key><string ID=\"x\">zz</string>", "zz", T::NONE, "null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.body) + " / \"" + c.name + "\" / " +
                 std::to_string(static_cast<int>(c.wanted)));
    DictFixture f = dict_of(c.body);
    EXPECT_EQ(describe(plist_dict_get(f.dict, c.name, c.wanted)), c.want);
  }
}

TEST(PlistDictGet, AnswersNoneForWhatIsNotADict) {
  PlistHandle doc = load(
      "<array><array><key>a</key><string>1</string></array>"
      "<Dict><key>a</key><string>1</string></Dict></array>");
  mxml_node_t* array = plist_array_first(plist_root(doc.get()));
  EXPECT_EQ(plist_dict_get(array, "a"), nullptr);
  EXPECT_EQ(plist_dict_get(plist_next(array), "a"), nullptr);
  EXPECT_EQ(plist_dict_get(nullptr, "a"), nullptr);
  DictFixture f = dict_of("<key>a</key><string>1</string>");
  EXPECT_EQ(plist_dict_get(f.dict, nullptr), nullptr);
}

TEST(PlistDictGet, ChainsThroughMissingLevels) {
  DictFixture f = dict_of("<key>p</key><dict><key>q</key><integer>7</integer></dict>");
  EXPECT_EQ(plist_integer(plist_dict_get(plist_dict_get(f.dict, "p", PlistType::DICT), "q")), 7u);
  mxml_node_t* missing = plist_dict_get(plist_dict_get(f.dict, "x", PlistType::DICT), "q");
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(plist_integer(missing), UINT64_MAX);
  EXPECT_EQ(plist_string(missing), nullptr);
  EXPECT_EQ(plist_data(missing), nullptr);
  EXPECT_EQ(plist_array_first(missing), nullptr);
  EXPECT_EQ(plist_next(missing), nullptr);
  EXPECT_EQ(plist_type(missing), PlistType::NONE);
}

// ---- Arrays

TEST(PlistArray, IteratesElementItemsPassingOverKeysAfterTheFirst) {
  PlistHandle doc = load(
      "<array>\n\t<string>a</string>\n\t<key>k</key>\n\ttext\n\t<integer>1</integer>"
      "<!-- c -->\n\t<true/>\n\t<dict/>\n</array>");
  std::vector<std::string> items;
  for (mxml_node_t* item = plist_array_first(plist_root(doc.get())); item;
       item = plist_next(item)) {
    items.push_back(describe(item));
  }
  EXPECT_EQ(items, (std::vector<std::string>{"string=a", "integer=1", "!-- c --", "true", "dict"}));
}

TEST(PlistArray, FirstItemIsAnyElementEvenAKey) {
  const std::pair<const char*, const char*> kCases[] = {
      {"<array/>", "null"},
      {"<array>\n\t \n</array>", "null"},
      {"<array>\n\t<key>k</key>\n\t<string>1</string></array>", "key=k"},
      {"<array> <!-- c --> <string>1</string></array>", "!-- c --"},
      {"<array><unknown/></array>", "unknown"},
      {"<dict><key>k</key><string>1</string></dict>", "null"},
      {"<string>x</string>", "null"},
  };
  for (const auto& [text, want] : kCases) {
    SCOPED_TRACE(text);
    PlistHandle doc = load(text);
    EXPECT_EQ(describe(plist_array_first(plist_root(doc.get()))), want);
  }
  PlistHandle doc = load("<array><key>k</key><string>1</string></array>");
  EXPECT_EQ(describe(plist_next(plist_array_first(plist_root(doc.get())))), "string=1");
}

TEST(PlistArray, NextEndsAfterTheLastItem) {
  PlistHandle doc = load("<array><string>a</string>\n<key>k</key>\n</array>");
  mxml_node_t* first = plist_array_first(plist_root(doc.get()));
  EXPECT_EQ(describe(first), "string=a");
  EXPECT_EQ(plist_next(first), nullptr);
  EXPECT_EQ(plist_next(plist_root(doc.get())), nullptr);
}

// ---- Leaf values

// The value of the first item of <array>...</array>.
struct ItemFixture {
  PlistHandle doc;
  mxml_node_t* item = nullptr;
};
ItemFixture item_of(const std::string& element) {
  ItemFixture f;
  f.doc = load("<array>" + element + "</array>");
  EXPECT_TRUE(f.doc) << element;
  f.item = plist_array_first(plist_root(f.doc.get()));
  return f;
}

TEST(PlistString, IsTheElementsOwnFirstText) {
  const std::pair<const char*, const char*> kCases[] = {
      {"<string>abc</string>", "abc"},
      {"<string>  two words \n</string>", "  two words \n"},
      {"<string>a &lt; b &amp; &#x41;</string>", "a < b & A"},
      {"<string>x<!-- c -->y</string>", "x"},
      {"<string>\xe2\x82\xac</string>", "\xe2\x82\xac"},
      {"<string></string>", nullptr},
      {"<string/>", nullptr},
      {"<string><!-- c -->x</string>", nullptr},
      {"<String>abc</String>", nullptr},
      {"<integer>1</integer>", nullptr},
      {"<key>k</key>", nullptr},
  };
  for (const auto& [element, want] : kCases) {
    SCOPED_TRACE(element);
    ItemFixture f = item_of(element);
    const char* got = plist_string(f.item);
    if (want) {
      EXPECT_STREQ(got, want);
    } else {
      EXPECT_EQ(got, nullptr);
    }
  }
}

TEST(PlistInteger, ConvertsLikeStrtoullInBaseZero) {
  constexpr uint64_t kNone = UINT64_MAX;
  const std::pair<const char*, uint64_t> kCases[] = {
      {"16", 16},
      {"0x10", 16},
      {"0X1f", 31},
      {"010", 8},
      {"08", 0},  // octal stops at 8
      {"0", 0},
      {"0x", 0},
      {"12abc", 12},
      {"abc", 0},
      {"", kNone},  // empty element: no text
      {"  \n\t42\n", 42},
      {"+7", 7},
      {"-1", kNone},
      {"-2", kNone - 1},
      {"-0x10", 0 - uint64_t{16}},
      {"4294967296", uint64_t{1} << 32},
      {"0xFFFFFFFFFFFFFFFF", kNone},
      {"18446744073709551615", kNone},
      {"18446744073709551616", kNone},  // out of range
      {"99999999999999999999999999", kNone},
      {"1 2", 1},
  };
  for (const auto& [text, want] : kCases) {
    SCOPED_TRACE(text);
    ItemFixture f = item_of(std::string("<integer>") + text + "</integer>");
    EXPECT_EQ(plist_integer(f.item), want);
  }
  ItemFixture f = item_of("<string>5</string>");
  EXPECT_EQ(plist_integer(f.item), kNone);
}

TEST(PlistData, DecodesBase64Text) {
  struct Case {
    const char* element;
    const char* bytes;  // hex, or null for none
  };
  const Case kCases[] = {
      {"<data>QUJD</data>", "41 42 43"},
      {"<data>\n\t\tQU\n\t\tJD\n\t</data>", "41 42 43"},
      {"<data>QQ==</data>", "41"},
      {"<data> \n\t </data>", ""},  // whitespace only: zero length
      {"<data></data>", nullptr},   // no text at all
      {"<data/>", nullptr},
      {"<data>QQ</data>", nullptr},
      {"<data>QQ==QUJD</data>", nullptr},
      {"<string>QUJD</string>", nullptr},
      {"<Data>QUJD</Data>", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.element);
    ItemFixture f = item_of(c.element);
    size_t length = 999;
    std::unique_ptr<uint8_t[]> bytes = plist_data(f.item, &length);
    if (!c.bytes) {
      EXPECT_EQ(bytes, nullptr);
      EXPECT_EQ(length, 999u);
      continue;
    }
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(to_hex(bytes.get(), length), to_hex(from_hex(c.bytes)));
    EXPECT_EQ(bytes[length], 0);
    EXPECT_NE(plist_data(f.item), nullptr);  // the length is optional
  }
}

// The decoded buffer belongs to the caller: it outlives the document, and
// decoded text parses as a property list of its own.
TEST(PlistData, BufferOutlivesTheDocumentAndParsesAsText) {
  const std::string inner = "<dict><key>k</key><string>v</string></dict>";
  const std::string text = plist_document_text([&](PlistWriter& w) {
    emit_dict_open(w);
    emit_key(w, "Config");
    emit_data(w, std::vector<uint8_t>(inner.begin(), inner.end()));
    emit_dict_close(w);
  });
  PlistHandle doc = load(text);
  size_t length = 0;
  std::unique_ptr<uint8_t[]> blob =
      plist_data(plist_dict_get(plist_root(doc.get()), "Config", PlistType::DATA), &length);
  ASSERT_NE(blob, nullptr);
  doc.reset();
  EXPECT_EQ(length, inner.size());
  PlistHandle config = plist_load(PLIST_SOURCE_STRING, blob.get());
  ASSERT_TRUE(config);
  EXPECT_STREQ(plist_string(plist_dict_get(plist_root(config.get()), "k")), "v");
}

TEST(PlistData, RunningOutOfMemoryGivesNone) {
  ItemFixture f = item_of("<data>QUJD</data>");
  AllocationFailure failure(0);
  size_t length = 5;
  EXPECT_EQ(plist_data(f.item, &length), nullptr);
  EXPECT_EQ(length, 5u);
}

// ---- ID and IDREF

// The texts of the items of the root array, as plist_string, plist_integer
// or plist_data read them (by element type), joined with "|".
std::string item_values(const std::string& items) {
  PlistHandle doc = load("<array>" + items + "</array>");
  EXPECT_TRUE(doc) << items;
  std::string out;
  for (mxml_node_t* item = plist_array_first(plist_root(doc.get())); item;
       item = plist_next(item)) {
    if (!out.empty()) out += "|";
    switch (plist_type(item)) {
      case PlistType::INTEGER:
        out += std::to_string(plist_integer(item));
        break;
      case PlistType::DATA: {
        size_t length = 0;
        std::unique_ptr<uint8_t[]> bytes = plist_data(item, &length);
        out += bytes ? std::string(reinterpret_cast<char*>(bytes.get()), length) : "null";
        break;
      }
      default: {
        const char* text = plist_string(item);
        out += text ? text : "null";
      }
    }
  }
  return out;
}

TEST(PlistIds, ReferencesTakeTheTextOfTheirTarget) {
  const std::pair<const char*, const char*> kCases[] = {
      // Plain sharing, and a reference that comes before its target.
      {"<string ID=\"a\">A</string><string IDREF=\"a\"/>", "A|A"},
      {"<string IDREF=\"a\"/><string ID=\"a\">A</string>", "A|A"},
      // A repeated ID belongs to the first element in document order.
      {"<string ID=\"a\">1</string><string ID=\"a\">2</string><string IDREF=\"a\"/>", "1|2|1"},
      {"<string IDREF=\"a\"/><string ID=\"a\">1</string><string ID=\"a\">2</string>", "1|1|2"},
      // The empty ID is a name like any other.
      {"<string ID=\"\">e</string><string IDREF=\"\"/>", "e|e"},
      {"<string ID=\"\">e</string><string IDREF=\" \">own</string>", "e|own"},
      // A reference to nothing keeps the element's own text.
      {"<string IDREF=\"nothing\">own</string>", "own"},
      {"<string IDREF=\"nothing\"/>", "null"},
      // A resolved reference wins over the element's own text, even when
      // the target has none.
      {"<string ID=\"a\">A</string><string IDREF=\"a\">own</string>", "A|A"},
      {"<string ID=\"a\"/><string IDREF=\"a\">own</string>", "null|null"},
      // The target's type is not tested.
      {"<integer ID=\"n\">0x20</integer><string IDREF=\"n\"/>", "32|0x20"},
      {"<string ID=\"s\">0x20</string><integer IDREF=\"s\">5</integer>", "0x20|32"},
      {"<string ID=\"s\">QUJD</string><data IDREF=\"s\"/>", "QUJD|ABC"},
      {"<foo ID=\"f\">bar</foo><string IDREF=\"f\"/>", "null|bar"},
      {"<dict ID=\"d\"><key>k</key></dict><string IDREF=\"d\">own</string>", "null|null"},
      // One step only: the target's own reference is not followed.
      {"<string IDREF=\"b\"/><string ID=\"b\" IDREF=\"c\">B</string><string ID=\"c\">C</string>",
       "B|C|C"},
      {"<string IDREF=\"b\"/><string ID=\"b\" IDREF=\"c\"/><string ID=\"c\">C</string>",
       "null|C|C"},
      // Attribute values are compared after entities are replaced.
      {"<string ID=\"a&amp;b\">x</string><string IDREF=\"a&#38;b\"/>", "x|x"},
      // IDs are case-sensitive.
      {"<string ID=\"A\">x</string><string IDREF=\"a\">own</string>", "x|own"},
  };
  for (const auto& [items, want] : kCases) {
    SCOPED_TRACE(items);
    EXPECT_EQ(item_values(items), want);
  }
}

TEST(PlistIds, ReferencesOnContainersAndKeysChangeNothing) {
  PlistHandle doc = load(
      "<array><dict ID=\"d\"><key>a</key><string>1</string></dict>"
      "<dict IDREF=\"d\"><key>b</key><string>2</string></dict>"
      "<array IDREF=\"x\"><string>3</string></array>"
      "<array ID=\"x\"><string>4</string></array></array>");
  mxml_node_t* first = plist_array_first(plist_root(doc.get()));
  mxml_node_t* referring_dict = plist_next(first);
  EXPECT_STREQ(plist_string(plist_dict_get(referring_dict, "b")), "2");
  EXPECT_EQ(plist_dict_get(referring_dict, "a"), nullptr);
  mxml_node_t* referring_array = plist_next(referring_dict);
  EXPECT_STREQ(plist_string(plist_array_first(referring_array)), "3");
}

// ---- Whole documents

// Everything a reader of firmware files touches, on one document.
std::string read_everything(const PlistDocument* doc) {
  std::string out;
  mxml_node_t* root = plist_root(doc);
  for (const char* name : {"Constructed Firmware", "Firmware Config", "Name", "Count", "x"}) {
    mxml_node_t* value = plist_dict_get(root, name);
    out += describe(value).substr(0, 8) + ";";
    for (mxml_node_t* item = plist_array_first(value); item; item = plist_next(item)) {
      size_t length = 0;
      std::unique_ptr<uint8_t[]> bytes = plist_data(item, &length);
      out += bytes ? std::to_string(length) : "-";
    }
    size_t length = 0;
    if (plist_data(value, &length)) out += std::to_string(length);
    if (plist_string(value)) out += plist_string(value);
    out += std::to_string(plist_integer(value));
  }
  return out;
}

std::string small_firmware_text() {
  return plist_document_text([](PlistWriter& w) {
    emit_dict_open(w);
    emit_key(w, "Constructed Firmware");
    emit_array_open(w);
    emit_data(w, std::vector<uint8_t>(70, 0xA5), {.id = "img"});
    emit_data(w, {}, {.idref = "img"});
    emit_data(w, std::vector<uint8_t>(3, 1));
    emit_array_close(w);
    emit_key(w, "Firmware Config");
    emit_data(w, std::vector<uint8_t>{'<', 'd', 'i', 'c', 't', '/', '>'});
    emit_key(w, "Name");
    emit_string(w, "a & b");
    emit_raw(w, "<!-- the count -->");
    emit_key(w, "Count");
    emit_element(w, "integer", "0x2A");
    emit_dict_close(w);
  });
}

TEST(PlistDocument, ReadsAWriterDocument) {
  PlistHandle doc = load(small_firmware_text());
  ASSERT_TRUE(doc);
  mxml_node_t* root = plist_root(doc.get());
  EXPECT_STREQ(plist_string(plist_dict_get(root, "Name", PlistType::STRING)), "a & b");
  // The comment after the "Name" entry stands where a key is expected.
  EXPECT_EQ(plist_dict_get(root, "Count"), nullptr);
  std::vector<size_t> lengths;
  for (mxml_node_t* item =
           plist_array_first(plist_dict_get(root, "Constructed Firmware", PlistType::ARRAY));
       item; item = plist_next(item)) {
    size_t length = 0;
    ASSERT_NE(plist_data(item, &length), nullptr);
    lengths.push_back(length);
  }
  EXPECT_EQ(lengths, (std::vector<size_t>{70, 70, 3}));
}

// Every prefix of a document, loaded from an exact-size copy: no crash, no
// read outside the text, nothing left allocated, no message of ours.
TEST(PlistDocument, EveryCutOfADocumentIsHandled) {
  const std::string text = small_firmware_text();
  const std::string whole = read_everything(load(text).get());
  testing::internal::CaptureStderr();
  int loaded = 0;
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    PlistHandle doc = load(std::string_view(text).substr(0, cut));
    if (!doc) continue;
    ++loaded;
    const std::string got = read_everything(doc.get());
    if (cut == text.size()) {
      EXPECT_EQ(got, whole);
    }
  }
  expect_only_library_messages(testing::internal::GetCapturedStderr());
  EXPECT_GT(loaded, 0);
}

// ---- Hostile input

// The library collects a text node in a buffer that grows 1 KB at a time.
// Plain builds grow it in place (large blocks are remapped), but under
// AddressSanitizer every growth copies, so one text node of n bytes costs
// O(n^2): 1 MB takes seconds, 64 MB would take hours. The sanitizer build
// therefore runs the cases with one huge text node at a reduced size; the
// plain build runs them at full size.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kHugeDataBytes = size_t{192} << 10;  // 256 KB of base64
constexpr size_t kBlankRunBytes = size_t{64} << 10;
#else
constexpr size_t kHugeDataBytes = size_t{48} << 20;  // 64 MB of base64
constexpr size_t kBlankRunBytes = size_t{1} << 20;
#endif

// A million nested arrays: the library parses, walks and frees them without
// recursion, and so does every accessor here. A reference at the bottom
// reaches an ID at the top.
TEST(PlistHostile, MillionNestedLevelsLoadWalkAndFree) {
  constexpr int kDepth = 1000000;
  std::string open;
  open.reserve(kDepth * 7);
  for (int i = 0; i < kDepth; ++i) open += "<array>";
  std::string close;
  close.reserve(kDepth * 8);
  for (int i = 0; i < kDepth; ++i) close += "</array>";
  const std::string text = "<plist><string ID=\"top\">T</string>" + open +
                           "<string IDREF=\"top\">own</string>" + close + "</plist>";
  PlistHandle doc = load(text);
  ASSERT_TRUE(doc);
  mxml_node_t* node = plist_next(plist_root(doc.get()));
  int levels = 0;
  while (plist_type(node) == PlistType::ARRAY) {
    node = plist_array_first(node);
    ++levels;
  }
  EXPECT_EQ(levels, kDepth);
  EXPECT_STREQ(plist_string(node), "T");

  // Left unclosed, the same nesting is refused and freed.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(load("<plist>" + open + "<string>x</string>"));
  expect_only_library_messages(testing::internal::GetCapturedStderr());
}

// 100,000 IDs, every one named by a reference that comes before it.
TEST(PlistHostile, HundredThousandIdsResolve) {
  constexpr int kCount = 100000;
  PlistWriter w;
  emit_dict_open(w);
  emit_key(w, "refs");
  emit_array_open(w);
  for (int i = 0; i < kCount; ++i) {
    const std::string id = "id" + std::to_string(i * 7919 % kCount);
    emit_string(w, "unresolved", {.idref = id});
  }
  emit_array_close(w);
  emit_key(w, "values");
  emit_array_open(w);
  for (int i = 0; i < kCount; ++i) {
    const std::string id = "id" + std::to_string(i);
    emit_string(w, "v" + std::to_string(i), {.id = id});
  }
  emit_array_close(w);
  emit_dict_close(w);
  PlistHandle doc = load(w.text);
  ASSERT_TRUE(doc);
  int i = 0;
  for (mxml_node_t* item = plist_array_first(plist_dict_get(plist_root(doc.get()), "refs")); item;
       item = plist_next(item), ++i) {
    ASSERT_EQ(std::string(plist_string(item)), "v" + std::to_string(i * 7919 % kCount));
  }
  EXPECT_EQ(i, kCount);
}

TEST(PlistHostile, MegabytesOfWhitespaceBetweenAndInsideElements) {
  std::string blank;
  for (size_t i = 0; i < kBlankRunBytes; ++i) blank += " \t\n\r"[i % 4];
  const std::string text = "<dict>" + blank + "<key>a</key>" + blank + "<string>x</string>" +
                           blank + "<key>d</key>" + blank + "<data>" + blank + "QU" + blank + "JD" +
                           blank + "</data>" + blank + "</dict>" + blank;
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "string");
    PlistHandle doc = stream ? load_stream(text) : load(text);
    ASSERT_TRUE(doc);
    mxml_node_t* root = plist_root(doc.get());
    EXPECT_STREQ(plist_string(plist_dict_get(root, "a", PlistType::STRING)), "x");
    size_t length = 0;
    std::unique_ptr<uint8_t[]> bytes = plist_data(plist_dict_get(root, "d"), &length);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(to_hex(bytes.get(), length), "41 42 43");
  }
  testing::internal::CaptureStderr();
  EXPECT_FALSE(load(blank + "<dict/>"));  // text must start with its first tag
  expect_only_library_messages(testing::internal::GetCapturedStderr());
}

// Malformed UTF-8 anywhere in a document: the library stops reading at the
// bad sequence (or passes it through); whatever it returns is read safely.
TEST(PlistHostile, InvalidUtf8IsReadSafely) {
  const char* const kBad[] = {
      "\x80",     "\xbf\xbf",     "\xc3\x28",         "\xc0\xaf",
      "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80",
      "\xfe\xff", "\xff"};
  const char* const kPlaces[] = {
      "<dict><key>a</key><string>x@y</string><key>b</key><string>z</string></dict>",
      "<dict><key>a@</key><string>x</string><key>b</key><string>z</string></dict>",
      "<dict><key>a</key><string ID=\"@\">x</string><key>b</key><string IDREF=\"@\"/></dict>",
      "<dict><key>a</key><str@ing>x</str@ing><key>b</key><string>z</string></dict>",
      "<dict><key>a</key><data>QU@JD</data><key>b</key><string>z</string></dict>",
      "<data>QU@JD</data>",
  };
  testing::internal::CaptureStderr();
  for (const char* place : kPlaces) {
    for (const char* bad : kBad) {
      std::string text = place;
      text.replace(text.find('@'), 1, bad);
      SCOPED_TRACE(to_hex(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      for (bool stream : {false, true}) {
        PlistHandle doc = stream ? load_stream(text) : load(text);
        read_everything(doc.get());
        mxml_node_t* root = plist_root(doc.get());
        plist_string(plist_dict_get(root, "a"));
        plist_string(plist_dict_get(root, "b"));
        plist_data(plist_dict_get(root, "a"));
        plist_data(root);
      }
    }
  }
  expect_only_library_messages(testing::internal::GetCapturedStderr());
}

// A NUL byte ends a string source; in a stream the library refuses it as a
// control character and stops reading there. Either way a NUL inside the
// base64 text never yields the data as if it had been skipped; one after
// the document's end leaves the document whole.
TEST(PlistHostile, NulBytesInsideBase64) {
  const std::pair<std::string, bool> kCases[] = {
      {std::string("<dict><key>d</key><data>QU\0JD</data></dict>", 44), false},
      {std::string("<data>QU\0JD</data>", 18), false},
      {std::string("<data>QUJD</data>\0trailing", 26), true},
  };
  testing::internal::CaptureStderr();
  for (const auto& [text, whole] : kCases) {
    SCOPED_TRACE(to_hex(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    for (bool stream : {false, true}) {
      PlistHandle doc = stream ? load_stream(text) : load(text);
      mxml_node_t* data = plist_root(doc.get());
      if (plist_type(data) == PlistType::DICT) data = plist_dict_get(data, "d");
      size_t length = 0;
      std::unique_ptr<uint8_t[]> bytes = plist_data(data, &length);
      if (whole) {
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(to_hex(bytes.get(), length), "41 42 43");
      } else {
        EXPECT_EQ(bytes, nullptr);
      }
    }
  }
  expect_only_library_messages(testing::internal::GetCapturedStderr());
}

// 64 MB of base64 text in one data element, wrapped and indented as real
// files are, decoded back to the very bytes.
TEST(PlistHostile, SixtyFourMegabyteDataElement) {
  constexpr size_t kBytes = kHugeDataBytes;
  std::vector<uint8_t> image(kBytes);
  std::mt19937_64 random(3);
  for (size_t i = 0; i < kBytes; i += 8) {
    const uint64_t r = random();
    std::memcpy(&image[i], &r, 8);
  }
  PlistHandle doc;
  {
    const std::string text = plist_document_text([&](PlistWriter& w) {
      emit_dict_open(w);
      emit_key(w, "Image");
      emit_data(w, image);
      emit_dict_close(w);
    });
    ASSERT_GT(text.size(), kBytes / 3 * 4);
    doc = load(text);
  }
  ASSERT_TRUE(doc);
  size_t length = 0;
  std::unique_ptr<uint8_t[]> bytes =
      plist_data(plist_dict_get(plist_root(doc.get()), "Image", PlistType::DATA), &length);
  ASSERT_NE(bytes, nullptr);
  ASSERT_EQ(length, kBytes);
  EXPECT_EQ(std::memcmp(bytes.get(), image.data(), kBytes), 0);
  EXPECT_EQ(bytes[length], 0);
}

}  // namespace
