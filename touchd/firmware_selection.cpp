#include "touchd/firmware_selection.h"

#include <sys/stat.h>

#include <cstring>

#include "sequence/file_handle.h"
#include "sequence/firmware_assembly.h"

namespace {

// The first line that builds a sequence wins; the lines after it are not read.
std::unique_ptr<DownloadSequence> load_from_list(FILE* list, const char* syscfg_path) {
  char line[kListLineSize];
  while (std::fgets(line, sizeof line, list)) {
    FirmwareListEntry entry;
    if (!parse_firmware_list_line(line, entry)) continue;
    // A listed firmware that is not installed on this board is no error.
    struct stat info;
    if (stat(entry.firmware_path, &info) != 0) continue;
    if (auto sequence = assemble_firmware(entry.personality, entry.firmware_path, syscfg_path)) {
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

std::unique_ptr<DownloadSequence> load_firmware(int argc, char* argv[]) {
  std::unique_ptr<DownloadSequence> sequence;
  if (argc == 4) {
    sequence = assemble_firmware(argv[1], argv[2], argv[3]);
  } else if (argc == 3) {
    FileHandle list(std::fopen(argv[1], "r"));
    if (!list) {
      std::fputs("failed opening firmware list\n", stderr);
      return nullptr;
    }
    sequence = load_from_list(list.get(), argv[2]);
  } else {
    std::fputs(kUsageText, stderr);
    return nullptr;
  }
  if (!sequence) std::fputs("failed loading firmware\n", stderr);
  return sequence;
}
