// output_file.h - writes the chosen image where the caller asked for it.
#pragma once

#include <cstdint>
#include <span>

// Writes `bytes` to `path`, creating or replacing it, and gives 0; or
// prints one line on standard error that names the path and gives 1:
//   "error: failed opening '<path>' for write.\n"
//   "error: failed writing '<path>': <reason>.\n"
//
// A regular file (or a path where nothing exists yet) is written to a new
// file beside it that is renamed over it once complete, so a failed write
// leaves the old contents, or nothing, at the path, never a cut image, and
// no new file behind; the folder is then synced, so that the new name
// survives a power cut. A replaced file keeps its owner, group,
// permissions and extended attributes (user attributes, security labels,
// access-control lists); a symlink keeps pointing at the replaced file.
// The file itself is rewritten instead (as opening it for writing would)
// where that cannot hold: a file with other hard links, whose other names
// must see the new bytes; one whose owner or attributes cannot be carried
// over; one where no file can be created beside it or the rename is
// refused (a bind mount, a sticky folder). Rewritten, it is emptied when
// the write fails. Anything else (a device, a FIFO) is written directly
// and left in place.
int write_output_file(const char* path, std::span<const uint8_t> bytes);
