#include "touchd/firmware_selection.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string_view>

#include "common/file_handle.h"
#include "sequence/firmware_assembly.h"
#include "touchd/service_notify.h"

namespace {

const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }

// The piece of the list last read, as the trace and the service manager
// see it: its bytes and the number of its line.
struct ListPiece {
  std::string bytes;       // every byte read, NULs in the line included
  uint64_t number = 0;     // of its line, from 1 (ListLine)
  bool continued = false;  // not the first piece of its line
};

// fgets of the next line of `list` into `line`. With `piece`, also what
// was read and where: the buffer is filled with non-NUL bytes first, so the
// last NUL in it is the one that fgets ended the line with.
bool read_list_line(char (&line)[kListLineSize], FILE* list, ListPiece* piece) {
  if (piece) std::memset(line, '\n', sizeof line);
  if (!std::fgets(line, sizeof line, list)) return false;
  if (piece) {
    const bool line_start = piece->number == 0 || piece->bytes.ends_with('\n');
    piece->bytes.assign(line, std::string_view(line, sizeof line).rfind('\0'));
    piece->continued = !line_start;
    if (line_start) ++piece->number;
  }
  return true;
}

// The trace's place for the line just read: a new one among the first
// kTracedListLines and the one after them, then the last place again,
// whose line is counted by its fate and its strings reused.
ListLine& trace_line(SelectionTrace& trace, const ListPiece& piece) {
  if (trace.lines.size() <= kTracedListLines) {
    return trace.lines.emplace_back(
        ListLine{.text = piece.bytes, .number = piece.number, .continued = piece.continued});
  }
  ListLine& last = trace.lines.back();
  switch (last.fate) {
    case ListLineFate::NoSeparator:
      ++trace.untraced.skipped;
      break;
    case ListLineFate::FileMissing:
      ++trace.untraced.file_missing;
      break;
    case ListLineFate::NotBuilt:
    case ListLineFate::Used:  // never: the lines after it are not read
      ++trace.untraced.not_built;
      break;
  }
  last.text.assign(piece.bytes);
  last.number = piece.number;
  last.continued = piece.continued;
  last.cut = 0;
  last.fate = ListLineFate::NoSeparator;
  last.personality.clear();
  last.firmware_path.clear();
  return last;
}

// The trace's steps: each does nothing without a trace.

// Where the line was cut, split into a pair or not.
void trace_cut(ListLine* line, const FirmwareListEntry& entry) {
  if (line) line->cut = entry.cut;
}

// A line split into a pair, whose firmware file is yet to be found.
void trace_pair(ListLine* line, const FirmwareListEntry& pair) {
  if (!line) return;
  line->fate = ListLineFate::FileMissing;
  line->personality = pair.personality;
  line->firmware_path = pair.firmware_path;
}

void trace_fate(ListLine* line, ListLineFate fate) {
  if (line) line->fate = fate;
}

// The pair of the assemble_firmware call that follows, and its trace.
AssemblyTrace* trace_assembly(SelectionTrace* trace, const FirmwareListEntry& pair) {
  if (!trace) return nullptr;
  trace->personality = pair.personality;
  trace->firmware_path = pair.firmware_path;
  trace->assembled = true;
  return &trace->assembly;
}

// The service manager's notices, one step each, and the pair that built
// for its final status: each does nothing without `chosen`.

// `list_line` is 0 for the pair named on the command line.
void notify_building(const FirmwareChoice* chosen, const FirmwareListEntry& pair,
                     uint64_t list_line) {
  if (!chosen) return;
  if (list_line == 0) {
    notify_service_status("building %s from %s", pair.personality, pair.firmware_path);
  } else {
    notify_service_status("building %s from %s (list line %" PRIu64 ")", pair.personality,
                          pair.firmware_path, list_line);
  }
}

void choose(FirmwareChoice* chosen, const FirmwareListEntry& pair, uint64_t list_line) {
  if (chosen) *chosen = {pair.personality, pair.firmware_path, list_line};
}

void notify_not_built(const FirmwareChoice* chosen, const FirmwareListEntry& pair) {
  if (!chosen) return;
  notify_service_failure(0, "failed loading firmware: %s from %s did not build", pair.personality,
                         pair.firmware_path);
}

void notify_none_built(const FirmwareChoice* chosen, const char* list_path, uint64_t pairs,
                       uint64_t found) {
  if (!chosen) return;
  notify_service_failure(0,
                         "failed loading firmware from %s: %" PRIu64 " pair%s, %" PRIu64
                         " firmware file%s found, none built",
                         list_path, pairs, plural(pairs), found, plural(found));
}

// `error` is the reason fopen gave.
void notify_list_unopened(const FirmwareChoice* chosen, int error, const char* list_path) {
  if (chosen) notify_service_failure(error, "failed opening firmware list %s", list_path);
}

void notify_usage_error(const FirmwareChoice* chosen, int argc) {
  if (!chosen) return;
  const int count = argc > 0 ? argc - 1 : 0;
  notify_service_failure(0, "usage error: %d argument%s, not 2 or 3", count, plural(count));
}

// Builds the sequence of one pair, `list_line` as for notify_building:
// traced, told, and chosen when it builds.
std::unique_ptr<DownloadSequence> build_pair(const FirmwareListEntry& pair, uint64_t list_line,
                                             const char* syscfg_path, SelectionTrace* trace,
                                             FirmwareChoice* chosen) {
  AssemblyTrace* assembly = trace_assembly(trace, pair);
  notify_building(chosen, pair, list_line);
  std::unique_ptr<DownloadSequence> sequence =
      assemble_firmware(pair.personality, pair.firmware_path, syscfg_path, assembly);
  if (sequence) choose(chosen, pair, list_line);
  return sequence;
}

// The first line that builds a sequence wins; the lines after it are not read.
std::unique_ptr<DownloadSequence> load_from_list(FILE* list, const char* list_path,
                                                 const char* syscfg_path, SelectionTrace* trace,
                                                 FirmwareChoice* chosen) {
  char line[kListLineSize];
  // For the trace and the notices: the piece read and its line's number;
  // for the notice when none builds, the pairs read and the files found.
  ListPiece piece;
  uint64_t pairs = 0;
  uint64_t found = 0;
  while (read_list_line(line, list, trace || chosen ? &piece : nullptr)) {
    ListLine* traced = trace ? &trace_line(*trace, piece) : nullptr;
    FirmwareListEntry entry;
    const bool split = parse_firmware_list_line(line, entry);
    trace_cut(traced, entry);
    if (!split) continue;
    trace_pair(traced, entry);
    ++pairs;
    // A listed firmware that is not installed on this board is no error.
    struct stat info;
    if (stat(entry.firmware_path, &info) != 0) continue;
    ++found;
    trace_fate(traced, ListLineFate::NotBuilt);
    if (auto sequence = build_pair(entry, piece.number, syscfg_path, trace, chosen)) {
      trace_fate(traced, ListLineFate::Used);
      return sequence;
    }
  }
  notify_none_built(chosen, list_path, pairs, found);
  return nullptr;
}

}  // namespace

bool parse_firmware_list_line(char* line, FirmwareListEntry& entry) {
  entry.cut = std::strcspn(line, "#\n\r");
  line[entry.cut] = '\0';
  char* separator = line + std::strcspn(line, " \t");
  if (*separator == '\0') return false;
  *separator = '\0';
  entry.personality = line;
  entry.firmware_path = separator + 1 + std::strspn(separator + 1, " \t");
  return true;
}

std::unique_ptr<DownloadSequence> load_firmware(int argc, char* argv[], SelectionTrace* trace,
                                                FirmwareChoice* chosen) {
  std::unique_ptr<DownloadSequence> sequence;
  if (argc == 4) {
    if (trace) trace->syscfg_path = argv[3];
    const FirmwareListEntry pair{argv[1], argv[2]};
    sequence = build_pair(pair, 0, argv[3], trace, chosen);
    if (!sequence) notify_not_built(chosen, pair);
  } else if (argc == 3) {
    if (trace) {
      trace->list_form = true;
      trace->list_path = argv[1];
      trace->syscfg_path = argv[2];
    }
    FileHandle list(std::fopen(argv[1], "r"));
    if (!list) {
      const int error = errno;
      std::fputs("failed opening firmware list\n", stderr);
      notify_list_unopened(chosen, error, argv[1]);
      return nullptr;
    }
    if (trace) trace->list_opened = true;
    sequence = load_from_list(list.get(), argv[1], argv[2], trace, chosen);
  } else {
    std::fputs(kUsageText, stderr);
    notify_usage_error(chosen, argc);
    return nullptr;
  }
  if (!sequence) std::fputs("failed loading firmware\n", stderr);
  return sequence;
}
