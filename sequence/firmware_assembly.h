// firmware_assembly.h - builds the whole download sequence for one
// controller personality from a firmware property list (.mtprops) and the
// board's calibration records in SysCfg.
#pragma once

#include <memory>

#include "sequence/download_record.h"

struct AssemblyTrace;

// Assembles the sequence: a Layout record, then the records of the
// personality's layout (one prebuilt image, or an array of images plus a
// configuration blob naming calibration loads and register writes), as
// sequence/firmware_layout.h lays them out.
// Result: a new sequence owned by the caller, or null. Null comes after one
// message on standard error (other layers may have printed theirs before
// it), except when memory runs out for the sequence or one of its records:
// the appends print nothing of their own, so that null comes with no
// message. A call that failed because memory ran out (for the allocator or
// a system call) leaves errno ENOMEM, so that a caller that cleared it
// first can tell that from a firmware or a SysCfg image that does not
// build. The three strings are read during the call only; a failed call
// leaves nothing allocated but `trace`. With `trace` (kz-touchd-check), the
// call first empties it, then traces the layout and where each record came
// from (see assembly_trace.h); the sequence and the messages are the same
// with or without one.
std::unique_ptr<DownloadSequence> assemble_firmware(const char* personality,
                                                    const char* firmware_path,
                                                    const char* syscfg_path,
                                                    AssemblyTrace* trace = nullptr);
