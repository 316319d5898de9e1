// assembly_trace.h - the assembly's trace: where each record of a sequence
// it built came from. The assembly fills it in the same steps that append
// the records, so that what kz-touchd-check shows of a sequence cannot
// drift from what the daemon sends; hence it lives beside the assembly, in
// the daemon's library, although only the check asks for it: the daemon
// gives no trace, and none is filled.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sequence/download_record.h"
#include "sequence/firmware_layout.h"
#include "sequence/syscfg.h"

// What put a record into the sequence.
enum class RecordOrigin : uint32_t {
  Layout,       // the Layout record at the head
  Fixed,        // a fixed string: `fixed` names it
  Image,        // a "Constructed Firmware" image: `item`
  Calibration,  // a memory write of `provider`'s bytes from SysCfg `entry`
                // to `address`; `item` is the "Calibration Sequence" item
                // (0 for the single-blob layout's own loads)
  BootRequest,  // "Boot Sequence" item `item`: RequestCalibration
  BootWrite,    // "Boot Sequence" item `item`: masked write
  FixedWrite,   // one of the single-blob layout's masked writes, `item`
  End,          // the End record
};

struct RecordSource {
  RecordOrigin origin = RecordOrigin::Layout;
  const char* fixed = nullptr;  // Fixed: the string's name
  uint32_t item = 0;            // counted from 1
  uint32_t address = 0;         // Calibration, BootWrite, FixedWrite
  uint32_t mask = 0;            // BootWrite, FixedWrite
  uint32_t value = 0;
  std::string provider{};   // Calibration
  SyscfgEntryInfo entry{};  // Calibration: the entry that gave the bytes
};

struct AssemblyTrace {
  FirmwareLayout layout{};  // 0 until the layout is known
  // One per record of the sequence, in the same order, for a call that
  // returned a sequence; what was appended so far for one that failed.
  std::vector<RecordSource> records{};
  // Providers asked for that gave no bytes and that the layout does
  // without (the single-blob layout's "prox-calibration"): no record.
  std::vector<std::string> skipped{};
};
