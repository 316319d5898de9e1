// firmware_list_fuzz - the daemon's list form on an arbitrary firmware list.
//
// The input is the list file. load_firmware runs as the daemon's main calls
// it, with the list and a SysCfg image: each line is split, its firmware
// path looked up and, where it exists, assembled. The paths are taken
// relative to a folder that holds only the files of fuzz_files.h (a firmware
// that builds for each of two personalities, a broken one, one for another
// personality, the SysCfg image); every '/' of the input is read as '_', so
// that no line can name a file outside it (a device or pipe that never ends
// is the user's own choice, not a parsing matter). The working folder is
// that folder during each run only: libFuzzer's own files stay where it was
// started. The daemon's other command lines run once, when the target
// starts.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_files.h"
#include "fuzz/fuzz_support.h"
#include "touchd/course.h"
#include "touchd/firmware_selection.h"

namespace {

std::string g_folder;

void remove_folder() {
  for (const char* name : {kFuzzBlobArrayFile, kFuzzSingleBlobFile, kFuzzBrokenFile,
                           kFuzzNoPersonalityFile, kFuzzSyscfgFile}) {
    unlink((g_folder + "/" + name).c_str());
  }
  rmdir(g_folder.c_str());
}

// The daemon's other command lines, once per run: firmware and SysCfg named
// on the command line, a list that cannot be opened, and a wrong number of
// arguments. Their messages are not the fuzzer's: standard error is
// silenced meanwhile.
void check_other_forms() {
  std::string firmware = g_folder + "/" + kFuzzBlobArrayFile;
  std::string syscfg = g_folder + "/" + kFuzzSyscfgFile;
  std::string missing = g_folder + "/missing.list";
  char program[] = "kz-touchd";
  std::string personality = kFuzzPersonality;
  char* direct[] = {program, personality.data(), firmware.data(), syscfg.data(), nullptr};
  char* no_list[] = {program, missing.data(), syscfg.data(), nullptr};
  char* usage[] = {program, nullptr};

  std::fflush(stderr);
  const int kept = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  FUZZ_CHECK(kept >= 0 && null >= 0 && dup2(null, STDERR_FILENO) == STDERR_FILENO);
  Course nobody;
  const bool direct_built = load_firmware(4, direct, nobody) != nullptr;
  const bool no_list_built = load_firmware(3, no_list, nobody) != nullptr;
  const bool usage_built = load_firmware(1, usage, nobody) != nullptr;
  std::fflush(stderr);
  FUZZ_CHECK(dup2(kept, STDERR_FILENO) == STDERR_FILENO);
  close(kept);
  close(null);
  FUZZ_CHECK(direct_built && !no_list_built && !usage_built);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/kz-firmware-list-fuzz.XXXXXX";
  if (!mkdtemp(folder)) {
    std::perror("fuzz: mkdtemp");
    std::abort();
  }
  g_folder = folder;
  std::atexit(remove_folder);
  if (!write_fuzz_firmware_files(g_folder)) {
    std::fprintf(stderr, "fuzz: cannot write the firmware files in %s\n", folder);
    std::abort();
  }
  check_other_forms();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile list("list");
  static const int started_in = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FUZZ_CHECK(started_in >= 0);

  std::string text(reinterpret_cast<const char*>(data), size);
  std::replace(text.begin(), text.end(), '/', '_');
  list.fill(text);

  FUZZ_CHECK(chdir(g_folder.c_str()) == 0);
  std::string list_path = list.path();
  std::string syscfg_path = kFuzzSyscfgFile;
  char program[] = "kz-touchd";
  char* argv[] = {program, list_path.data(), syscfg_path.data(), nullptr};
  Course nobody;
  const std::unique_ptr<DownloadSequence> sequence = load_firmware(3, argv, nobody);
  FUZZ_CHECK(fchdir(started_in) == 0);

  if (sequence) FUZZ_CHECK(sequence->head && sequence->head->kind == RecordKind::Layout);
  return 0;
}
