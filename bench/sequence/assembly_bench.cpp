// assembly_bench - the cost of assemble_firmware on top of Mini-XML's
// parse of the same file, and the memory it takes.
//
//   assembly_bench gen DIR MB
//       writes DIR/array-MB.mtprops (blob-array layout: four images of
//       MB/4 MiB and a configuration), DIR/single-MB.mtprops (single-blob
//       layout: one image of MB MiB), both for personality C1F5D,2, and
//       DIR/syscfg.img with the calibration they load.
//   assembly_bench time-mxml FILE ROUNDS
//       mxmlLoadFile alone (opaque mode, as the reader loads), best of
//       ROUNDS.
//   assembly_bench time-assembly FILE SYSCFG ROUNDS
//       assemble_firmware on the same file, best of ROUNDS.
//   assembly_bench mem-mxml FILE
//       mxmlLoadFile alone: resident set before and after, and the peak.
//   assembly_bench mem-assembly FILE SYSCFG
//       assemble_firmware, its sequence kept: resident set before, the
//       bytes the sequence holds, and the peak.
//   assembly_bench time-process STATUS COMMAND [ARG...]
//       runs COMMAND as a process of its own, its output to /dev/null, and
//       prints its CPU time from exec to exit (as the kernel counts it for
//       the child, to the microsecond); fails unless it exits with STATUS.
//       For kz-touchd with no device: process start to the missing device.
//
// Prints one line of key=value figures: times in seconds of the process's
// CPU time (user and system), sizes in KiB.
#include <fcntl.h>
#include <mxml.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_util.h"
#include "bench/mxml_baseline.h"
#include "sequence/firmware_assembly.h"
#include "samples/firmware_plist.h"
#include "samples/syscfg_image.h"

namespace {

// The machine's cores are shared: the process's own CPU time (user and
// system) is steadier than the wall clock.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr const char* kPersonality = "C1F5D,2";

size_t sequence_bytes(const DownloadSequence& sequence, size_t* records = nullptr) {
  size_t bytes = 0, n = 0;
  for (const DownloadRecord* r = sequence.head.get(); r; r = r->next.get(), ++n) bytes += r->length;
  if (records) *records = n;
  return bytes;
}

int run_gen(const std::string& dir, int megabytes) {
  const size_t image_bytes = (size_t{1} << 20) * static_cast<size_t>(megabytes);
  FirmwareConfig config = sample_firmware_config();
  config.calibration.push_back({0x10009600, "prox-calibration"});
  PersonalityFirmware array{.personality = kPersonality, .config = config};
  for (uint32_t i = 0; i < 4; ++i) array.images.push_back(made_up_image(image_bytes / 4, i + 1));
  const PersonalityFirmware single{.personality = kPersonality,
                                   .layout = FirmwareLayout::SingleBlob,
                                   .images = {made_up_image(image_bytes, 9)}};
  const std::string suffix = std::to_string(megabytes) + ".mtprops";
  SyscfgImage image;
  image.entries = {syscfg_jumbo("MtCl", syscfg_ramp(4096)), syscfg_jumbo("PxCl", syscfg_ramp(512))};
  const std::vector<uint8_t> syscfg = build_syscfg(image);
  if (!write_text_file(dir + "/array-" + suffix, firmware_plist_text(std::span(&array, 1))) ||
      !write_text_file(dir + "/single-" + suffix, firmware_plist_text(std::span(&single, 1))) ||
      !write_text_file(dir + "/syscfg.img", std::string(syscfg.begin(), syscfg.end()))) {
    std::fprintf(stderr, "assembly_bench: cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}

// Each step is timed in a process of its own, so that neither inherits the
// allocator's state (its mmap threshold moves as large blocks come and go)
// from the other.
int run_time_mxml(const char* path, int rounds) {
  double best = 1e9;
  for (int round = 0; round < rounds; ++round) {
    const double start = cpu_seconds();
    mxml_node_t* tree = load_mxml(path);
    const double took = cpu_seconds() - start;
    if (!tree) return 1;
    mxmlDelete(tree);
    best = std::min(best, took);
  }
  std::printf("mxml_s=%.6f\n", best);
  return 0;
}

int run_time_assembly(const char* path, const char* syscfg, int rounds) {
  double best = 1e9;
  size_t bytes = 0, records = 0;
  for (int round = 0; round < rounds; ++round) {
    const double start = cpu_seconds();
    std::unique_ptr<DownloadSequence> sequence = assemble_firmware(kPersonality, path, syscfg);
    const double took = cpu_seconds() - start;
    if (!sequence) return 1;
    bytes = sequence_bytes(*sequence, &records);
    best = std::min(best, took);
  }
  std::printf("assembly_s=%.6f records=%zu sequence_kib=%zu\n", best, records, bytes / 1024);
  return 0;
}

int run_mem_assembly(const char* path, const char* syscfg) {
  const long rss_start = current_rss_kib();
  std::unique_ptr<DownloadSequence> sequence = assemble_firmware(kPersonality, path, syscfg);
  if (!sequence) return 1;
  std::printf("rss_start_kib=%ld sequence_kib=%zu rss_end_kib=%ld peak_kib=%ld\n", rss_start,
              sequence_bytes(*sequence) / 1024, current_rss_kib(), peak_rss_kib());
  return 0;
}

int run_time_process(int expected_status, char** command) {
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execv(command[0], command);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return 1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != expected_status) {
    std::fprintf(stderr, "assembly_bench: %s ended with status %d, not %d\n", command[0],
                 WIFEXITED(status) ? WEXITSTATUS(status) : -1, expected_status);
    return 1;
  }
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  std::printf("process_s=%.6f\n", seconds(usage.ru_utime) + seconds(usage.ru_stime));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 4) return run_gen(argv[2], std::atoi(argv[3]));
  if (mode == "time-mxml" && argc == 4)
    return run_time_mxml(argv[2], std::max(1, std::atoi(argv[3])));
  if (mode == "time-assembly" && argc == 5)
    return run_time_assembly(argv[2], argv[3], std::max(1, std::atoi(argv[4])));
  if (mode == "mem-mxml" && argc == 3) return run_mem_mxml(argv[2]);
  if (mode == "mem-assembly" && argc == 4) return run_mem_assembly(argv[2], argv[3]);
  if (mode == "time-process" && argc >= 4) return run_time_process(std::atoi(argv[2]), argv + 3);
  std::fprintf(stderr,
               "usage: assembly_bench gen DIR MB | time-mxml FILE ROUNDS |"
               " time-assembly FILE SYSCFG ROUNDS | mem-mxml FILE |"
               " mem-assembly FILE SYSCFG | time-process STATUS COMMAND [ARG...]\n");
  return 2;
}
