#include "touchd/check_report.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "sequence/assembly_report.h"

namespace {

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

std::string key_text(const SyscfgEntryInfo& entry) {
  return shown_text(std::string_view(entry.key, 4));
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
      add(out, "%s, SysCfg %s", shown_text(s.provider).c_str(), key_text(s.entry).c_str());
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

void add_sequence(std::string& out, const DownloadSequence& sequence,
                  const AssemblyReport& assembly) {
  std::vector<const DownloadRecord*> records;
  for (const DownloadRecord* r = sequence.head.get(); r; r = r->next.get()) records.push_back(r);

  add_field(out, "layout", layout_name(assembly.layout));
  size_t images = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const RecordSource& s = assembly.records[i];
    if (s.origin != RecordOrigin::Image) continue;
    ++images;
    std::string label;
    add(label, "image %u", s.item);
    std::string value;
    add(value, "%u bytes", records[i]->length);
    add_field(out, label.c_str(), value);
  }
  if (images == 0) add_field(out, "images", "none");

  out += "\ndownload sequence\n";
  add(out, "%5s  %-15s  %-10s  %10s  %s\n", "#", "kind", "address", "length", "source");
  uint64_t to_send = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const DownloadRecord& r = *records[i];
    if (r.kind == RecordKind::Transfer || r.kind == RecordKind::TransferAndPoll)
      to_send += r.length;
    const RecordSource& s = assembly.records[i];
    std::string address = "-";
    if (has_address(s.origin)) {
      address.clear();
      add(address, "0x%08X", s.address);
    }
    add(out, "%5zu  %-15s  %-10s  %10u  %s\n", i + 1, kind_name(r.kind), address.c_str(), r.length,
        source_text(s, assembly.layout).c_str());
  }
  add(out, "totals: %zu records, %llu bytes to send\n", records.size(),
      static_cast<unsigned long long>(to_send));

  out += "\nSysCfg entries used\n";
  std::vector<const RecordSource*> used;
  for (const RecordSource& s : assembly.records) {
    if (s.origin != RecordOrigin::Calibration) continue;
    bool seen = false;
    for (const RecordSource* u : used) seen = seen || u->entry.index == s.entry.index;
    if (!seen) used.push_back(&s);
  }
  if (used.empty()) {
    out += "  none\n";
  } else {
    add(out, "%7s  %-4s  %-5s  %10s  %10s  %s\n", "entry", "key", "kind", "length", "offset",
        "provider");
    for (const RecordSource* u : used) {
      add(out, "%7u  %-4s  %-5s  %10u  %10u  %s\n", u->entry.index, key_text(u->entry).c_str(),
          u->entry.jumbo ? "jumbo" : "plain", u->entry.length, u->entry.offset,
          shown_text(u->provider).c_str());
    }
  }
  for (const std::string& provider : assembly.skipped) {
    std::string_view key = "?";
    for (const CalibrationProvider& p : kCalibrationProviders) {
      if (p.name == provider) key = p.key;
    }
    add(out, "  %s (%.*s): no bytes; optional, so no record\n", provider.c_str(),
        static_cast<int>(key.size()), key.data());
  }
}

const char* fate_text(const ListLine& line, std::string_view cut) {
  switch (line.fate) {
    case ListLineFate::NoSeparator:
      // Nothing before the cut: the line was empty or began a comment.
      if (cut.empty()) return line.text.starts_with('#') ? "skipped: comment" : "skipped: empty";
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

void add_list(std::string& out, const SelectionReport& report) {
  add_field(out, "firmware list", shown_text(report.list_path));
  if (!report.list_opened) return;
  add(out, "%6s  %-21s  %s\n", "line", "fate", "text");
  unsigned number = 1;
  bool continued = false;
  bool used = false;
  for (const ListLine& line : report.lines) {
    std::string_view text = line.text;
    const bool ends = !text.empty() && text.back() == '\n';
    if (ends) text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // What the daemon looks at: the line up to a '#', CR or LF.
    const std::string_view cut = text.substr(0, text.find_first_of("#\r\n"));
    std::string label = std::to_string(number);
    if (continued) label += "+";
    add(out, "%6s  %-21s  %s\n", label.c_str(), fate_text(line, cut), shown_text(text).c_str());
    used = used || line.fate == ListLineFate::Used;
    // A line longer than the buffer is read in pieces, each handled as a
    // line: the pieces after the first are numbered N+.
    continued = !ends;
    if (ends) ++number;
  }
  if (used) out += "the rest of the list is not read\n";
  else out += "end of the list: no line built a sequence\n";
}

}  // namespace

std::string shown_text(std::string_view text) {
  bool plain = !text.empty() && text.front() != ' ' && text.back() != ' ';
  for (const char c : text) plain = plain && c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  if (plain) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += c;
        } else {
          add(out, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
        }
    }
  }
  return out + "\"";
}

std::string check_report_text(const SelectionReport& report, const DownloadSequence* sequence) {
  std::string out;
  if (report.list_form) {
    add_list(out, report);
    out += "\n";
  }
  if (report.assembled) {
    add_field(out, "personality", shown_text(report.personality));
    add_field(out, "firmware file", shown_text(report.firmware_path));
  }
  if (report.assembled || !report.list_form)
    add_field(out, "SysCfg", shown_text(report.syscfg_path));
  if (sequence) add_sequence(out, *sequence, report.assembly);
  if (report.assembled) out += "\n";
  out += sequence ? kCheckWouldSend
                  : "kz-touchd would stop here, with status 1, without opening /dev/kz-touch.\n";
  return out;
}

std::string syscfg_listing_text(std::string_view path, const SyscfgListing& listing, int status) {
  std::string out;
  add_field(out, "SysCfg", shown_text(path));
  if (listing.loaded) {
    add_field(out, "bytes read", std::to_string(listing.bytes_read));
  }
  if (listing.has_header) {
    const SyscfgHeader& h = listing.header;
    const char code[4] = {static_cast<char>(h.magic >> 24), static_cast<char>(h.magic >> 16),
                          static_cast<char>(h.magic >> 8), static_cast<char>(h.magic)};
    std::string magic = shown_text(std::string_view(code, 4));
    add(magic, " (0x%08X)", h.magic);
    add_field(out, "magic", magic);
    add_field(out, "declared size", std::to_string(h.declared_size));
    add_field(out, "entries", std::to_string(h.entry_count));
  }
  if (listing.header_valid && !listing.entries.empty()) {
    out += "\n";
    add(out, "%7s  %-4s  %-5s  %10s  %10s\n", "entry", "key", "kind", "length", "offset");
    for (const SyscfgEntryInfo& e : listing.entries) {
      std::string note;
      for (const uint32_t misfit : listing.misfits) {
        if (misfit == e.index) note = "  does not fit";
      }
      // The reader answers a key with its first entry.
      for (const SyscfgEntryInfo& earlier : listing.entries) {
        if (earlier.index >= e.index) break;
        if (std::string_view(earlier.key, 4) == std::string_view(e.key, 4)) {
          note.clear();
          add(note, "  hidden by entry %u", earlier.index);
          break;
        }
      }
      add(out, "%7u  %-4s  %-5s  %10u  %10u%s\n", e.index, key_text(e).c_str(),
          e.jumbo ? "jumbo" : "plain", e.length, e.offset, note.c_str());
    }
  }
  out += "\n";
  if (status == 0) {
    out += "kz-touchd can read every entry of this image.\n";
  } else if (!listing.header_valid) {
    out += "kz-touchd can read no entry of this image.\n";
  } else {
    out += "kz-touchd cannot read the entries that do not fit; it reads the others.\n";
  }
  return out;
}
