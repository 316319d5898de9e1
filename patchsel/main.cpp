// patchsel - lists the patch images of an HCD pack, or selects the one for
// a Bluetooth controller and module and writes it out.
//
//   patchsel <hcd-pack>
//   patchsel <hcd-pack> <otp-chip> <module> <otp-nvram> <outfile>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "patchsel/image_select.h"
#include "patchsel/pack_file.h"
#include "patchsel/pack_scan.h"

namespace {

// What was printed must have reached standard output: a caller that
// captures the printed name must not be told of success without it.
int finish_standard_output(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "error: failed writing standard output: %s.\n", std::strerror(errno));
    return 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6) {
    std::fputs("usage: patchsel <hcd-pack>\n", stderr);
    std::fputs("       patchsel <hcd-pack> <otp-chip> <module> <otp-nvram> <outfile>\n", stderr);
    return 1;
  }

  // A file size limit fails the write (EFBIG) with its message, and the
  // output file is left as it was, instead of ending the program midway.
  std::signal(SIGXFSZ, SIG_IGN);

  // The pack and its catalogue live until the process ends.
  const std::optional<PackBuffer> pack = load_pack(argv[1]);
  if (!pack) return 1;
  const bool list = argc == 2;
  const PackCatalogue catalogue = scan_pack(pack_bytes(*pack), list);
  if (list) return finish_standard_output(0);

  const int status = select_image(pack_bytes(*pack), catalogue, argv[2], argv[3], argv[4], argv[5]);
  return finish_standard_output(status);
}
