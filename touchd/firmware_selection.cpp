#include "touchd/firmware_selection.h"

#include <sys/stat.h>

#include <cstring>
#include <string_view>

#include "common/file_handle.h"
#include "sequence/firmware_assembly.h"

namespace {

// fgets of the next line of `list` into `line`. With `bytes`, also every
// byte read, NULs in the line included: the buffer is filled with non-NUL
// bytes first, so the last NUL in it is the one that fgets ended the line
// with.
bool read_list_line(char (&line)[kListLineSize], FILE* list, std::string* bytes) {
  if (bytes) std::memset(line, '\n', sizeof line);
  if (!std::fgets(line, sizeof line, list)) return false;
  if (bytes) bytes->assign(line, std::string_view(line, sizeof line).rfind('\0'));
  return true;
}

// The first line that builds a sequence wins; the lines after it are not read.
std::unique_ptr<DownloadSequence> load_from_list(FILE* list, const char* syscfg_path,
                                                 SelectionReport* report) {
  char line[kListLineSize];
  std::string bytes;
  while (read_list_line(line, list, report ? &bytes : nullptr)) {
    ListLine* noted = nullptr;
    if (report) noted = &report->lines.emplace_back(ListLine{.text = bytes});
    FirmwareListEntry entry;
    if (!parse_firmware_list_line(line, entry)) continue;
    if (noted) {
      noted->fate = ListLineFate::FileMissing;
      noted->personality = entry.personality;
      noted->firmware_path = entry.firmware_path;
    }
    // A listed firmware that is not installed on this board is no error.
    struct stat info;
    if (stat(entry.firmware_path, &info) != 0) continue;
    if (report) {
      report->personality = entry.personality;
      report->firmware_path = entry.firmware_path;
      report->assembled = true;
      noted->fate = ListLineFate::NotBuilt;
    }
    if (auto sequence = assemble_firmware(entry.personality, entry.firmware_path, syscfg_path,
                                          report ? &report->assembly : nullptr)) {
      if (noted) noted->fate = ListLineFate::Used;
      return sequence;
    }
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

std::unique_ptr<DownloadSequence> load_firmware(int argc, char* argv[], SelectionReport* report) {
  std::unique_ptr<DownloadSequence> sequence;
  if (argc == 4) {
    if (report) {
      report->personality = argv[1];
      report->firmware_path = argv[2];
      report->syscfg_path = argv[3];
      report->assembled = true;
    }
    sequence = assemble_firmware(argv[1], argv[2], argv[3], report ? &report->assembly : nullptr);
  } else if (argc == 3) {
    if (report) {
      report->list_form = true;
      report->list_path = argv[1];
      report->syscfg_path = argv[2];
    }
    FileHandle list(std::fopen(argv[1], "r"));
    if (!list) {
      std::fputs("failed opening firmware list\n", stderr);
      return nullptr;
    }
    if (report) report->list_opened = true;
    sequence = load_from_list(list.get(), argv[2], report);
  } else {
    std::fputs(kUsageText, stderr);
    return nullptr;
  }
  if (!sequence) std::fputs("failed loading firmware\n", stderr);
  return sequence;
}
