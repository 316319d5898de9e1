// plist_bench_gen - writes the inputs of the property-list benchmarks.
//
//   plist_bench_gen text OUT [MB]      base64 text of MB megabytes (64), as it
//                                      stands between <data> and </data> in a
//                                      real file: lines of 76 characters, each
//                                      indented with two tabs
//   plist_bench_gen firmware OUT [MB]  a firmware-like property list of about
//                                      MB megabytes (64): personalities with
//                                      arrays of images, images shared between
//                                      personalities through ID/IDREF, and
//                                      base64-encoded configuration documents
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "samples/plist_writer.h"

namespace {

// Incompressible, reproducible bytes.
std::vector<uint8_t> random_bytes(size_t size, uint64_t seed) {
  std::vector<uint8_t> out(size);
  uint64_t x = seed * 0x9E3779B97F4A7C15u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

bool write_file(const char* path, const std::string& text) {
  FILE* file = std::fopen(path, "wb");
  if (!file) {
    std::perror(path);
    return false;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !ok) {
    std::perror(path);
    return false;
  }
  return true;
}

std::string config_document(int personality) {
  PlistWriter w;
  emit_dict_open(w);
  emit_key(w, "Calibration Sequence");
  emit_array_open(w);
  for (const char* provider : {"multi-touch-calibration", "prox-calibration"}) {
    emit_dict_open(w);
    emit_key(w, "Address");
    emit_element(w, "integer", "0x10009000");
    emit_key(w, "Provider");
    emit_string(w, provider);
    emit_dict_close(w);
  }
  emit_array_close(w);
  emit_key(w, "Boot Sequence");
  emit_array_open(w);
  for (int i = 0; i < 40 + personality; ++i) {
    emit_dict_open(w);
    emit_key(w, "Address");
    emit_integer(w, 0x10003000 + 4 * i);
    emit_key(w, "Mask");
    emit_element(w, "integer", "0xFFFFFFFF");
    emit_key(w, "Value");
    emit_integer(w, i);
    emit_dict_close(w);
  }
  emit_dict_open(w);
  emit_key(w, "Action");
  emit_string(w, "RequestCalibration");
  emit_dict_close(w);
  emit_array_close(w);
  emit_dict_close(w);
  return w.text;
}

std::string firmware_document(size_t megabytes) {
  // Eight distinct images make up nearly all of the file. Base64 text is
  // 4/3 of the bytes, and each line of 76 characters carries three tabs and
  // a line feed.
  constexpr int kImages = 8;
  const size_t image_bytes = megabytes * (size_t{1} << 20) / 4 * 3 / 80 * 76 / kImages;
  std::vector<std::vector<uint8_t>> images;
  for (int i = 0; i < kImages; ++i) images.push_back(random_bytes(image_bytes + 17 * i, i + 1));

  PlistWriter w;
  emit_document_open(w);
  emit_dict_open(w);
  // Two personalities with four images each.
  for (int p = 0; p < 2; ++p) {
    emit_key(w, "C1F5D," + std::to_string(p + 1));
    emit_dict_open(w);
    emit_key(w, "Constructed Firmware");
    emit_array_open(w);
    for (int i = 0; i < 4; ++i) {
      const std::string id = "image-" + std::to_string(p * 4 + i);
      emit_data(w, images[p * 4 + i], {.id = id});
    }
    emit_array_close(w);
    emit_key(w, "Firmware Config");
    const std::string config = config_document(p);
    emit_data(w, std::vector<uint8_t>(config.begin(), config.end()));
    emit_dict_close(w);
  }
  // A revision that shares the first personality's images.
  emit_key(w, "C1F5D,3");
  emit_dict_open(w);
  emit_key(w, "Constructed Firmware");
  emit_array_open(w);
  for (int i = 0; i < 4; ++i) {
    const std::string idref = "image-" + std::to_string(i);
    emit_data(w, {}, {.idref = idref});
  }
  emit_array_close(w);
  emit_key(w, "Firmware Config");
  const std::string config = config_document(3);
  emit_data(w, std::vector<uint8_t>(config.begin(), config.end()));
  emit_dict_close(w);
  // A single-image personality that shares one image.
  emit_key(w, "C2A10,1");
  emit_dict_open(w);
  emit_key(w, "Constructed Firmware");
  emit_data(w, {}, {.idref = "image-4"});
  emit_dict_close(w);
  emit_dict_close(w);
  emit_document_close(w);
  return std::move(w.text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: plist_bench_gen text|firmware OUT [MB]\n");
    return 2;
  }
  const size_t megabytes = argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 64;
  std::string text;
  if (std::strcmp(argv[1], "text") == 0) {
    // 76 characters stand for 57 bytes.
    const size_t bytes = megabytes * (size_t{1} << 20) / 76 * 57;
    text = "\n" + base64_encode_lines(random_bytes(bytes, 99), "\t\t") + "\t";
  } else if (std::strcmp(argv[1], "firmware") == 0) {
    text = firmware_document(megabytes);
  } else {
    std::fprintf(stderr, "plist_bench_gen: unknown input '%s'\n", argv[1]);
    return 2;
  }
  return write_file(argv[2], text) ? 0 : 1;
}
