/*
 * Turns descriptions of controller firmware into property-list text, makes repeatable filler bytes
 * for the images and writes finished text to disk. A configuration is first rendered as a property
 * list of its own, and its bytes then go into the outer file as one data value beside the images.
 * When equal data values are shared, the outer file takes two passes over them: the first counts
 * uses and the second writes, since the first copy must already know whether a later one will
 * refer to it.
 */
#include "samples/firmware_plist.h"

#include <cstdio>
#include <map>
#include <memory>

#include "common/file_handle.h"
#include "samples/plist_writer.h"

namespace {

// Integers are written in hexadecimal, as the addresses of real files are.
void emit_hex(PlistWriter& w, uint64_t value) {
  char text[32];
  // The cast matches %llx where uint64_t is unsigned long. The longest result is 0x, 16 digits and
  // the terminator, 19 characters.
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  emit_element(w, "integer", text);
}

// With sharing on: for every data value, the ID it carries (first of equal
// values) or refers to (later ones). Keyed by the bytes themselves.
class DataIds {
 public:
  explicit DataIds(bool share) : share_(share) {}

  // Counts one use of `bytes`, in the order the values will be written.
  void count(std::span<const uint8_t> bytes) {
    if (share_) ++uses_[key(bytes)].count;
  }

  // Writes the data value: whole the first time, as a reference later.
  void emit(PlistWriter& w, std::span<const uint8_t> bytes) {
    if (!share_) return emit_data(w, bytes);
    Use& use = uses_[key(bytes)];
    // A value used once gets no ID, and one that was not counted is written whole. Numbers are
    // given out at the first writing of a repeated value: A B C B A gives A the ID 1 and B the ID
    // 2, while C stays plain.
    if (use.count < 2) return emit_data(w, bytes);
    if (use.id.empty()) {
      use.id = std::to_string(++last_id_);
      return emit_data(w, bytes, {.id = use.id});
    }
    emit_element(w, "data", "", {.idref = use.id});
  }

 private:
  struct Use {
    int count = 0;
    std::string id;
  };
  static std::string key(std::span<const uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
  }

  bool share_;
  std::map<std::string, Use> uses_;
  int last_id_ = 0;
};

std::vector<uint8_t> as_bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

BootItem boot_request_calibration() { return BootItem{.action = "RequestCalibration"}; }

BootItem boot_write(uint64_t address, std::optional<uint64_t> mask, std::optional<uint64_t> value) {
  return BootItem{.address = address, .mask = mask, .value = value};
}

std::string firmware_config_text(const FirmwareConfig& config) {
  return plist_document_text([&](PlistWriter& w) {
    emit_dict_open(w);
    emit_key(w, "Calibration Sequence");
    emit_array_open(w);
    for (const CalibrationLoad& load : config.calibration) {
      emit_dict_open(w);
      emit_key(w, "Address");
      emit_hex(w, load.address);
      emit_key(w, "Provider");
      emit_string(w, load.provider);
      emit_dict_close(w);
    }
    emit_array_close(w);
    emit_key(w, "Boot Sequence");
    emit_array_open(w);
    for (const BootItem& item : config.boot) {
      emit_dict_open(w);
      // An action wins over the other fields: address, mask and value of the same item are then
      // not written.
      if (item.action) {
        emit_key(w, "Action");
        emit_string(w, *item.action);
      } else {
        emit_key(w, "Address");
        emit_hex(w, item.address);
        if (item.mask) {
          emit_key(w, "Mask");
          emit_hex(w, *item.mask);
        }
        if (item.value) {
          emit_key(w, "Value");
          emit_hex(w, *item.value);
        }
      }
      emit_dict_close(w);
    }
    emit_array_close(w);
    emit_dict_close(w);
  });
}

std::string firmware_plist_text(std::span<const PersonalityFirmware> personalities,
                                const FirmwareFileOptions& options) {
  std::vector<std::vector<uint8_t>> configs;
  for (const PersonalityFirmware& p : personalities) {
    // A personality without a configuration still gets an empty entry, so that configs[i] belongs
    // to personalities[i].
    configs.push_back(p.config ? as_bytes(firmware_config_text(*p.config))
                               : std::vector<uint8_t>{});
  }
  DataIds ids(options.share_ids);
  for (size_t i = 0; i < personalities.size(); ++i) {
    for (const std::vector<uint8_t>& image : personalities[i].images) ids.count(image);
    if (personalities[i].config) ids.count(configs[i]);
  }

  return plist_document_text([&](PlistWriter& w) {
    emit_dict_open(w);
    for (size_t i = 0; i < personalities.size(); ++i) {
      const PersonalityFirmware& p = personalities[i];
      emit_key(w, p.personality);
      emit_dict_open(w);
      emit_key(w, "Constructed Firmware");
      if (p.layout == FirmwareLayout::SingleBlob) {
        // A single blob is written without an array around it; no image at all gives an empty data
        // value.
        ids.emit(w, p.images.empty() ? std::span<const uint8_t>() : p.images.front());
      } else {
        emit_array_open(w);
        for (const std::vector<uint8_t>& image : p.images) ids.emit(w, image);
        emit_array_close(w);
      }
      if (p.config) {
        emit_key(w, "Firmware Config");
        ids.emit(w, configs[i]);
      }
      emit_dict_close(w);
    }
    emit_dict_close(w);
  });
}

std::vector<uint8_t> made_up_image(size_t length, uint32_t seed) {
  std::vector<uint8_t> bytes(length);
  // xorshift32; the seed is mixed so that 0 and small seeds work too.
  uint32_t state = seed * 0x9E3779B9u + 0x6D2B79F5u;
  size_t i = 0;
  while (i < length) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // The shifts take the low byte first on any machine. The last state may be used in part: 5
    // bytes take four from the first state and one from the second, so a shorter image is the
    // start of a longer one with the same seed.
    for (int k = 0; k < 4 && i < length; ++k) bytes[i++] = static_cast<uint8_t>(state >> (8 * k));
  }
  return bytes;
}

FirmwareConfig sample_firmware_config() {
  FirmwareConfig config;
  config.calibration = {{0x10009000, "multi-touch-calibration"}};
  config.boot = {
      boot_write(0x10003060, 0xFFFFFFFF, 0x17D3),
      boot_write(0x1000305C, 0xFFFFFFFF, 2),
      boot_request_calibration(),
      boot_write(0x10003518, 0x0000FFFF, 1),
  };
  return config;
}

bool write_text_file(const std::string& path, std::string_view text) {
  FileHandle file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) return false;
  // fclose may be the first to report a full disk, as it flushes buffered bytes, so its result
  // counts. Releasing the handle first keeps it from closing the file a second time.
  return std::fclose(file.release()) == 0;
}
