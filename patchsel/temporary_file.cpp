#include "patchsel/temporary_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <span>

namespace {

// Linux 5.6 and later: random bytes that never wait for the pool.
#ifndef GRND_INSECURE
constexpr unsigned kRandomInsecure = 0x0004;
#else
constexpr unsigned kRandomInsecure = GRND_INSECURE;
#endif

// Fills `bytes` with bytes no one else can predict.
void fill_random(std::span<uint8_t> bytes) {
  if (getrandom(bytes.data(), bytes.size(), kRandomInsecure) == static_cast<ssize_t>(bytes.size()))
    return;
  if (getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) == static_cast<ssize_t>(bytes.size()))
    return;
  // Early in a boot on a kernel before 5.6, with no other user yet.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                 (static_cast<uint64_t>(getpid()) << 40);
  for (uint8_t& byte : bytes) {
    mix = mix * 6364136223846793005u + 1442695040888963407u;
    byte = static_cast<uint8_t>(mix >> 56);
  }
}

// The new file while a signal that ends the program would leave it
// behind: its folder and name, set before its first byte is written, for
// the handler to remove it. Only what a signal handler may touch.
namespace on_signal {
volatile sig_atomic_t armed = 0;
int folder = -1;
char name[64];
// By signal number: what each did before, and whether it is handled now.
struct sigaction previous[NSIG];
bool handled[NSIG];

// Whether `signal` ends the program unless it is caught or ignored: all
// but those whose default is to be ignored, to stop or to continue, and
// SIGKILL, which cannot be caught.
bool ends_the_program(int signal) {
  switch (signal) {
    case SIGKILL:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGCONT:
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
      return false;
    default:
      return true;
  }
}

// Those signals, the real-time ones included (but those the C library
// keeps for itself, which it does not let a set hold).
sigset_t signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (ends_the_program(signal)) (void)sigaddset(&set, signal);
  }
  return set;
}

// Blocks the signals; gives the mask to restore.
sigset_t hold() {
  const sigset_t set = signals();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &set, &before);
  return before;
}

void release(const sigset_t& before) { sigprocmask(SIG_SETMASK, &before, nullptr); }

extern "C" {
// Removes the new file, then ends the program by the same signal, as it
// would have ended without this handler.
static void remove_and_end(int signal) {
  if (armed) unlinkat(folder, name, 0);
  armed = 0;
  std::signal(signal, SIG_DFL);
  raise(signal);  // delivered as the handler returns
}
}

// Removes `file` in `at` on those signals from now on (on those the caller
// does not ignore). Called with them held: one the caller ignores may be
// caught for a moment, and is ignored again before it could come.
void arm(int at, const std::string& file) {
  folder = at;
  const size_t length = file.copy(name, sizeof name - 1);
  name[length] = '\0';
  armed = 1;
  struct sigaction action {};
  action.sa_handler = remove_and_end;
  action.sa_mask = signals();
  for (int signal = 1; signal < NSIG; ++signal) {
    handled[signal] =
        ends_the_program(signal) && sigaction(signal, &action, &previous[signal]) == 0;
    if (handled[signal] && previous[signal].sa_handler == SIG_IGN) {
      sigaction(signal, &previous[signal], nullptr);
      handled[signal] = false;
    }
  }
}

// The name is renamed or removed: the signals act as before. Called with
// them held.
void disarm() {
  armed = 0;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (handled[signal]) sigaction(signal, &previous[signal], nullptr);
  }
}
}  // namespace on_signal

// ".patchsel-", twelve random letters and digits, ".tmp".
std::string random_name() {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<uint8_t, 12> random{};
  fill_random(random);
  std::string name = ".patchsel-";
  for (const uint8_t byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
  return name + ".tmp";
}

}  // namespace

// The signals are held while the name is made, renamed or removed, so that
// the handler never sees a name that is not the new file's.
int TemporaryFile::create(int folder, mode_t mode) {
  const sigset_t before = on_signal::hold();
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    std::string name = random_name();
    Descriptor file(
        openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    error = file.get() >= 0 ? 0 : errno;
    if (error) continue;
    folder_ = folder;
    name_ = std::move(name);
    file_ = std::move(file);
    on_signal::arm(folder_, name_);
  }
  on_signal::release(before);
  return error;
}

int TemporaryFile::rename_to(const std::string& name) {
  const sigset_t before = on_signal::hold();
  const int error = renameat(folder_, name_.c_str(), folder_, name.c_str()) == 0 ? 0 : errno;
  if (!error) {
    name_.clear();
    on_signal::disarm();
  }
  on_signal::release(before);
  return error;
}

TemporaryFile::~TemporaryFile() {
  if (name_.empty()) return;
  const sigset_t before = on_signal::hold();
  unlinkat(folder_, name_.c_str(), 0);
  on_signal::disarm();
  on_signal::release(before);
}
