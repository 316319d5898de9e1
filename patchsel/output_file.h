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
// leaves the old contents, or nothing, at the path, never a cut image.
// A replaced file keeps its permissions; a symlink keeps pointing at the
// replaced file. Where no file can be created beside it, the file itself
// is rewritten and, on failure, emptied. Anything else (a device, a FIFO)
// is written directly and left in place.
int write_output_file(const char* path, std::span<const uint8_t> bytes);
