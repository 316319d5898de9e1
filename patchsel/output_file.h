// output_file.h - writes the chosen image where the caller asked for it.
#pragma once

#include <cstdint>
#include <span>

// Writes `bytes` to `path`, creating or replacing it, and gives 0; or
// prints one line on standard error that names the path and gives 1:
//   "error: failed opening '<path>' for write.\n"
//   "error: failed writing '<path>': <reason>.\n"
//   "error: not writing '<path>': <what changed> meanwhile.\n"
//
// A regular file (or a path where nothing exists yet) is written to a new
// file beside it, under a name no one can guess, that is renamed over it
// once complete, so a failed write leaves the old contents, or nothing, at
// the path, never a cut image, and no new file behind; the folder is then
// synced, so that the new name survives a power cut. Every name is looked
// up in one open folder; the name must still hold the file that was read
// when the rename comes, or nothing is written. A replaced file keeps its
// owner, group, permissions and extended attributes (user attributes,
// security labels, access-control lists), read from that very file, but
// loses what writing it in place would take (a file capability, a
// set-user-ID bit for a caller without CAP_FSETID); a symlink, followed by
// the kernel as an open would, keeps pointing at the replaced file. The
// file itself is rewritten instead (as opening it for writing would) where
// that cannot hold: a file with other hard links, whose other names must
// see the new bytes; one whose owner or attributes cannot be carried over;
// one where no file may be created beside it or the rename is refused (a
// bind mount, a sticky folder). Rewritten, it keeps its bytes when the new
// ones do not fit (no space, a file size limit) and is emptied when the
// write fails later. Out of space, inodes or descriptors, the write fails
// and the old file stays as it was. Anything else (a device, a FIFO) is
// written directly and left in place.
int write_output_file(const char* path, std::span<const uint8_t> bytes);
