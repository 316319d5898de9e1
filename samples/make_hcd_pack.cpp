// make-hcd-pack - writes an HCD pack from a pack description (see
// hcd_pack_gen.h for the format).
//
//   make-hcd-pack <description|-> <pack>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "samples/cli.h"
#include "samples/hcd_pack_gen.h"

namespace {}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: make-hcd-pack <description|-> <pack>\n", stderr);
    return 1;
  }
  const bool from_stdin = std::strcmp(argv[1], "-") == 0;
  const std::optional<std::vector<uint8_t>> description =
      from_stdin ? read_stream(stdin, argv[1], UINT64_MAX) : read_file(argv[1], UINT64_MAX);
  if (!description) return 1;
  const std::string text(description->begin(), description->end());

  std::string error;
  // The whole pack is built in memory before the output is opened, so a mistake in the description
  // leaves an existing output file untouched.
  const std::optional<GeneratedPack> pack = build_pack(text, error);
  if (!pack) {
    complain("%s: %s", argv[1], error.c_str());
    return 1;
  }

  FILE* out = std::fopen(argv[2], "wb");
  if (!out) {
    complain("cannot create '%s': %s", argv[2], std::strerror(errno));
    return 1;
  }
  const bool written =
      std::fwrite(pack->bytes.data(), 1, pack->bytes.size(), out) == pack->bytes.size();
  // The close comes first in the condition so that it also happens after a short write. Its result
  // counts because buffered bytes may only reach the disk, and fail, at that point. The incomplete
  // file is then removed, so a later step cannot pick up a truncated pack.
  if (std::fclose(out) != 0 || !written) {
    complain("cannot write '%s'", argv[2]);
    std::remove(argv[2]);
    return 1;
  }
  std::printf("make-hcd-pack: wrote %s: %u images, %zu bytes\n", argv[2], pack->images,
              pack->bytes.size());
  return 0;
}
