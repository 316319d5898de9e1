#include "touchd/firmware_selection.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/file_handle.h"
#include "sequence/firmware_assembly.h"
#include "touchd/course.h"

namespace {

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
      ++trace.untraced.not_built;
      break;
    case ListLineFate::Used:  // never: the lines after it are not read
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

// A line split into a pair, whose fate is yet to come.
void trace_pair(ListLine* line, const FirmwareListEntry& pair) {
  if (!line) return;
  line->personality = pair.personality;
  line->firmware_path = pair.firmware_path;
}

void trace_fate(ListLine* line, ListLineFate fate) {
  if (line) line->fate = fate;
}

// What became of building one pair.
struct Built {
  std::unique_ptr<DownloadSequence> sequence;  // none when it did not build
  bool out_of_memory = false;                  // it did not for want of memory
};

// Builds the sequence of one pair, `list_line` as for Course::building:
// traced, told, and chosen when it builds. Memory that runs out anywhere in
// the build, for the allocator or for a system call, leaves errno ENOMEM
// as the build gives up: what it printed and the files it closed on the
// way out leave errno as it was.
Built build_pair(const FirmwareListEntry& pair, uint64_t list_line, const char* syscfg_path,
                 Course& course) {
  AssemblyTrace* assembly = course.building(pair, list_line);
  errno = 0;
  Built built{assemble_firmware(pair.personality, pair.firmware_path, syscfg_path, assembly)};
  built.out_of_memory = !built.sequence && errno == ENOMEM;
  if (built.sequence) course.built(pair, list_line);
  return built;
}

// What the list's lines came to, for the notice when none builds.
struct ListCounts {
  uint64_t pairs = 0;  // lines split into a pair
  uint64_t found = 0;  // of those, lines whose firmware file exists
};

// One line of the list, read as line `number`, `traced` its place in the
// trace (null without one): split into a pair, its firmware file found,
// built. What it built, or none; a build that ran out of memory is told
// as the last notice.
Built try_list_line(char* line, uint64_t number, ListLine* traced, const char* syscfg_path,
                    Course& course, ListCounts& counts) {
  FirmwareListEntry entry;
  const bool split = parse_firmware_list_line(line, entry);
  trace_cut(traced, entry);
  if (!split) return {};
  trace_pair(traced, entry);
  ++counts.pairs;
  // A listed firmware that is not installed on this board is no error.
  struct stat info;
  if (stat(entry.firmware_path, &info) != 0) {
    trace_fate(traced, ListLineFate::FileMissing);
    return {};
  }
  ++counts.found;
  Built built = build_pair(entry, number, syscfg_path, course);
  trace_fate(traced, built.sequence ? ListLineFate::Used : ListLineFate::NotBuilt);
  if (built.out_of_memory) course.not_built(entry, ENOMEM);
  return built;
}

// The first line that builds a sequence wins; the lines after it are not
// read. A line whose build ran out of memory ends the list as well: it says
// nothing of that line, and the next one is no choice of the list's.
std::unique_ptr<DownloadSequence> load_from_list(FILE* list, const char* list_path,
                                                 const char* syscfg_path, Course& course) {
  char line[kListLineSize];
  // For the trace and the notices: the piece read and its line's number.
  ListPiece piece;
  ListCounts counts;
  SelectionTrace* trace = course.trace();
  while (read_list_line(line, list, course.followed() ? &piece : nullptr)) {
    ListLine* traced = trace ? &trace_line(*trace, piece) : nullptr;
    Built built = try_list_line(line, piece.number, traced, syscfg_path, course, counts);
    if (built.sequence || built.out_of_memory) return std::move(built.sequence);
  }
  course.none_built(list_path, counts.pairs, counts.found);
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

std::unique_ptr<DownloadSequence> load_firmware(int argc, char* argv[], Course& course) {
  std::unique_ptr<DownloadSequence> sequence;
  if (argc == 4) {
    course.explicit_form(argv[3]);
    const FirmwareListEntry pair{argv[1], argv[2]};
    Built built = build_pair(pair, 0, argv[3], course);
    sequence = std::move(built.sequence);
    if (!sequence) course.not_built(pair, built.out_of_memory ? ENOMEM : 0);
  } else if (argc == 3) {
    course.list_form(argv[1], argv[2]);
    FileHandle list(std::fopen(argv[1], "r"));
    if (!list) {
      const int error = errno;
      std::fputs("failed opening firmware list\n", stderr);
      course.list_unopened(error, argv[1]);
      return nullptr;
    }
    course.list_opened();
    sequence = load_from_list(list.get(), argv[1], argv[2], course);
  } else {
    std::fputs(kUsageText, stderr);
    course.usage_error(argc);
    return nullptr;
  }
  if (!sequence) std::fputs("failed loading firmware\n", stderr);
  return sequence;
}
