// make-mtprops - writes a firmware property list with made-up images, for
// tests, sample files and benchmarks (see firmware_plist.h for its shape).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_handle.h"
#include "samples/cli.h"
#include "samples/firmware_plist.h"

namespace {

constexpr const char kUsage[] =
    "usage: make-mtprops [options] OUTPUT\n"
    "Writes a firmware property list whose image bytes are made up. Each\n"
    "--personality begins a personality; the options after it describe it.\n"
    "  --personality NAME        begin a personality (blob-array layout)\n"
    "  --single-blob             this personality has one image and no configuration\n"
    "  --image SIZE[@SEED]       a made-up image of SIZE bytes (suffix k: 1024, M: 1048576);\n"
    "                            equal SIZE@SEED give equal bytes (default: a new seed each)\n"
    "  --image-file PATH         an image with the bytes of PATH\n"
    "  --calibration ADDRESS=PROVIDER\n"
    "                            configuration: load the provider's calibration at ADDRESS\n"
    "  --request-calibration     configuration: boot item {Action: RequestCalibration}\n"
    "  --action TEXT             configuration: boot item {Action: TEXT}\n"
    "  --write ADDRESS[,MASK[,VALUE]]\n"
    "                            configuration: boot item {Address, Mask, Value}\n"
    "  --sample-config           configuration: the multi-touch calibration and a few writes\n"
    "  --share-ids               write repeated data once, with ID, and refer to it by IDREF\n"
    "A personality without --image gets one image of 4k. Numbers are decimal or 0x hex.\n";

// Keeps a mistyped size from filling the disk.
constexpr uint64_t kMaxImageSize = uint64_t{1} << 30;
constexpr size_t kDefaultImageSize = 4096;

// The limit is divided by the unit before parsing, so the multiplication at the end cannot pass
// kMaxImageSize or overflow. With M the number may be at most 1024, which gives exactly 1 GiB;
// "4k" gives 4096. The suffix is case-sensitive, and any other letter stays in the text for
// parse_number to judge.
std::optional<uint64_t> parse_size(std::string_view text) {
  uint64_t unit = 1;
  if (text.ends_with('k')) unit = 1024;
  if (text.ends_with('M')) unit = 1024 * 1024;
  if (unit != 1) text.remove_suffix(1);
  const std::optional<uint64_t> n = parse_number(text, kMaxImageSize / unit);
  if (!n) return std::nullopt;
  return *n * unit;
}

// The output pointer refers into argv and is not owned; null means that no output has been named
// yet. Personalities keep their command-line order, and the last one is the one that options
// change.
struct Description {
  std::vector<PersonalityFirmware> personalities;
  FirmwareFileOptions options;
  const char* output = nullptr;
};

// Applies one option with its value to the personality being described.
bool apply(std::string_view opt, const char* value, PersonalityFirmware& p, uint32_t& next_seed) {
  const std::string_view v = value;
  if (opt == "--image") {
    // Without an '@' the position is npos, and substr(0, npos) yields the whole value as the size.
    const size_t at = v.find('@');
    const std::optional<uint64_t> size = parse_size(v.substr(0, at));
    // Automatic seeds count up from 1 across all personalities, since the caller owns the counter.
    // An explicit seed leaves the counter where it is.
    const std::optional<uint64_t> seed = at == std::string_view::npos
                                             ? std::optional<uint64_t>(next_seed++)
                                             : parse_number(v.substr(at + 1), UINT32_MAX);
    if (!size || !seed) {
      complain("bad image '%s' (SIZE[@SEED], SIZE at most 1024M)", value);
      return false;
    }
    p.images.push_back(made_up_image(*size, static_cast<uint32_t>(*seed)));
    return true;
  }
  if (opt == "--image-file") {
    std::optional<std::vector<uint8_t>> bytes = read_file(value, kMaxImageSize);
    if (!bytes) return false;
    p.images.push_back(std::move(*bytes));
    return true;
  }
  // The image options have returned by now, so everything below is configuration. Creating it here
  // also marks the personality as configured, which parse_args later uses to refuse it for the
  // single-blob layout.
  if (!p.config) p.config.emplace();
  if (opt == "--calibration") {
    // Only the first '=' separates the two parts, so a provider name may contain more of them. The
    // npos test has to come before substr, which would otherwise take the whole value as the
    // address.
    const size_t eq = v.find('=');
    const std::optional<uint64_t> address =
        eq == std::string_view::npos ? std::nullopt : parse_number(v.substr(0, eq));
    if (!address) {
      complain("expected ADDRESS=PROVIDER, got '%s'", value);
      return false;
    }
    p.config->calibration.push_back({*address, std::string(v.substr(eq + 1))});
    return true;
  }
  if (opt == "--action") {
    p.config->boot.push_back(BootItem{.action = std::string(v)});
    return true;
  }
  // --write ADDRESS[,MASK[,VALUE]]
  std::vector<std::optional<uint64_t>> fields;
  // Each round parses the text up to the next comma, and the last round has none. For "8,0xF" the
  // first round stores 8 and leaves "0xF"; the second stores 15 and ends the loop. At least one
  // field is pushed even for an empty value.
  for (std::string_view rest = v;;) {
    const size_t comma = rest.find(',');
    fields.push_back(parse_number(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Passing this check means that there are one to three fields and that each one holds a number,
  // which is what makes dereferencing fields[0] below valid.
  bool good = fields.size() <= 3;
  for (const std::optional<uint64_t>& field : fields) good = good && field;
  if (!good) {
    complain("expected ADDRESS[,MASK[,VALUE]], got '%s'", value);
    return false;
  }
  // Padding with empty optionals lets an omitted mask or value reach boot_write as absent rather
  // than as zero. It has to follow the check above, which would take the padding for bad numbers.
  fields.resize(3);
  p.config->boot.push_back(boot_write(*fields[0], fields[1], fields[2]));
  return true;
}

// Works in two passes: the options are applied from left to right, then the finished personalities
// are checked and given defaults. The layout rules wait for the second pass because --single-blob
// may come before or after the options it conflicts with.
bool parse_args(int argc, char** argv, Description& d) {
  uint32_t next_seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view opt = argv[i];
    if (!opt.starts_with("--")) {
      if (d.output) {
        complain("more than one output file");
        return false;
      }
      d.output = argv[i];
      continue;
    }
    if (opt == "--share-ids") {
      d.options.share_ids = true;
      continue;
    }
    const bool takes_value = opt == "--personality" || opt == "--image" || opt == "--image-file" ||
                             opt == "--calibration" || opt == "--action" || opt == "--write";
    const bool flag =
        opt == "--single-blob" || opt == "--request-calibration" || opt == "--sample-config";
    if (!takes_value && !flag) {
      complain("unknown option %s", argv[i]);
      return false;
    }
    // This guards the argv[++i] reads below. Whatever follows is taken as the value, even if it
    // starts with "--".
    if (takes_value && i + 1 >= argc) {
      complain("%s needs a value", argv[i]);
      return false;
    }
    if (opt == "--personality") {
      d.personalities.push_back({.personality = argv[++i]});
      continue;
    }
    if (d.personalities.empty()) {
      complain("%s comes before any --personality", argv[i]);
      return false;
    }
    // The reference is fetched anew for each option because adding a personality can reallocate
    // the vector and move its elements.
    PersonalityFirmware& p = d.personalities.back();
    if (opt == "--single-blob") {
      p.layout = FirmwareLayout::SingleBlob;
    } else if (opt == "--request-calibration") {
      if (!p.config) p.config.emplace();
      p.config->boot.push_back(boot_request_calibration());
    } else if (opt == "--sample-config") {
      const FirmwareConfig sample = sample_firmware_config();
      if (!p.config) p.config.emplace();
      // The sample is appended to what earlier options have set up, so its place in the sequences
      // follows the order on the command line.
      p.config->calibration.insert(p.config->calibration.end(), sample.calibration.begin(),
                                   sample.calibration.end());
      p.config->boot.insert(p.config->boot.end(), sample.boot.begin(), sample.boot.end());
    } else if (!apply(opt, argv[++i], p, next_seed)) {
      return false;
    }
  }
  if (!d.output) {
    complain("no output file given");
    return false;
  }
  if (d.personalities.empty()) {
    complain("no --personality given");
    return false;
  }
  // After this loop each personality has at least one image. A single-blob one has exactly one and
  // no configuration, while the others have a configuration, possibly empty. Default images
  // continue the same seed counter.
  for (PersonalityFirmware& p : d.personalities) {
    if (p.images.empty()) p.images.push_back(made_up_image(kDefaultImageSize, next_seed++));
    if (p.layout == FirmwareLayout::SingleBlob) {
      if (p.images.size() > 1 || p.config) {
        complain("single-blob personality '%s' takes one image and no configuration",
                 p.personality.c_str());
        return false;
      }
    } else if (!p.config) {
      p.config.emplace();  // empty calibration and boot sequences
    }
  }
  return true;
}

}  // namespace

// The exit status is 0 for success or help, 2 for a bad command line and 1 when the file cannot be
// written. Usage goes to stdout only when it was asked for.
int main(int argc, char** argv) {
  if (asks_for_help(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Description d;
  if (!parse_args(argc, argv, d)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string text = firmware_plist_text(d.personalities, d.options);
  if (!write_text_file(d.output, text)) {
    complain("cannot write '%s': %s", d.output, std::strerror(errno));
    return 1;
  }
  // The summary gives two sizes: the sum of the raw image bytes, and the length of the property
  // list text that was written.
  size_t images = 0, image_bytes = 0;
  for (const PersonalityFirmware& p : d.personalities) {
    images += p.images.size();
    for (const std::vector<uint8_t>& image : p.images) image_bytes += image.size();
  }
  const size_t personalities = d.personalities.size();
  std::printf("make-mtprops: wrote %s: %zu personalit%s, %zu image%s of %zu bytes, %zu bytes\n",
              d.output, personalities, personalities == 1 ? "y" : "ies", images,
              images == 1 ? "" : "s", image_bytes, text.size());
  return 0;
}
