// check_report.h - kz-touchd-check's reports, for a person to read: what
// kz-touchd would send after the same decision path, and the contents of a
// SysCfg image. Plain text, columns aligned, no colour. The layout is
// stable and described in kz-touchd-check(1).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "sequence/download_record.h"
#include "sequence/syscfg.h"
#include "touchd/firmware_selection.h"

// The usage text of kz-touchd-check.
inline constexpr char kCheckUsageText[] =
    "usage: kz-touchd-check <personality> <fwimage> <syscfg>\n"
    "   or: kz-touchd-check <fwlist> <syscfg>\n"
    "   or: kz-touchd-check --syscfg <syscfg>\n";

// The last line of a report whose sequence was built.
inline constexpr char kCheckWouldSend[] =
    "kz-touchd would now open /dev/kz-touch and send this sequence.\n";

// A text from a file or the command line as the reports show it: as it is
// when it is not empty and is printable ASCII without a leading or
// trailing blank, a double quote or a backslash; otherwise between double
// quotes, with \t, \r, \n, \", \\ and \xNN for the other bytes.
std::string shown_text(std::string_view text);

// The report of one run of load_firmware: the firmware list's lines the
// trace kept and what became of each, with a count of the others (list
// form), the personality, firmware file and SysCfg path, and, when
// `sequence` is not null, the layout, the images, the sequence record by
// record with where each came from, the totals and the SysCfg entries
// used. `sequence` is the one load_firmware returned
// with `trace`. The last line tells whether kz-touchd would go on to the
// device.
std::string check_report_text(const SelectionTrace& trace, const DownloadSequence* sequence);

// Writes the listing of a SysCfg image as syscfg_list left it (`status`
// its result) to `out`: the header fields as read, every entry, and a last
// line that tells what kz-touchd can read from it. The entries are written
// as they are read from the image; beside it the listing holds 6 bytes an
// entry (the first entry of each key), taken before its first line, so
// that memory that runs out (std::bad_alloc) leaves nothing written. After
// a failed write (ferror) no further entry is written.
void write_syscfg_listing(std::FILE* out, std::string_view path, const SyscfgListing& listing,
                          int status);
