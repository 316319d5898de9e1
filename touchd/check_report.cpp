#include "touchd/check_report.h"

#include <algorithm>
#include <sys/random.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "common/shown_byte.h"
#include "sequence/assembly_trace.h"

namespace {

// shown_text of `text` at `out`, NUL-ended; `out` has room for
// 4 * text.size() + 3 bytes. Result: the length shown.
size_t show_text(std::string_view text, char* out) {
  bool plain = !text.empty() && text.front() != ' ' && text.back() != ' ';
  for (const char c : text) plain = plain && c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  if (plain) {
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return text.size();
  }
  size_t at = 0;
  out[at++] = '"';
  for (const char c : text) {
    // Between the quotes, a quote and a backslash are escaped too.
    if (c == '"' || c == '\\') {
      out[at++] = '\\';
      out[at++] = c;
      continue;
    }
    at += show_byte(c, out + at);
  }
  out[at++] = '"';
  out[at] = '\0';
  return at;
}

[[gnu::format(printf, 2, 3)]] void add(std::string& out, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof line) {
    out.append(line, static_cast<size_t>(n));
    return;
  }
  // Longer than the buffer: only where a shown text is long.
  std::vector<char> longer(static_cast<size_t>(n) + 1);
  va_start(args, format);
  std::vsnprintf(longer.data(), longer.size(), format, args);
  va_end(args);
  out.append(longer.data(), static_cast<size_t>(n));
}

// A label and its value, the values in one column.
void add_field(std::string& out, const char* label, std::string_view value) {
  add(out, "%-14s %.*s\n", label, static_cast<int>(value.size()), value.data());
}

const char* kind_name(RecordKind kind) {
  switch (kind) {
    case RecordKind::Transfer:
      return "Transfer";
    case RecordKind::TransferAndPoll:
      return "TransferAndPoll";
    case RecordKind::End:
      return "End";
    case RecordKind::Layout:
      return "Layout";
  }
  return "?";
}

const char* layout_name(FirmwareLayout layout) {
  switch (layout) {
    case FirmwareLayout::SingleBlob:
      return "single blob";
    case FirmwareLayout::BlobArray:
      return "blob array";
  }
  return "?";
}

// A SysCfg key as shown_text shows it, in place: a listing of many
// entries allocates nothing per entry.
struct KeyText {
  char text[4 * 4 + 3] = {};
  size_t size = 0;
};

KeyText key_text(const SyscfgEntryInfo& entry) {
  KeyText key;
  key.size = show_text(std::string_view(entry.key, 4), key.text);
  return key;
}

// Decimal digits of `n`.
int digits(uint64_t n) {
  int count = 1;
  for (; n >= 10; n /= 10) ++count;
  return count;
}

// The widths of the columns that show a SysCfg entry: those of the
// headings, or of the widest value when one is wider (a key shown
// escaped, an entry from 10,000,000 on).
struct EntryColumns {
  int entry = 7;
  int key = 4;

  void fit(const SyscfgEntryInfo& e) {
    entry = std::max(entry, digits(e.index));
    key = std::max(key, static_cast<int>(key_text(e).size));
  }
};

// The heading of the entry columns, without the line end.
void add_entry_heading(std::string& out, const EntryColumns& columns) {
  add(out, "%*s  %-*s  %-5s  %10s  %10s", columns.entry, "entry", columns.key, "key", "kind",
      "length", "offset");
}

// One entry in those columns, without the line end: at most 10 digits, a
// key of 18 characters and 33 more.
struct EntryRow {
  char text[80] = {};
};

EntryRow entry_row(const EntryColumns& columns, const SyscfgEntryInfo& e) {
  EntryRow row;
  std::snprintf(row.text, sizeof row.text, "%*u  %-*s  %-5s  %10u  %10u", columns.entry, e.index,
                columns.key, key_text(e).text, e.jumbo ? "jumbo" : "plain", e.length, e.offset);
  return row;
}

// Where a record's bytes came from, in words.
std::string source_text(const RecordSource& s, FirmwareLayout layout) {
  std::string out;
  switch (s.origin) {
    case RecordOrigin::Layout:
      add(out, "layout record: %s", layout_name(layout));
      break;
    case RecordOrigin::Fixed:
      add(out, "fixed: %s", s.fixed);
      break;
    case RecordOrigin::Image:
      add(out, "image %u", s.item);
      break;
    case RecordOrigin::Calibration:
      if (s.item) add(out, "calibration item %u: ", s.item);
      else out += "calibration: ";
      add(out, "%s, SysCfg %s", shown_text(s.provider).c_str(), key_text(s.entry).text);
      break;
    case RecordOrigin::BootRequest:
      add(out, "boot item %u: RequestCalibration", s.item);
      break;
    case RecordOrigin::BootWrite:
      add(out, "boot item %u: write 0x%08X, mask 0x%08X", s.item, s.value, s.mask);
      break;
    case RecordOrigin::FixedWrite:
      add(out, "fixed write %u: 0x%08X, mask 0x%08X", s.item, s.value, s.mask);
      break;
    case RecordOrigin::End:
      out += "end record";
      break;
  }
  return out;
}

bool has_address(RecordOrigin origin) {
  return origin == RecordOrigin::Calibration || origin == RecordOrigin::BootWrite ||
         origin == RecordOrigin::FixedWrite;
}

// A record of the sequence with where it came from, as the assembly traced it.
struct TracedRecord {
  const DownloadRecord* record = nullptr;
  const RecordSource* source = nullptr;
};

// The records in download order, each with its source: the assembly traces
// every record it appends, in the same call.
std::vector<TracedRecord> traced_records(const DownloadSequence& sequence,
                                         const AssemblyTrace& assembly) {
  std::vector<TracedRecord> records;
  const DownloadRecord* r = sequence.head.get();
  for (size_t i = 0; r && i < assembly.records.size(); ++i, r = r->next.get())
    records.push_back({.record = r, .source = &assembly.records[i]});
  return records;
}

// "image N" and its size per image, in download order, or "images none".
void add_image_sizes(std::string& out, const std::vector<TracedRecord>& records) {
  size_t images = 0;
  for (const TracedRecord& r : records) {
    if (r.source->origin != RecordOrigin::Image) continue;
    ++images;
    std::string label;
    add(label, "image %u", r.source->item);
    std::string value;
    add(value, "%u bytes", r.record->length);
    add_field(out, label.c_str(), value);
  }
  if (images == 0) add_field(out, "images", "none");
}

// One row per record and the totals.
void add_record_table(std::string& out, const std::vector<TracedRecord>& records,
                      const DownloadSize& size, FirmwareLayout layout) {
  out += "\ndownload sequence\n";
  // The numbers' column widens from record 100,000 on.
  const int number = std::max(5, digits(records.size()));
  add(out, "%*s  %-15s  %-10s  %10s  %s\n", number, "#", "kind", "address", "length", "source");
  for (size_t i = 0; i < records.size(); ++i) {
    const DownloadRecord& r = *records[i].record;
    const RecordSource& s = *records[i].source;
    std::string address = "-";
    if (has_address(s.origin)) {
      address.clear();
      add(address, "0x%08X", s.address);
    }
    add(out, "%*zu  %-15s  %-10s  %10u  %s\n", number, i + 1, kind_name(r.kind), address.c_str(),
        r.length, source_text(s, layout).c_str());
  }
  add(out, "totals: %" PRIu64 " records, %" PRIu64 " bytes to send\n", size.records, size.bytes);
}

// The sources of the calibration records, one per SysCfg entry, in the
// order of first use.
std::vector<const RecordSource*> entries_used(const AssemblyTrace& assembly) {
  std::vector<const RecordSource*> used;
  for (const RecordSource& s : assembly.records) {
    if (s.origin != RecordOrigin::Calibration) continue;
    bool seen = false;
    for (const RecordSource* u : used) seen = seen || u->entry.index == s.entry.index;
    if (!seen) used.push_back(&s);
  }
  return used;
}

// The SysCfg entries that gave calibration data, or "none".
void add_entries_used(std::string& out, const AssemblyTrace& assembly) {
  const std::vector<const RecordSource*> used = entries_used(assembly);
  if (used.empty()) {
    out += "  none\n";
    return;
  }
  EntryColumns columns;
  for (const RecordSource* u : used) columns.fit(u->entry);
  add_entry_heading(out, columns);
  out += "  provider\n";
  for (const RecordSource* u : used) {
    out += entry_row(columns, u->entry).text;
    add(out, "  %s\n", shown_text(u->provider).c_str());
  }
}

// The optional providers that gave no bytes, so no record.
void add_skipped_providers(std::string& out, const AssemblyTrace& assembly) {
  for (const std::string& provider : assembly.skipped) {
    const CalibrationProvider* known = find_calibration_provider(provider);
    const std::string_view key = known ? known->key : "?";
    add(out, "  %s (%.*s): no bytes; optional, so no record\n", provider.c_str(),
        static_cast<int>(key.size()), key.data());
  }
}

// The layout and images, the records, the SysCfg entries used.
void add_sequence(std::string& out, const DownloadSequence& sequence,
                  const AssemblyTrace& assembly) {
  const std::vector<TracedRecord> records = traced_records(sequence, assembly);
  add_field(out, "layout", layout_name(assembly.layout));
  add_image_sizes(out, records);
  add_record_table(out, records, download_size(sequence), assembly.layout);
  out += "\nSysCfg entries used\n";
  add_entries_used(out, assembly);
  add_skipped_providers(out, assembly);
}

const char* fate_text(const ListLine& line) {
  switch (line.fate) {
    case ListLineFate::NoSeparator:
      // Nothing before the cut: the line was empty or began a comment.
      if (line.cut == 0) return line.text.starts_with('#') ? "skipped: comment" : "skipped: empty";
      return "skipped: no separator";
    case ListLineFate::FileMissing:
      return "skipped: file missing";
    case ListLineFate::NotBuilt:
      return "tried: did not build";
    case ListLineFate::Used:
      return "used";
  }
  return "?";
}

// The number of a line as the table shows it: N, and N+ for the pieces
// of a long line after its first.
std::string line_label(const ListLine& line) {
  return std::to_string(line.number) + (line.continued ? "+" : "");
}

uint64_t count_of(const UntracedLines& untraced) {
  return untraced.skipped + untraced.file_missing + untraced.not_built;
}

// What the trace counted without keeping it, in one line of the table,
// before the last line read: a count of lines, or, where a line read in
// pieces is among them, of pieces, with the lines they belong to.
void add_untraced(std::string& out, int width, const SelectionTrace& trace) {
  const UntracedLines& untraced = trace.untraced;
  const uint64_t count = count_of(untraced);
  // The rows on either side: the last of the first ones kept, and the last
  // read.
  const ListLine& before = trace.lines[kTracedListLines - 1];
  const ListLine& after = trace.lines.back();
  const bool starts_a_line = before.text.ends_with('\n');
  const uint64_t first = starts_a_line ? before.number + 1 : before.number;
  const uint64_t last = after.continued ? after.number : after.number - 1;
  std::string counted;
  if (starts_a_line && !after.continued && count == last - first + 1) {
    add(counted, "%" PRIu64 " line%s", count, count == 1 ? "" : "s");
  } else {
    add(counted, "%" PRIu64 " piece%s of line", count, count == 1 ? "" : "s");
    if (first == last) add(counted, " %" PRIu64, first);
    else add(counted, "s %" PRIu64 " to %" PRIu64, first, last);
  }
  add(out,
      "%*s  %s not shown: %" PRIu64 " skipped, %" PRIu64 " file missing, %" PRIu64
      " did not build\n",
      width, "...", counted.c_str(), untraced.skipped, untraced.file_missing, untraced.not_built);
}

void add_list(std::string& out, const SelectionTrace& trace) {
  add_field(out, "firmware list", shown_text(trace.list_path));
  if (!trace.list_opened) return;
  int width = 6;
  for (const ListLine& line : trace.lines)
    width = std::max(width, static_cast<int>(line_label(line).size()));
  add(out, "%*s  %-21s  %s\n", width, "line", "fate", "text");
  const bool some_untraced = count_of(trace.untraced) > 0;
  for (const ListLine& line : trace.lines) {
    if (some_untraced && &line == &trace.lines.back()) add_untraced(out, width, trace);
    std::string_view text = line.text;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    add(out, "%*s  %-21s  %s\n", width, line_label(line).c_str(), fate_text(line),
        shown_text(text).c_str());
  }
  if (trace.list_ended) out += "end of the list: no line built a sequence\n";
  else out += "the rest of the list is not read\n";
}

// The header fields, as far as they were read.
void add_header_fields(std::string& out, const SyscfgListing& listing) {
  if (listing.loaded) add_field(out, "bytes read", std::to_string(listing.bytes_read));
  if (!listing.has_header) return;
  const SyscfgHeader& h = listing.header;
  char code[5];
  syscfg_code_text(h.magic, code);
  std::string magic = shown_text(std::string_view(code, 4));
  add(magic, " (0x%08X)", h.magic);
  add_field(out, "magic", magic);
  add_field(out, "declared size", std::to_string(h.declared_size));
  add_field(out, "entries", std::to_string(h.entry_count));
}

// The first entry of each key, asked of every entry in order: the reader
// answers a key with its first entry, so a later one is hidden. Looked up
// by key, so that the listing grows with the entries, not with their
// square, in an open-addressed table of entry numbers whose keys are read
// from the image: 3 slots of 4 bytes for every 2 entries, beside the 20
// bytes of each entry in the image. Where a key's search starts is drawn
// with a seed of the run's own, so that no image can crowd its keys into
// one run of slots.
class FirstEntries {
 public:
  // The whole table at once, before the listing is written.
  explicit FirstEntries(const SyscfgListing& listing)
      : listing_(listing),
        slots_(size_t{listing.header.entry_count} + listing.header.entry_count / 2 + 1, kFree) {
    if (getrandom(&seed_, sizeof seed_, GRND_NONBLOCK) != sizeof seed_) seed_ = 0x9E3779B97F4A7C15;
    seed_ |= 1;
  }

  // The first entry of `e`'s key: `e` itself when none came before it.
  uint32_t of(const SyscfgEntryInfo& e) {
    // The key's four bytes as one number, in any order (only hashed), then
    // multiply-shift hashing, scaled to the table without a division.
    uint64_t code = 0;
    for (const char c : std::string_view(e.key, 4)) code = code << 8 | static_cast<uint8_t>(c);
    size_t at = static_cast<size_t>(((seed_ * code) >> 32) * slots_.size() >> 32);
    for (;; at = at + 1 == slots_.size() ? 0 : at + 1) {
      uint32_t& slot = slots_[at];
      if (slot == kFree) return slot = e.index;
      if (std::memcmp(syscfg_listed_entry(listing_, slot).key, e.key, 4) == 0) return slot;
    }
  }

 private:
  // No entry has this number: the table ends below 2^32 - 24 bytes.
  static constexpr uint32_t kFree = UINT32_MAX;
  const SyscfgListing& listing_;
  std::vector<uint32_t> slots_;
  uint64_t seed_ = 0;
};

// The entries, one row each with its mark, as they are read: a hidden
// entry is only hidden, since the daemon never reaches it. Stops once a
// write has failed.
void write_entry_rows(std::FILE* out, const SyscfgListing& listing, const EntryColumns& columns,
                      FirstEntries& first) {
  for (uint32_t i = 0; i < listing.header.entry_count && !std::ferror(out); ++i) {
    const SyscfgEntryInfo e = syscfg_listed_entry(listing, i);
    const uint32_t first_of_key = first.of(e);
    std::fputs(entry_row(columns, e).text, out);
    if (first_of_key != i) std::fprintf(out, "  hidden by entry %u", first_of_key);
    else if (!syscfg_data_fits(e, listing.header.declared_size)) std::fputs("  does not fit", out);
    std::fputc('\n', out);
  }
}

// The last line: what kz-touchd can read from the image.
const char* listing_verdict(const SyscfgListing& listing, int status) {
  if (status == 0) return "kz-touchd can read every entry of this image.\n";
  if (!listing.header_valid) return "kz-touchd can read no entry of this image.\n";
  return "kz-touchd cannot read the entries that do not fit; it reads the others.\n";
}

}  // namespace

std::string shown_text(std::string_view text) {
  std::string out(4 * text.size() + 3, '\0');
  out.resize(show_text(text, out.data()));
  return out;
}

std::string check_report_text(const SelectionTrace& trace, const DownloadSequence* sequence) {
  std::string out;
  if (trace.list_form) {
    add_list(out, trace);
    out += "\n";
  }
  if (trace.assembled) {
    add_field(out, "personality", shown_text(trace.personality));
    add_field(out, "firmware file", shown_text(trace.firmware_path));
  }
  if (trace.assembled || !trace.list_form) add_field(out, "SysCfg", shown_text(trace.syscfg_path));
  if (sequence) add_sequence(out, *sequence, trace.assembly);
  if (trace.assembled) out += "\n";
  out += sequence ? kCheckWouldSend
                  : "kz-touchd would stop here, with status 1, without opening /dev/kz-touch.\n";
  return out;
}

void write_syscfg_listing(std::FILE* out, std::string_view path, const SyscfgListing& listing,
                          int status) {
  // All that the listing holds is taken before its first line: the lines
  // before the entries, the table of first entries.
  std::string head;
  add_field(head, "SysCfg", shown_text(path));
  add_header_fields(head, listing);
  const bool entries = listing.header_valid && listing.header.entry_count > 0;
  std::optional<FirstEntries> first;
  EntryColumns columns;
  if (entries) {
    first.emplace(listing);
    for (uint32_t i = 0; i < listing.header.entry_count; ++i)
      columns.fit(syscfg_listed_entry(listing, i));
    head += "\n";
    add_entry_heading(head, columns);
    head += "\n";
  }
  std::fwrite(head.data(), 1, head.size(), out);
  if (entries) write_entry_rows(out, listing, columns, *first);
  std::fputc('\n', out);
  std::fputs(listing_verdict(listing, status), out);
}
