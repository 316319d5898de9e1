/*
 * Turns a small text language, one item a line, into the bytes of a pack of records, each a
 * two-byte code, a one-byte length and its parameters. build_pack splits a line into tokens, sorts
 * them into text, numbers and options, checks them against the item name and only then appends;
 * lines of raw hexadecimal take a shorter way. The first bad line ends the run, and its number
 * goes into the message. The append functions do no range checks of their own, so direct callers
 * must keep the limits that apply_item enforces.
 */
#include "samples/hcd_pack_gen.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

constexpr uint8_t kStartTag[8] = {'B', 'R', 'C', 'M', 'c', 'f', 'g', 'S'};
constexpr uint8_t kDescriptionTag[8] = {'B', 'R', 'C', 'M', 'c', 'f', 'g', 'D'};
constexpr uint64_t kMaxDataRecord = 3 + 255;
constexpr uint64_t kDefaultImageData = 64;

// The code goes out low byte first: 0xFC4C becomes 4C FC. length counts only the parameters, not
// these three bytes.
void put_header(std::vector<uint8_t>& pack, uint16_t code, uint8_t length) {
  pack.push_back(static_cast<uint8_t>(code));
  pack.push_back(static_cast<uint8_t>(code >> 8));
  pack.push_back(length);
}

// Made-up payload: steps of 131 never spell a tag and never put FC after 4C.
uint8_t pattern_byte(size_t at) { return static_cast<uint8_t>(at * 131 + 7); }

struct Token {
  std::string text;
  bool quoted = false;
};

bool parse_number(std::string_view text, uint64_t& value) {
  // strtoull would skip leading blanks and take a sign, turning -1 into the largest value, so the
  // first character must be a digit.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose: 0x10 is 16, and 010 is octal, 8.
  value = std::strtoull(copy.c_str(), &end, 0);
  return errno == 0 && *end == '\0';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits one line into words and quoted texts; false on a broken text.
bool tokenize(std::string_view line, std::vector<Token>& tokens, std::string& error) {
  size_t at = 0;
  while (at < line.size()) {
    const char c = line[at];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++at;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      Token token{"", true};
      ++at;
      for (;;) {
        if (at >= line.size()) {
          error = "unterminated text";
          return false;
        }
        char d = line[at++];
        if (d == '"') break;
        if (d == '\\') {
          if (at >= line.size()) {
            error = "unterminated text";
            return false;
          }
          const char e = line[at++];
          switch (e) {
            case '\\':
              d = '\\';
              break;
            case '"':
              d = '"';
              break;
            case 'n':
              d = '\n';
              break;
            case 't':
              d = '\t';
              break;
            case '0':
              d = '\0';
              break;
            case 'x': {
              // Exactly two digits are read, so \x414 is the character A followed by 4. Digits
              // past the end of the line count as bad, which keeps the reads in bounds.
              const int high = at < line.size() ? hex_value(line[at]) : -1;
              const int low = at + 1 < line.size() ? hex_value(line[at + 1]) : -1;
              if (high < 0 || low < 0) {
                error = "bad \\x escape";
                return false;
              }
              d = static_cast<char>(high << 4 | low);
              at += 2;
              break;
            }
            default:
              error = std::string("unknown escape \\") + e;
              return false;
          }
        }
        token.text += d;
      }
      tokens.push_back(std::move(token));
    } else {
      // A quote ends a word too, so a"b" gives two tokens. The character at the current position
      // is no delimiter here, so stop lies beyond it and the loop moves on.
      const size_t end = line.find_first_of(" \t\r#\"", at);
      const size_t stop = end == std::string_view::npos ? line.size() : end;
      tokens.push_back({std::string(line.substr(at, stop - at)), false});
      at = stop;
    }
  }
  return true;
}

// The parsed arguments of one item: at most one text, numbers, key=value.
struct Item {
  std::optional<std::string> text;
  std::vector<uint64_t> numbers;
  std::vector<std::pair<std::string, uint64_t>> options;
  std::vector<std::string> words;  // other plain words (the hex of `bytes`)
};

bool parse_item(const std::vector<Token>& tokens, Item& item, std::string& error) {
  for (size_t i = 1; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (token.quoted) {
      if (item.text) {
        error = "more than one text";
        return false;
      }
      item.text = token.text;
      continue;
    }
    uint64_t value = 0;
    const size_t equals = token.text.find('=');
    if (equals != std::string::npos) {
      if (!parse_number(std::string_view(token.text).substr(equals + 1), value)) {
        error = "bad number in '" + token.text + "'";
        return false;
      }
      item.options.emplace_back(token.text.substr(0, equals), value);
    } else if (parse_number(token.text, value)) {
      item.numbers.push_back(value);
    } else {
      // Not an error yet: no_leftovers reports such words once the item's options have been taken.
      item.words.push_back(token.text);
    }
  }
  return true;
}

// Takes option `key` if present; false if its value exceeds `max`.
bool take_option(Item& item, const char* key, uint64_t max, std::optional<uint64_t>& value,
                 std::string& error) {
  for (auto it = item.options.begin(); it != item.options.end(); ++it) {
    if (it->first != key) continue;
    if (it->second > max) {
      error = std::string(key) + " must be at most " + std::to_string(max);
      return false;
    }
    value = it->second;
    // Taking an option removes it, so whatever is left when no_leftovers looks is unknown to the
    // item. Of a repeated option only the first is taken: length=5 length=6 fails as an unknown
    // option.
    item.options.erase(it);
    return true;
  }
  return true;
}

// Call it after every take_option for the item. numbers is the most allowed, not the count
// required, and text permits a text without demanding one; apply_item checks for missing ones
// itself.
bool no_leftovers(const Item& item, size_t numbers, bool text, std::string& error) {
  if (!item.options.empty()) {
    error = "unknown option '" + item.options.front().first + "'";
  } else if (!item.words.empty()) {
    error = "unexpected '" + item.words.front() + "'";
  } else if (item.numbers.size() > numbers) {
    error = "too many numbers";
  } else if (item.text && !text) {
    error = "unexpected text";
  } else {
    return true;
  }
  return false;
}

// The three header bytes alone are the smallest record, so a run of 1 or 2 bytes cannot be built,
// while 0 means no record.
bool valid_run(uint64_t total) { return total == 0 || total >= 3; }

bool apply_item(const std::string& keyword, Item& item, GeneratedPack& pack, std::string& error) {
  std::vector<uint8_t>& bytes = pack.bytes;
  if (keyword == "image") {
    std::optional<uint64_t> size;
    if (!take_option(item, "size", UINT64_MAX, size, error) || !no_leftovers(item, 0, true, error))
      return false;
    const std::string text = item.text.value_or("");
    // 232 is 255 less the 23 parameter bytes that come before the text: 4 zeros, 8 of tag, 10
    // zeros and the text length.
    if (text.size() > 232) {
      error = "a description holds at most 232 bytes";
      return false;
    }
    const uint64_t overhead = image_overhead(text, item.text.has_value());
    const uint64_t total = size.value_or(overhead + kDefaultImageData);
    // The comparison must come first: with total below overhead the unsigned subtraction would
    // wrap to a huge value and pass as a valid run.
    if (total < overhead || !valid_run(total - overhead)) {
      error = "size leaves no room for whole records (need " + std::to_string(overhead) + ", or " +
              std::to_string(overhead + 3) + " and up)";
      return false;
    }
    append_image(bytes, text, total, item.text.has_value());
    ++pack.images;
  } else if (keyword == "start") {
    std::optional<uint64_t> length;
    if (!take_option(item, "length", 255, length, error) || !no_leftovers(item, 0, false, error))
      return false;
    append_start_record(bytes, static_cast<uint8_t>(length.value_or(kGenStartLength)));
    ++pack.images;
  } else if (keyword == "desc") {
    std::optional<uint64_t> length, text_length;
    if (!take_option(item, "length", 255, length, error) ||
        !take_option(item, "textlength", 255, text_length, error) ||
        !no_leftovers(item, 0, true, error)) {
      return false;
    }
    if (!item.text) {
      error = "desc needs a text";
      return false;
    }
    // With an explicit length or textlength the header may disagree with the text, so the limit is
    // dropped, and whichever of the two is not given is capped at 255.
    if (!length && !text_length && item.text->size() > 232) {
      error = "a description holds at most 232 bytes";
      return false;
    }
    const uint64_t size = item.text->size();
    append_description_record(
        bytes, *item.text,
        static_cast<uint8_t>(length.value_or(std::min<uint64_t>(23 + size, 255))),
        static_cast<uint8_t>(text_length.value_or(std::min<uint64_t>(size, 255))));
  } else if (keyword == "data" || keyword == "fill" || keyword == "final" || keyword == "junk") {
    std::optional<uint64_t> fill_byte;
    if (keyword == "junk" && !take_option(item, "byte", 255, fill_byte, error)) return false;
    if (!no_leftovers(item, 1, false, error)) return false;
    const bool needs_number = keyword != "final";
    if (needs_number && item.numbers.empty()) {
      error = keyword + " needs a number";
      return false;
    }
    const uint64_t n = item.numbers.empty() ? kGenFinalLength : item.numbers[0];
    // The length is cast to one byte below, where 256 would turn into 0. fill and junk keep the
    // full number and need no such limit.
    if ((keyword == "data" || keyword == "final") && n > 255) {
      error = "a record holds at most 255 parameter bytes";
      return false;
    }
    if (keyword == "fill" && !valid_run(n)) {
      error = "fill needs 0 or at least 3 bytes";
      return false;
    }
    if (keyword == "data") append_data_record(bytes, static_cast<uint8_t>(n));
    if (keyword == "fill") append_data_run(bytes, n);
    if (keyword == "final") append_final_record(bytes, static_cast<uint8_t>(n));
    if (keyword == "junk") append_junk(bytes, n, static_cast<uint8_t>(fill_byte.value_or(0xA5)));
  } else {
    error = "unknown item '" + keyword + "'";
    return false;
  }
  return true;
}

bool append_hex(const std::vector<Token>& tokens, std::vector<uint8_t>& bytes, std::string& error) {
  std::string digits;
  for (size_t i = 1; i < tokens.size(); ++i) {
    if (tokens[i].quoted) {
      error = "bytes takes hexadecimal digits only";
      return false;
    }
    digits += tokens[i].text;
  }
  // Digits are joined across words first, so 4 C is one byte, 4C, and evenness is judged for the
  // whole line.
  if (digits.size() % 2) {
    error = "odd number of hexadecimal digits";
    return false;
  }
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int high = hex_value(digits[i]);
    const int low = hex_value(digits[i + 1]);
    if (high < 0 || low < 0) {
      error = "bytes takes hexadecimal digits only";
      return false;
    }
    // Bytes before a bad pair are already in the pack by then; build_pack drops the whole pack on
    // failure.
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return true;
}

}  // namespace

uint64_t image_overhead(std::string_view description, bool with_description) {
  // Has to match what append_image writes besides the data run. The 26 is a 3-byte header plus the
  // 23 bytes before the text, so a text of 10 bytes adds 36.
  return (3 + kGenStartLength) + (with_description ? 26 + description.size() : 0) +
         (3 + kGenFinalLength);
}

void append_start_record(std::vector<uint8_t>& pack, uint8_t length) {
  put_header(pack, 0xFC4C, length);
  for (int i = 0; i < 4; ++i) pack.push_back(0);
  pack.insert(pack.end(), std::begin(kStartTag), std::end(kStartTag));
  // The 4 zeros and the 8-byte tag are written whatever the length, so the filler starts at 12. A
  // smaller length changes only the header.
  for (int i = 12; i < length; ++i) pack.push_back(pattern_byte(pack.size()));
}

void append_description_record(std::vector<uint8_t>& pack, std::string_view text) {
  // Needs a text of at most 232 bytes: 233 would make 256, which the cast turns into 0.
  append_description_record(pack, text, static_cast<uint8_t>(23 + text.size()),
                            static_cast<uint8_t>(text.size()));
}

void append_description_record(std::vector<uint8_t>& pack, std::string_view text, uint8_t length,
                               uint8_t text_length) {
  // Padding is measured from this record's own start. A text too long for length is still written
  // whole; only a shorter one is filled up with zeros.
  const size_t start = pack.size();
  put_header(pack, 0xFC4C, length);
  for (int i = 0; i < 4; ++i) pack.push_back(0);
  pack.insert(pack.end(), std::begin(kDescriptionTag), std::end(kDescriptionTag));
  for (int i = 0; i < 10; ++i) pack.push_back(0);
  pack.push_back(text_length);
  pack.insert(pack.end(), text.begin(), text.end());
  while (pack.size() - start < 3u + length) pack.push_back(0);
}

void append_data_record(std::vector<uint8_t>& pack, uint8_t length) {
  put_header(pack, 0xFC4C, length);
  for (int i = 0; i < length; ++i) pack.push_back(pattern_byte(pack.size()));
}

void append_data_run(std::vector<uint8_t>& pack, uint64_t total) {
  while (total > 0) {
    // For 259 bytes a full record of 258 would leave 1, so the pieces are 256 and 3. total must be
    // 0 or at least 3, as a smaller one would wrap the length below.
    uint64_t record = total <= kMaxDataRecord ? total : kMaxDataRecord;
    // Never leave 1 or 2 bytes, which cannot form a record.
    if (total > kMaxDataRecord && total - kMaxDataRecord < 3) record = kMaxDataRecord - 2;
    append_data_record(pack, static_cast<uint8_t>(record - 3));
    total -= record;
  }
}

void append_final_record(std::vector<uint8_t>& pack, uint8_t length) {
  put_header(pack, 0xFC4E, length);
  for (int i = 0; i < length; ++i) pack.push_back(0xFF);
}

void append_junk(std::vector<uint8_t>& pack, uint64_t count, uint8_t value) {
  pack.insert(pack.end(), count, value);
}

void append_image(std::vector<uint8_t>& pack, std::string_view description, uint64_t size,
                  bool with_description) {
  append_start_record(pack);
  if (with_description) append_description_record(pack, description);
  // size must not be below the overhead, or the subtraction wraps, and what remains must be 0 or
  // at least 3.
  append_data_run(pack, size - image_overhead(description, with_description));
  append_final_record(pack);
}

std::optional<GeneratedPack> build_pack(std::string_view text, std::string& error) {
  GeneratedPack pack;
  size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // After a final newline text is empty, so no extra line is counted; an empty input gives an
    // empty pack.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

    std::vector<Token> tokens;
    std::string what;
    bool ok = tokenize(line, tokens, what);
    // Blank and comment lines are skipped only after counting, so the numbers in messages match
    // the input.
    if (ok && tokens.empty()) continue;
    if (ok && tokens[0].quoted) {
      what = "a line starts with an item name";
      ok = false;
    }
    if (ok && tokens[0].text == "bytes") {
      ok = append_hex(tokens, pack.bytes, what);
    } else if (ok) {
      Item item;
      ok = parse_item(tokens, item, what) && apply_item(tokens[0].text, item, pack, what);
    }
    if (!ok) {
      error = "line " + std::to_string(line_number) + ": " + what;
      return std::nullopt;
    }
  }
  return pack;
}
