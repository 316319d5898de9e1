// kz-touchd-check - what kz-touchd would send, without touching the
// controller: the daemon's own firmware selection and assembly, with its
// messages on standard error, and a report on standard output. Never opens
// /dev/kz-touch.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "touchd/check_report.h"
#include "touchd/course.h"
#include "touchd/firmware_selection.h"

namespace {

// Exit status 1 when the report could not be written whole.
int finish_report(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "kz-touchd-check: cannot write the report: %s\n", std::strerror(errno));
    return 1;
  }
  return status;
}

int write_report(const std::string& text, int status) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return finish_report(status);
}

}  // namespace

// Memory that runs out in a step of the daemon's own gives that step's
// message and its failure; anywhere else (the trace, the report of a great
// many records or entries) the reader's message, and status 1.
int main(int argc, char* argv[]) try {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return write_report(kCheckUsageText, 0);
  if (argc == 3 && std::strcmp(argv[1], "--syscfg") == 0) {
    SyscfgListing listing;
    const int status = syscfg_list(argv[2], listing);
    write_syscfg_listing(stdout, argv[2], listing, status);
    return finish_report(status);
  }
  // The daemon's usage text names the daemon: this one names the check.
  if (argc != 3 && argc != 4) {
    std::fputs(kCheckUsageText, stderr);
    return 1;
  }
  SelectionTrace trace;
  Course course(trace);
  const std::unique_ptr<DownloadSequence> sequence = load_firmware(argc, argv, course);
  return write_report(check_report_text(trace, sequence.get()), sequence ? 0 : 1);
} catch (const std::bad_alloc&) {
  std::fputs("Could not allocate memory.\n", stderr);
  return 1;
}
