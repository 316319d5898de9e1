// output_file.h - writes the chosen image where the caller asked for it.
#pragma once

#include <cstdint>
#include <span>

// Writes `bytes` to `path`, creating or replacing it, and gives 0; or
// prints one line on standard error that names the path and gives 1:
//   "error: failed opening '<path>' for write.\n"
//   "error: failed writing '<path>': <reason>.\n"
//   "error: not writing '<path>': <what changed> meanwhile.\n"
// A regular file is replaced whole by a new one that keeps what the old
// one was (owner, mode, attributes), or else written in place as a shell
// redirection would write it; on failure the old file is left as it was,
// or emptied when a write in place failed midway. patchsel(1) says which
// files go which way. While the new file exists, every signal whose
// default action ends the program (those the caller does not ignore)
// removes it before it ends the program; before and after, they are left
// as they were. A regular file written in place holds every signal from
// its first byte written until it is done, and then lets them come: it is
// left with its old bytes or the new ones, whatever signal comes.
int write_output_file(const char* path, std::span<const uint8_t> bytes);
