// kzsim-summary - prints the readable summary of a transcript written by
// the simulated touch device (KZSIM_TRANSCRIPT).
//
//   kzsim-summary TRANSCRIPT     or     kzsim-summary < TRANSCRIPT
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/summary.h"
#include "sim/transcript.h"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fputs("usage: kzsim-summary [transcript]\n", stderr);
    return 2;
  }
  // Stdin serves for no argument or "-", so a null stream below can stem from a named file alone,
  // and argv[1] is there for the message.
  const bool from_stdin = argc < 2 || std::strcmp(argv[1], "-") == 0;
  FILE* in = from_stdin ? stdin : std::fopen(argv[1], "r");
  if (!in) {
    std::fprintf(stderr, "kzsim-summary: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::string text;
  char block[65536];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, in)) > 0) text.append(block, n);
  // fread returns 0 at the end and on an error alike; ferror tells them apart and has to be asked
  // before fclose gives up the stream.
  const bool failed = std::ferror(in);
  if (!from_stdin) std::fclose(in);
  if (failed) {
    std::fprintf(stderr, "kzsim-summary: cannot read the transcript\n");
    return 1;
  }
  const std::string summary = kzsim::summarize(kzsim::parse_transcript(text));
  std::fwrite(summary.data(), 1, summary.size(), stdout);
  return 0;
}
