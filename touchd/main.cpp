// kz-touchd - brings up the touch controller and stays resident.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "touchd/bring_up.h"
#include "touchd/controller_boot.h"
#include "touchd/course.h"
#include "touchd/firmware_selection.h"

namespace {

// Whoever started the daemon may have left standard input, output or error
// closed; the next open would then take that number, and what is printed
// there (perror's messages) would go to the touch device or a file. Each
// closed one is opened on /dev/null, before anything else is opened. In a
// /dev without it, the read end of a pipe whose write end is closed stands
// in: reads find its end, writes fail.
void open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower ones are open, so either takes the number `fd`.
    int opened = open("/dev/null", O_RDWR);
    if (opened < 0) {
      int ends[2];
      if (pipe(ends) != 0) return;
      close(ends[1]);
      opened = ends[0];
    }
    if (opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

}  // namespace

// Memory that runs out in a step of its own gives that step's message and
// its failure; anywhere else (a string of the service manager's notices)
// the SysCfg reader's message, and status 1.
int main(int argc, char* argv[]) try {
  open_standard_descriptors();
  // Only a service manager that waits for the daemon is told its course;
  // otherwise nothing of it is gathered.
  Course course = Course::for_service_manager();
  std::unique_ptr<DownloadSequence> sequence = load_firmware(argc, argv, course);
  if (!sequence) return 1;
  // Every bring-up attempt replays it; the bring-up frees it once the
  // controller is handed off.
  g_download_sequence = sequence.release();
  return bring_up_controller(course);
} catch (const std::bad_alloc&) {
  std::fputs("Could not allocate memory.\n", stderr);
  return 1;
}
