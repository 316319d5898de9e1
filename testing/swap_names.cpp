// swap_names - another user beside a test: as that user, swaps two names in
// a folder with each other, again and again, a bounded number of times.
//
//   swap_names <uid> <folder> <name> <name> <count>
//
// Exits 0 after <count> swaps, 2 when it cannot become the user, 1 when a
// swap fails.

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fputs("usage: swap_names <uid> <folder> <name> <name> <count>\n", stderr);
    return 2;
  }
  const auto id = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
    std::perror("swap_names: becoming the user");
    return 2;
  }
  const int folder = open(argv[2], O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    std::perror("swap_names: opening the folder");
    return 2;
  }
  // Two of them, in a process group of their own (the test ends both):
  // on a busy machine one alone seldom runs beside the program it races.
  (void)setpgid(0, 0);
  const pid_t twin = fork();
  const unsigned long count = std::strtoul(argv[5], nullptr, 10);
  for (unsigned long i = 0; i < count; ++i) {
    if (syscall(SYS_renameat2, folder, argv[3], folder, argv[4], RENAME_EXCHANGE) != 0) {
      std::perror("swap_names: swapping");
      if (twin > 0) kill(twin, SIGKILL);
      return 1;
    }
  }
  if (twin > 0) waitpid(twin, nullptr, 0);
  return 0;
}
