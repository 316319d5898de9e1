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
  last.fate = ListLineFate::NoSeparator;
  last.personality.clear();
  last.firmware_path.clear();
  return last;
}

// The first line that builds a sequence wins; the lines after it are not read.
std::unique_ptr<DownloadSequence> load_from_list(FILE* list, const char* list_path,
                                                 const char* syscfg_path, SelectionTrace* trace,
                                                 FirmwareChoice* chosen) {
  char line[kListLineSize];
  // What the service manager is told: the line of the file, the pairs read
  // and the firmware files found.
  ListPiece piece;
  uint64_t pairs = 0;
  uint64_t found = 0;
  while (read_list_line(line, list, trace || chosen ? &piece : nullptr)) {
    ListLine* traced = nullptr;
    if (trace) traced = &trace_line(*trace, piece);
    FirmwareListEntry entry;
    if (!parse_firmware_list_line(line, entry)) continue;
    if (traced) {
      traced->fate = ListLineFate::FileMissing;
      traced->personality = entry.personality;
      traced->firmware_path = entry.firmware_path;
    }
    ++pairs;
    // A listed firmware that is not installed on this board is no error.
    struct stat info;
    if (stat(entry.firmware_path, &info) != 0) continue;
    ++found;
    if (trace) {
      trace->personality = entry.personality;
      trace->firmware_path = entry.firmware_path;
      trace->assembled = true;
      traced->fate = ListLineFate::NotBuilt;
    }
    if (chosen) {
      notify_service_status("building %s from %s (list line %" PRIu64 ")", entry.personality,
                            entry.firmware_path, piece.number);
    }
    if (auto sequence = assemble_firmware(entry.personality, entry.firmware_path, syscfg_path,
                                          trace ? &trace->assembly : nullptr)) {
      if (traced) traced->fate = ListLineFate::Used;
      if (chosen) *chosen = {entry.personality, entry.firmware_path, piece.number};
      return sequence;
    }
  }
  if (chosen) {
    notify_service_failure(0,
                           "failed loading firmware from %s: %" PRIu64 " pair%s, %" PRIu64
                           " firmware file%s found, none built",
                           list_path, pairs, plural(pairs), found, plural(found));
  }
  return nullptr;
}

}  // namespace

bool parse_firmware_list_line(char* line, FirmwareListEntry& entry) {
  line[std::strcspn(line, "#\n\r")] = '\0';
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
    if (trace) {
      trace->personality = argv[1];
      trace->firmware_path = argv[2];
      trace->syscfg_path = argv[3];
      trace->assembled = true;
    }
    if (chosen) notify_service_status("building %s from %s", argv[1], argv[2]);
    sequence = assemble_firmware(argv[1], argv[2], argv[3], trace ? &trace->assembly : nullptr);
    if (chosen) {
      if (sequence) {
        *chosen = {argv[1], argv[2], 0};
      } else {
        notify_service_failure(0, "failed loading firmware: %s from %s did not build", argv[1],
                               argv[2]);
      }
    }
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
      if (chosen) notify_service_failure(error, "failed opening firmware list %s", argv[1]);
      return nullptr;
    }
    if (trace) trace->list_opened = true;
    sequence = load_from_list(list.get(), argv[1], argv[2], trace, chosen);
  } else {
    std::fputs(kUsageText, stderr);
    if (chosen) {
      const int count = argc > 0 ? argc - 1 : 0;
      notify_service_failure(0, "usage error: %d argument%s, not 2 or 3", count, plural(count));
    }
    return nullptr;
  }
  if (!sequence) std::fputs("failed loading firmware\n", stderr);
  return sequence;
}
