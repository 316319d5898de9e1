// make-hcd-pack - writes an HCD pack from a pack description (see
// hcd_pack_gen.h for the format).
//
//   make-hcd-pack <description|-> <pack>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tools/patchsel/hcd_pack_gen.h"

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

bool read_all(FILE* in, std::string& text) {
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, got);
  return !std::ferror(in);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: make-hcd-pack <description|-> <pack>\n", stderr);
    return 1;
  }
  const bool from_stdin = std::strcmp(argv[1], "-") == 0;
  std::string text;
  {
    FileHandle in(from_stdin ? nullptr : std::fopen(argv[1], "rb"));
    if (!from_stdin && !in) {
      std::fprintf(stderr, "make-hcd-pack: cannot open '%s': %s\n", argv[1], std::strerror(errno));
      return 1;
    }
    if (!read_all(from_stdin ? stdin : in.get(), text)) {
      std::fprintf(stderr, "make-hcd-pack: cannot read '%s'\n", argv[1]);
      return 1;
    }
  }

  std::string error;
  const std::optional<GeneratedPack> pack = build_pack(text, error);
  if (!pack) {
    std::fprintf(stderr, "make-hcd-pack: %s: %s\n", argv[1], error.c_str());
    return 1;
  }

  FILE* out = std::fopen(argv[2], "wb");
  if (!out) {
    std::fprintf(stderr, "make-hcd-pack: cannot create '%s': %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  const bool written = std::fwrite(pack->bytes.data(), 1, pack->bytes.size(), out) == pack->bytes.size();
  if (std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "make-hcd-pack: cannot write '%s'\n", argv[2]);
    std::remove(argv[2]);
    return 1;
  }
  std::printf("make-hcd-pack: wrote %s: %u images, %zu bytes\n", argv[2], pack->images, pack->bytes.size());
  return 0;
}
