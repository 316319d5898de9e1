// interpose.cpp - the simulated device's hold on the C library: the open
// family for /dev/kz-touch, and read, write, ioctl and close on the
// descriptors it handed out. Pauses are recorded and not slept. Every
// other call passes through unchanged to the next definition
// (dlsym(RTLD_NEXT)), which may be the C library or a sanitizer's
// interceptor.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sim/device_model.h"
#include "sim/kzsim.h"
#include "sim/summary.h"

extern "C" {
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
ssize_t __read_chk(int fd, void* buffer, size_t length, size_t buffer_length);
[[noreturn]] void __chk_fail(void);
extern char** environ;
}

namespace {

using kzsim::Device;

constexpr char kDevicePath[] = "/dev/kz-touch";
constexpr int kMaxFd = 4096;

using OpenFn = int (*)(const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using OpenatFn = int (*)(int, const char*, int, ...);
using Openat2Fn = int (*)(int, const char*, int);
using ReadFn = ssize_t (*)(int, void*, size_t);
using ReadChkFn = ssize_t (*)(int, void*, size_t, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);

struct RealCalls {
  OpenFn open;
  OpenFn open64;
  Open2Fn open_2;
  Open2Fn open64_2;
  OpenatFn openat;
  OpenatFn openat64;
  Openat2Fn openat_2;
  Openat2Fn openat64_2;
  ReadFn read;
  ReadChkFn read_chk;
  WriteFn write;
  CloseFn close;
  IoctlFn ioctl;
};

template <typename Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

const RealCalls& real() {
  static const RealCalls calls = [] {
    const int saved = errno;
    RealCalls c{};
    c.open = next_definition<OpenFn>("open");
    c.open64 = next_definition<OpenFn>("open64");
    c.open_2 = next_definition<Open2Fn>("__open_2");
    c.open64_2 = next_definition<Open2Fn>("__open64_2");
    c.openat = next_definition<OpenatFn>("openat");
    c.openat64 = next_definition<OpenatFn>("openat64");
    c.openat_2 = next_definition<Openat2Fn>("__openat_2");
    c.openat64_2 = next_definition<Openat2Fn>("__openat64_2");
    c.read = next_definition<ReadFn>("read");
    c.read_chk = next_definition<ReadChkFn>("__read_chk");
    c.write = next_definition<WriteFn>("write");
    c.close = next_definition<CloseFn>("close");
    c.ioctl = next_definition<IoctlFn>("ioctl");
    errno = saved;
    return c;
  }();
  return calls;
}

// Descriptors handed out for the device: each is a real descriptor on an
// empty memory file, so its number cannot clash with any other, and bytes
// that reach it without passing through write() stay there to be noted.
std::atomic<bool> sim_fds[kMaxFd];

bool is_sim_fd(int fd) { return fd >= 0 && fd < kMaxFd && sim_fds[fd].load(); }

struct SimState {
  std::mutex mutex;
  Device device;
  size_t written = 0;  // events already in the transcript file
  int transcript_fd = -1;
  std::string text;             // what the C API last handed out
  std::vector<int> device_fds;  // those open, oldest first
};

void write_all(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = real().write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Appends the events not yet written to the transcript file.
void flush_transcript(SimState& s) {
  if (s.transcript_fd < 0) {
    s.written = s.device.events.size();
    return;
  }
  std::string lines;
  for (; s.written < s.device.events.size(); ++s.written) {
    lines += kzsim::format_event(s.device.events[s.written]);
    lines += '\n';
  }
  const int saved = errno;
  write_all(s.transcript_fd, lines);
  errno = saved;
}

// The device's own files stay off descriptors 0-2: a program started with
// one of them closed finds it closed, as it would without the device.
int open_output(const std::string& path) {
  if (path == "-") return 1;
  const int fd = real().open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  real().close(fd);
  return moved;
}

void open_transcript(SimState& s) {
  if (s.transcript_fd > 2) real().close(s.transcript_fd);
  s.transcript_fd = -1;
  s.written = 0;
  if (s.device.config.transcript_path.empty()) return;
  s.transcript_fd = open_output(s.device.config.transcript_path);
  flush_transcript(s);
}

[[noreturn]] void bad_setting(const std::string& name, const std::string& why) {
  write_all(2, "kzsim: " + name + ": " + why + "\n");
  _exit(kzsim::kExitBadSetting);
}

void configure_from_environment(SimState& s) {
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text = *entry;
    if (!text.starts_with("KZSIM_")) continue;
    const size_t eq = text.find('=');
    const std::string name(text.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos ? "" : text.substr(eq + 1);
    std::string why;
    if (!kzsim::apply_setting(s.device.config, name, value, why)) bad_setting(name, why);
  }
  open_transcript(s);
}

SimState& state() {
  // Never destroyed: other libraries may still write at exit.
  static SimState* s = [] {
    const int saved = errno;
    auto* created = new SimState;
    configure_from_environment(*created);
    errno = saved;
    return created;
  }();
  return *s;
}

struct Result {
  int64_t value;
  int error;
};

int64_t finish(Result r) {
  if (r.value < 0) errno = r.error;
  return r.value;
}

bool is_device_path(const char* path) { return path && std::strcmp(path, kDevicePath) == 0; }

// Bytes written to a device descriptor other than through write() (the C
// library's own writes, as perror makes them through a copy of standard
// error) would reach the controller as a transfer: each batch is noted
// ("! N bytes written past write()"), then the file emptied.
void note_stray_bytes(SimState& s) {
  for (const int fd : s.device_fds) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size == 0) continue;
    kzsim::add_note(s.device, std::to_string(st.st_size) + " bytes written past write()");
    (void)!ftruncate(fd, 0);
    lseek(fd, 0, SEEK_SET);
  }
}

// A descriptor for the device: a memory file, or /dev/null where there is
// none.
int device_descriptor(int flags) {
  const int fd = memfd_create("kz-touch", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0u);
  if (fd >= 0) return fd;
  return real().open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
}

int device_open(const char* path, int flags) {
  SimState& s = state();
  Result r{-1, 0};
  {
    std::lock_guard lock(s.mutex);
    kzsim::Event ev;
    ev.kind = kzsim::EventKind::Open;
    ev.path = path;
    ev.flags = flags;
    if (const kzsim::FaultRule* fault = kzsim::next_call(s.device, "open")) {
      ev.injected = true;
      r.error = fault->error;
    } else {
      const int fd = device_descriptor(flags);
      if (fd < 0) {
        r.error = errno;
      } else if (fd >= kMaxFd) {
        real().close(fd);
        r.error = EMFILE;
      } else {
        sim_fds[fd] = true;
        s.device_fds.push_back(fd);
        ++s.device.attempt;
        r.value = fd;
      }
    }
    ev.result = r.value;
    ev.error = r.value < 0 ? r.error : 0;
    kzsim::add_event(s.device, std::move(ev));
    flush_transcript(s);
  }
  return static_cast<int>(finish(r));
}

int device_close(int fd) {
  SimState& s = state();
  Result r{0, 0};
  {
    std::lock_guard lock(s.mutex);
    note_stray_bytes(s);
    sim_fds[fd] = false;
    std::erase(s.device_fds, fd);
    if (real().close(fd) != 0) r = {-1, errno};
    kzsim::Event ev;
    ev.kind = kzsim::EventKind::Close;
    ev.fd = fd;
    ev.result = r.value;
    ev.error = r.error;
    kzsim::add_event(s.device, std::move(ev));
    flush_transcript(s);
  }
  return static_cast<int>(finish(r));
}

ssize_t device_write(const void* bytes, size_t length) {
  SimState& s = state();
  Result r{};
  {
    std::lock_guard lock(s.mutex);
    note_stray_bytes(s);
    r.value = kzsim::device_write(s.device, static_cast<const uint8_t*>(bytes), length, r.error);
    flush_transcript(s);
  }
  return finish(r);
}

ssize_t device_read(void* bytes, size_t length) {
  SimState& s = state();
  Result r{};
  {
    std::lock_guard lock(s.mutex);
    note_stray_bytes(s);
    r.value = kzsim::device_read(s.device, static_cast<uint8_t*>(bytes), length, r.error);
    flush_transcript(s);
  }
  return finish(r);
}

int device_ioctl(unsigned long request, void* argument) {
  SimState& s = state();
  Result r{};
  {
    std::lock_guard lock(s.mutex);
    note_stray_bytes(s);
    r.value =
        kzsim::device_request(s.device, request, reinterpret_cast<uintptr_t>(argument), r.error);
    flush_transcript(s);
  }
  return static_cast<int>(finish(r));
}

// A field of /proc/self/status ("VmRSS:", "VmHWM:") in KiB; -1 when unknown.
long status_kib(const char* field) {
  std::string status;
  const int in = real().open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    char chunk[4096];
    ssize_t n;
    while ((n = real().read(in, chunk, sizeof chunk)) > 0)
      status.append(chunk, static_cast<size_t>(n));
    real().close(in);
  }
  const size_t at = status.find(field);
  return at == std::string::npos
             ? -1
             : std::strtol(status.c_str() + at + std::strlen(field), nullptr, 10);
}

// The resident set when the library was loaded, before the program's main:
// the baseline of KZSIM_USAGE.
long g_rss_at_load_kib = -1;

// For measurements (KZSIM_USAGE): the process's CPU time and memory at the
// moment the simulated device ends the run, before anything of the exit
// runs. One line of key=value figures.
void write_usage(const SimState& s, const char* outcome) {
  if (s.device.config.usage_path.empty()) return;
  const long rss = status_kib("VmRSS:");
  const long hwm = status_kib("VmHWM:");
  // What the transcript itself holds, which the device would not.
  size_t held = s.device.events.capacity() * sizeof(kzsim::Event);
  for (const kzsim::Event& ev : s.device.events) held += ev.bytes.capacity() + ev.name.capacity();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  char line[256];
  std::snprintf(line, sizeof line,
                "end=%s user_s=%ld.%06ld sys_s=%ld.%06ld vm_rss_kib=%ld vm_hwm_kib=%ld"
                " vm_rss_at_load_kib=%ld transcript_kib=%zu\n",
                outcome, static_cast<long>(usage.ru_utime.tv_sec),
                static_cast<long>(usage.ru_utime.tv_usec), static_cast<long>(usage.ru_stime.tv_sec),
                static_cast<long>(usage.ru_stime.tv_usec), rss, hwm, g_rss_at_load_kib,
                held / 1024);
  const int fd = open_output(s.device.config.usage_path);
  if (fd < 0) return;
  write_all(fd, line);
  if (fd > 2) real().close(fd);
}

void record_pause(const char* function, uint64_t micros) {
  SimState& s = state();
  kzsim::PauseOutcome outcome;
  {
    std::lock_guard lock(s.mutex);
    note_stray_bytes(s);
    outcome = kzsim::device_pause(s.device, function, micros);
    flush_transcript(s);
  }
  // Outside the lock: exit runs the destructor below, which takes it.
  if (outcome == kzsim::PauseOutcome::Resident) {
    write_usage(s, "resident");
    std::exit(kzsim::kExitResident);
  }
  if (outcome == kzsim::PauseOutcome::PauseLimit) {
    write_usage(s, "pause-limit");
    std::exit(kzsim::kExitPauseLimit);
  }
}

uint64_t timespec_micros(const timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
}

bool timespec_valid(const timespec* t) {
  return t && t->tv_sec >= 0 && t->tv_nsec >= 0 && t->tv_nsec < 1000000000;
}

bool needs_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

[[gnu::constructor]] void load() {
  state();
  const int saved = errno;
  if (!state().device.config.usage_path.empty()) g_rss_at_load_kib = status_kib("VmRSS:");
  errno = saved;
}

[[gnu::destructor]] void unload() {
  SimState& s = state();
  std::lock_guard lock(s.mutex);
  flush_transcript(s);
  if (s.device.config.summary_path.empty()) return;
  const int fd = open_output(s.device.config.summary_path);
  if (fd < 0) return;
  write_all(fd, kzsim::summarize(s.device.events));
  if (fd > 2) real().close(fd);
}

}  // namespace

// The C library's calls.

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (is_device_path(path)) return device_open(path, flags);
  return real().open(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (is_device_path(path)) return device_open(path, flags);
  return real().open64(path, flags, mode);
}

extern "C" int __open_2(const char* path, int flags) {
  if (is_device_path(path)) return device_open(path, flags);
  return real().open_2(path, flags);
}

extern "C" int __open64_2(const char* path, int flags) {
  if (is_device_path(path)) return device_open(path, flags);
  return real().open64_2(path, flags);
}

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (is_device_path(path)) return device_open(path, flags);
  return real().openat(dirfd, path, flags, mode);
}

extern "C" int openat64(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (is_device_path(path)) return device_open(path, flags);
  return real().openat64(dirfd, path, flags, mode);
}

extern "C" int __openat_2(int dirfd, const char* path, int flags) {
  if (is_device_path(path)) return device_open(path, flags);
  return real().openat_2(dirfd, path, flags);
}

extern "C" int __openat64_2(int dirfd, const char* path, int flags) {
  if (is_device_path(path)) return device_open(path, flags);
  return real().openat64_2(dirfd, path, flags);
}

extern "C" ssize_t read(int fd, void* buffer, size_t length) {
  if (is_sim_fd(fd)) return device_read(buffer, length);
  return real().read(fd, buffer, length);
}

extern "C" ssize_t __read_chk(int fd, void* buffer, size_t length, size_t buffer_length) {
  if (!is_sim_fd(fd)) return real().read_chk(fd, buffer, length, buffer_length);
  if (length > buffer_length) __chk_fail();
  return device_read(buffer, length);
}

extern "C" ssize_t write(int fd, const void* bytes, size_t length) {
  if (is_sim_fd(fd)) return device_write(bytes, length);
  return real().write(fd, bytes, length);
}

extern "C" int close(int fd) {
  if (is_sim_fd(fd)) return device_close(fd);
  return real().close(fd);
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* argument = va_arg(ap, void*);
  va_end(ap);
  if (is_sim_fd(fd)) return device_ioctl(request, argument);
  return real().ioctl(fd, request, argument);
}

// The pauses.

extern "C" int usleep(useconds_t microseconds) {
  record_pause("usleep", microseconds);
  return 0;
}

extern "C" unsigned int sleep(unsigned int seconds) {
  record_pause("sleep", static_cast<uint64_t>(seconds) * 1000000);
  return 0;
}

extern "C" int nanosleep(const timespec* requested, timespec* remaining) {
  if (!timespec_valid(requested)) {
    errno = EINVAL;
    return -1;
  }
  record_pause("nanosleep", timespec_micros(*requested));
  if (remaining) *remaining = timespec{};
  return 0;
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec* requested,
                               timespec* remaining) {
  if (!timespec_valid(requested)) return EINVAL;
  uint64_t micros = timespec_micros(*requested);
  if (flags & TIMER_ABSTIME) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return EINVAL;
    const uint64_t at = timespec_micros(now);
    micros = micros > at ? micros - at : 0;
  }
  record_pause("clock_nanosleep", micros);
  if (remaining && !(flags & TIMER_ABSTIME)) *remaining = timespec{};
  return 0;
}

// The control interface.

extern "C" void kzsim_reset(void) {
  SimState& s = state();
  std::lock_guard lock(s.mutex);
  for (int fd = 0; fd < kMaxFd; ++fd) {
    if (sim_fds[fd].exchange(false)) real().close(fd);
  }
  s.device_fds.clear();
  if (s.transcript_fd > 2) real().close(s.transcript_fd);
  s.transcript_fd = -1;
  s.written = 0;
  s.device = Device{};
  s.text.clear();
}

extern "C" int kzsim_set(const char* name, const char* value) {
  if (!name || !value) return -1;
  SimState& s = state();
  std::lock_guard lock(s.mutex);
  std::string why;
  if (!kzsim::apply_setting(s.device.config, name, value, why)) return -1;
  if (std::strcmp(name, "KZSIM_TRANSCRIPT") == 0) open_transcript(s);
  return 0;
}

extern "C" const char* kzsim_transcript(void) {
  SimState& s = state();
  std::lock_guard lock(s.mutex);
  s.text.clear();
  for (const kzsim::Event& ev : s.device.events) {
    s.text += kzsim::format_event(ev);
    s.text += '\n';
  }
  return s.text.c_str();
}

extern "C" const char* kzsim_summary(void) {
  SimState& s = state();
  std::lock_guard lock(s.mutex);
  s.text = kzsim::summarize(s.device.events);
  return s.text.c_str();
}

extern "C" size_t kzsim_event_count(void) {
  SimState& s = state();
  std::lock_guard lock(s.mutex);
  return s.device.events.size();
}

extern "C" const void* kzsim_event_buffer(size_t index) {
  SimState& s = state();
  std::lock_guard lock(s.mutex);
  return index < s.device.events.size() ? s.device.events[index].address : nullptr;
}

extern "C" uint64_t kzsim_hash(const void* bytes, size_t length) {
  return kzsim::hash_bytes(static_cast<const uint8_t*>(bytes), length);
}
