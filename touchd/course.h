// course.h - the course of one run, told once: the firmware selection and
// the bring-up tell each step to the run's Course, which traces it for
// kz-touchd-check (SelectionTrace), tells it to a service manager that waits
// for kz-touchd (service_notify.h), or does nothing when nobody follows the
// run. A new notice is a new step here, and nowhere else.
#pragma once

#include <cstdint>
#include <ctime>

#include "sequence/assembly_trace.h"
#include "sequence/download_record.h"
#include "touchd/controller_boot.h"
#include "touchd/firmware_selection.h"
#include "touchd/service_notify.h"

class Course {
 public:
  // A run nobody follows: every step below does nothing.
  Course() = default;
  // kz-touchd-check's: the selection traced into `trace`; nothing is told.
  explicit Course(SelectionTrace& trace) : trace_(&trace) {}
  // kz-touchd's: told to the service manager when NOTIFY_SOCKET names one
  // (service_notify_wanted), the time to the hand-off counted from now;
  // otherwise followed by nobody.
  static Course for_service_manager();

  // Whether anybody follows the run: only then does the list reader keep
  // what it read of each line.
  bool followed() const { return trace_ != nullptr || told_; }
  // kz-touchd-check's trace, for the list's lines; null otherwise.
  SelectionTrace* trace() const { return trace_; }

  // The selection's steps. The pair of a step was named on the command
  // line (`list_line` 0) or read from the firmware list's line `list_line`.
  void explicit_form(const char* syscfg_path);
  void list_form(const char* list_path, const char* syscfg_path);
  // `error` is the reason fopen gave.
  void list_unopened(int error, const char* list_path);
  void list_opened();
  void usage_error(int argc);
  // The pair whose sequence is built next. The trace of its assembly, null
  // without a trace.
  AssemblyTrace* building(const FirmwareListEntry& pair, uint64_t list_line);
  // The pair that built the sequence, kept for the final status.
  void built(const FirmwareListEntry& pair, uint64_t list_line);
  // `error` is ENOMEM when the build ran out of memory, otherwise 0.
  void not_built(const FirmwareListEntry& pair, int error);
  // The list read to its end, no line having built.
  void none_built(const char* list_path, uint64_t pairs, uint64_t found);

  // The bring-up's steps, of attempt `attempt` of kBringUpAttempts, once
  // g_download_sequence is set. `error` is the reason the failure's message
  // gave.
  void resetting(int attempt);
  void open_failed(int error, int attempt);
  void boot_failed(int error, int attempt);
  void identifying(int attempt);
  void no_identity();
  void handing_off(const DeviceInfo& info, int attempt);
  // The final status, right after the hand-off: what now runs and how it
  // came to.
  void ready(const DeviceInfo& info, int attempt);

  // What the course keeps for its later steps, given back once it has told
  // the last: the resident daemon holds none of it.
  void release();

  // The pair that built, as the final status tells it; kept only when the
  // course is told to a service manager.
  const FirmwareChoice& chosen() const { return chosen_; }

 private:
  // The size of the download the bring-up's notices tell, computed at the
  // first.
  const DownloadSize& size();

  SelectionTrace* trace_ = nullptr;
  bool told_ = false;  // to a service manager
  StatusQueue status_queue_{};
  FirmwareChoice chosen_{};
  timespec started_{};  // CLOCK_MONOTONIC when the run began
  DownloadSize size_{};
  bool sized_ = false;
};
