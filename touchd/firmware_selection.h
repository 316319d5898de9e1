// firmware_selection.h - the daemon's command line and firmware list: which
// personality and firmware file the download sequence is built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sequence/assembly_trace.h"
#include "sequence/download_record.h"

// The whole usage text, written when the argument count is neither 3 nor 4.
inline constexpr char kUsageText[] =
    "usage: kz-touchd <personality> <fwimage> <syscfg>\n"
    "       <personality> = C1F5D,2\n"
    "       <fwimage> = D10.mtprops\n"
    "       <syscfg> = /dev/block/nvme0n3\n"
    "   or: kz-touchd <fwlist> <syscfg>\n"
    "       <fwlist> = file with <personality> <fwimage> pairs\n";

class Course;

// Turns the command line into the download sequence:
//   kz-touchd <personality> <fwimage> <syscfg>
//   kz-touchd <fwlist> <syscfg>
// The list form tries each line whose firmware file exists, in order, and
// stops reading at the first that builds. Null after printing the usage
// text, "failed opening firmware list" or "failed loading firmware".
// Each step is told to `course` (course.h): traced for kz-touchd-check,
// told to a service manager that waits for kz-touchd (each pair before it
// is built and, when none builds, why), and the pair that built kept for
// the final status. The result and the messages are the same whoever
// follows the course.
std::unique_ptr<DownloadSequence> load_firmware(int argc, char* argv[], Course& course);

// The pair that built the sequence, as kz-touchd tells the service manager.
struct FirmwareChoice {
  std::string personality{};
  std::string firmware_path{};
  uint64_t list_line = 0;  // its line in the firmware list, from 1; 0 in the explicit form
};

// List lines are read into a buffer of this size, so a longer line is
// handled as several lines of at most 255 characters.
inline constexpr int kListLineSize = 256;

struct FirmwareListEntry {
  const char* personality = nullptr;  // empty when the line starts with a blank
  const char* firmware_path = nullptr;
  size_t cut = 0;  // where the line was cut: its bytes before the cut
};

// Splits one list line in place: cuts it at the first '#', LF or CR (so
// also at a NUL), then at the first space or tab (the personality before
// it), and skips further blanks (the path is the rest, trailing blanks
// kept). False when the line holds no separator. Both pointers point into
// `line`; `cut` is set whatever the result.
bool parse_firmware_list_line(char* line, FirmwareListEntry& entry);

// What became of one line of the firmware list.
enum class ListLineFate : uint32_t {
  NoSeparator,  // no blank or tab before a comment or the line end
  FileMissing,  // stat of the firmware path failed
  NotBuilt,     // assemble_firmware printed why and gave none
  Used,         // built the sequence; the lines after it are not read
};

// A line longer than kListLineSize - 1 bytes is read in pieces, each
// handled as a line: the pieces after the first keep the line's number.
// Only a line feed ends a line, wherever a NUL stands before it.
struct ListLine {
  std::string text;        // as read (at most kListLineSize - 1 bytes), NULs
                           // and the line end included
  uint64_t number = 0;     // the line's number in the file, from 1
  bool continued = false;  // a piece after the line's first
  size_t cut = 0;          // the bytes of `text` the daemon reads, before the
                           // cut parse_firmware_list_line made
  ListLineFate fate = ListLineFate::NoSeparator;
  std::string personality{};  // as split, unless NoSeparator
  std::string firmware_path{};
};

// The trace keeps the first this many lines of the list and the last line
// read; the lines between are only counted, so that what the check holds
// does not grow with the list (which may never end).
inline constexpr size_t kTracedListLines = 1000;

// The lines of the list that the trace counts without keeping them, by
// fate (the line used is always the last one read).
struct UntracedLines {
  uint64_t skipped = 0;  // NoSeparator
  uint64_t file_missing = 0;
  uint64_t not_built = 0;
};

// The course of load_firmware, for kz-touchd-check.
struct SelectionTrace {
  bool list_form = false;
  std::string list_path{};
  bool list_opened = false;
  // List form: the first kTracedListLines lines read, in order, then the
  // last one read; `untraced` counts those between.
  std::vector<ListLine> lines{};
  UntracedLines untraced{};
  // The list was read to its end, no line having built; otherwise its
  // reading stopped at the last line read (the line that built, or one
  // whose build ran out of memory).
  bool list_ended = false;
  // The pair of the last assemble_firmware call (the one that built, if
  // any), and the SysCfg path.
  std::string personality{};
  std::string firmware_path{};
  std::string syscfg_path{};
  bool assembled = false;    // assemble_firmware was called
  AssemblyTrace assembly{};  // of that call
};
