/*
 * Turns the steps of one run into marks in a selection trace, notices to a service manager, or
 * nothing. Whether `trace_` and `told_` are set is settled when the Course is made, and no way of
 * making one sets both. Progress goes out through `status_queue_`, while failures and the final
 * status are sent without it. built() and size() keep what ready() later joins with the time since
 * `started_`, so release() has to come after ready().
 */
#include "touchd/course.h"

#include <cinttypes>
#include <cstdio>
#include <cwchar>
#include <utility>

#include "touchd/bring_up.h"
#include "touchd/service_notify.h"
#include "touchd/touch_device.h"

namespace {

// Zero takes the "s" as well: "0 pairs", "1 pair", "2 pairs".
const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }

// Hundredths of a second from `start` to now, on the monotonic clock.
int64_t centiseconds_since(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond difference may be negative and then corrects the seconds: from 1.9 s to 3.1 s
  // is 2000000000 - 800000000 = 1200000000 ns, or 120 hundredths. Widening to 64 bits first keeps
  // the product from overflowing where time_t is narrower.
  const int64_t ns =
      (int64_t{now.tv_sec} - start.tv_sec) * 1000000000 + (int64_t{now.tv_nsec} - start.tv_nsec);
  return ns / 10000000;
}

}  // namespace

Course Course::for_service_manager() {
  Course course;
  if (!service_notify_wanted()) return course;
  course.told_ = true;
  clock_gettime(CLOCK_MONOTONIC, &course.started_);
  // A failure's notice gives errno as the message printed it. The C
  // library's perror, on a standard error not yet used, writes through a
  // second stream, whose opening can fail and change errno; on one used
  // for bytes it writes directly.
  std::fwide(stderr, -1);
  return course;
}

void Course::explicit_form(const char* syscfg_path) {
  if (trace_) trace_->syscfg_path = syscfg_path;
}

void Course::list_form(const char* list_path, const char* syscfg_path) {
  if (!trace_) return;
  trace_->list_form = true;
  trace_->list_path = list_path;
  trace_->syscfg_path = syscfg_path;
}

void Course::list_unopened(int error, const char* list_path) {
  if (told_) notify_service_failure(error, "failed opening firmware list %s", list_path);
}

void Course::list_opened() {
  if (trace_) trace_->list_opened = true;
}

void Course::usage_error(int argc) {
  if (!told_) return;
  // argc counts the program's name too, so argc 2 is told as "1 argument". An argc of 0 is held at
  // 0 rather than told as -1.
  const int count = argc > 0 ? argc - 1 : 0;
  notify_service_failure(0, "usage error: %d argument%s, not 2 or 3", count, plural(count));
}

AssemblyTrace* Course::building(const FirmwareListEntry& pair, uint64_t list_line) {
  if (told_) {
    // Lines of the list are numbered from 1, which leaves 0 free to mean a pair from the command
    // line.
    if (list_line == 0) {
      notify_service_status(status_queue_, "building %s from %s", pair.personality,
                            pair.firmware_path);
    } else {
      notify_service_status(status_queue_, "building %s from %s (list line %" PRIu64 ")",
                            pair.personality, pair.firmware_path, list_line);
    }
  }
  if (!trace_) return nullptr;
  trace_->personality = pair.personality;
  trace_->firmware_path = pair.firmware_path;
  // Says that a build was begun, not that it succeeded. Each further pair of a list overwrites the
  // personality and path, and is handed the same assembly trace.
  trace_->assembled = true;
  return &trace_->assembly;
}

void Course::built(const FirmwareListEntry& pair, uint64_t list_line) {
  // A listed pair points into the line buffer of load_from_list, which is gone by the time ready()
  // runs, so its text is kept in strings here.
  if (told_) chosen_ = {pair.personality, pair.firmware_path, list_line};
}

// For a list this is told only when memory ran out, which ends the list; other lines that fail to
// build show up only in the counts of none_built().
void Course::not_built(const FirmwareListEntry& pair, int error) {
  if (!told_) return;
  notify_service_failure(error, "failed loading firmware: %s from %s did not build",
                         pair.personality, pair.firmware_path);
}

void Course::none_built(const char* list_path, uint64_t pairs, uint64_t found) {
  if (trace_) trace_->list_ended = true;
  if (!told_) return;
  notify_service_failure(0,
                         "failed loading firmware from %s: %" PRIu64 " pair%s, %" PRIu64
                         " firmware file%s found, none built",
                         list_path, pairs, plural(pairs), found, plural(found));
}

const DownloadSize& Course::size() {
  // `sized_` is set even when there is no sequence yet, so a call made too early would fix the
  // default size for the rest of the run.
  if (!sized_ && g_download_sequence) size_ = download_size(*g_download_sequence);
  sized_ = true;
  return size_;
}

void Course::resetting(int attempt) {
  if (!told_) return;
  notify_service_status(status_queue_,
                        "attempt %d of %d: resetting, downloading %" PRIu64 " bytes in %" PRIu64
                        " records",
                        attempt, kBringUpAttempts, size().bytes, size().records);
}

void Course::open_failed(int error, int attempt) {
  if (!told_) return;
  notify_service_failure(error, "attempt %d of %d: failed opening %s", attempt, kBringUpAttempts,
                         kTouchDevicePath);
}

void Course::boot_failed(int error, int attempt) {
  if (!told_) return;
  notify_service_failure(error, "attempt %d of %d: failed resetting or downloading", attempt,
                         kBringUpAttempts);
}

void Course::identifying(int attempt) {
  if (told_)
    notify_service_status(status_queue_, "attempt %d of %d: identifying", attempt,
                          kBringUpAttempts);
}

void Course::no_identity() {
  if (!told_) return;
  notify_service_failure(0,
                         "touch controller did not come up correctly: no identity in %d attempts",
                         kBringUpAttempts);
}

void Course::handing_off(const DeviceInfo& info, int attempt) {
  if (!told_) return;
  notify_service_status(status_queue_,
                        "attempt %d of %d: handing off identity %d %d %d %d to the driver", attempt,
                        kBringUpAttempts, info.field[0], info.field[1], info.field[2],
                        info.field[3]);
}

void Course::ready(const DeviceInfo& info, int attempt) {
  if (!told_) return;
  const int64_t taken = centiseconds_since(started_);
  // Stays empty for a pair from the command line. The longest text, with a 20-digit number, takes
  // 34 bytes with its NUL.
  char line[40] = "";
  if (chosen_.list_line > 0)
    std::snprintf(line, sizeof line, " (list line %" PRIu64 ")", chosen_.list_line);
  // The time is put together from whole seconds and a two-digit remainder: 1207 hundredths print
  // as "12.07", where the padding keeps the zero.
  notify_service_ready("%s from %s%s, %" PRIu64 " bytes in %" PRIu64
                       " records, identity %d %d %d %d, attempt %d of %d, "
                       "%" PRId64 ".%02" PRId64 " s to hand-off",
                       chosen_.personality.c_str(), chosen_.firmware_path.c_str(), line,
                       size().bytes, size().records, info.field[0], info.field[1], info.field[2],
                       info.field[3], attempt, kBringUpAttempts, taken / 100, taken % 100);
}

void Course::release() {
  // Swapped out, not cleared: a cleared string keeps its buffer.
  FirmwareChoice none;
  std::swap(chosen_, none);
}
