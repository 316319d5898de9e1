#include "sequence/firmware_assembly.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>

#include "common/file_handle.h"
#include "plist/plist_document.h"
#include "sequence/assembly_trace.h"
#include "sequence/diagnostics.h"
#include "sequence/firmware_layout.h"
#include "sequence/syscfg.h"

namespace {

// The sequence under construction and the slot of its next record. Dropped
// whole when a step fails, records and their bytes with it. With a trace,
// each append traces where its record came from, in the same call.
struct Builder {
  std::unique_ptr<DownloadSequence> sequence;
  RecordTail tail = nullptr;
  AssemblyTrace* trace = nullptr;
};

// Where a record comes from, as the appends are told. It owns nothing:
// without a trace nothing at all is built from it.
struct Origin {
  RecordOrigin origin = RecordOrigin::Layout;
  uint32_t item = 0;
  const char* fixed = nullptr;
  uint32_t address = 0;
  uint32_t mask = 0;
  uint32_t value = 0;
  const char* provider = nullptr;
  const SyscfgEntryInfo* entry = nullptr;
};

// Every append ends here with the record it linked (null when it linked
// none): a linked record is traced, so the trace holds one source per
// record.
bool linked(Builder& b, const DownloadRecord* appended, const Origin& from) {
  if (!appended) return false;
  if (!b.trace) return true;
  b.trace->records.push_back(RecordSource{.origin = from.origin,
                                          .fixed = from.fixed,
                                          .item = from.item,
                                          .address = from.address,
                                          .mask = from.mask,
                                          .value = from.value,
                                          .provider = from.provider ? from.provider : "",
                                          .entry = from.entry ? *from.entry : SyscfgEntryInfo{}});
  return true;
}

// The origin of a fixed string: its name.
constexpr Origin fixed(const char* name) { return {.origin = RecordOrigin::Fixed, .fixed = name}; }

// A copy of one of the fixed strings (or of the Layout record's bytes).
bool append_fixed(Builder& b, RecordKind kind, std::span<const uint8_t> bytes, const Origin& from) {
  return linked(b, record_append(b.tail, kind, bytes.data(), static_cast<uint32_t>(bytes.size())),
                from);
}

// A masked write of `from.address`, `from.mask` and `from.value`.
bool append_masked_write(Builder& b, const Origin& from) {
  return linked(b, record_append_masked_write(b.tail, from.address, from.mask, from.value), from);
}

// A failed append leaves `image` with us, so it is released on return.
bool append_image(Builder& b, std::unique_ptr<uint8_t[]> image, size_t length, uint32_t item) {
  // Record lengths are 32 bits wide; a longer image could not be sent whole.
  if (length > UINT32_MAX) {
    print_error("Preconstructed blob item too large (%zu bytes).\n", length);
    return false;
  }
  return linked(b,
                record_append(b.tail, RecordKind::TransferAndPoll, std::move(image),
                              static_cast<uint32_t>(length)),
                {.origin = RecordOrigin::Image, .item = item});
}

// Decodes one "Constructed Firmware" data value, image number `item`, and
// appends it as a record that adopts the decoded buffer.
bool append_blob(Builder& b, mxml_node_t* blob, uint32_t item) {
  size_t length = 0;
  std::unique_ptr<uint8_t[]> image = plist_data(blob, &length);
  if (!image) {
    print_error("Preconstructed blob item did not decode correctly.\n");
    return false;
  }
  return append_image(b, std::move(image), length, item);
}

// A memory write of `bytes` to `address`. The word count of a memory write
// is 16 bits wide, so calibration data beyond kMaxMemoryWriteBytes has no
// record; it is refused here, where the provider can be named.
// `item` and `entry` are for the trace: the "Calibration Sequence" item
// (0 for the single-blob layout) and the SysCfg entry of the bytes.
bool append_calibration(Builder& b, const char* provider, uint32_t address,
                        std::unique_ptr<uint8_t[]> bytes, size_t length, uint32_t item,
                        const SyscfgEntryInfo& entry) {
  if (length > kMaxMemoryWriteBytes) {
    print_error("Calibration data for %s too large (%zu bytes).\n", provider, length);
    return false;
  }
  return linked(b,
                record_append_memory_write(b.tail, address, std::move(bytes),
                                           static_cast<uint32_t>(length)),
                {.origin = RecordOrigin::Calibration,
                 .item = item,
                 .address = address,
                 .provider = provider,
                 .entry = &entry});
}

// Calibration bytes of `provider` loaded at `address`. Read failures have
// been reported by the SysCfg reader (if at all); this adds the provider's.
bool load_calibration(Builder& b, const char* syscfg_path, const char* provider, uint32_t address,
                      uint32_t item) {
  size_t length = 0;
  SyscfgEntryInfo entry;
  std::unique_ptr<uint8_t[]> bytes =
      read_calibration(syscfg_path, provider, &length, b.trace ? &entry : nullptr);
  if (!bytes) {
    print_error("Calibration sequence provider unavailable (%s).\n", provider);
    return false;
  }
  return append_calibration(b, provider, address, std::move(bytes), length, item, entry);
}

// Calibration bytes of `provider` loaded at `address` when SysCfg has them.
// Boards without a proximity sensor have no prox calibration: no record and
// no message of ours, the provider only named in the trace. A read that ran
// out of memory (the allocator or a system call left errno ENOMEM) says
// nothing of the board, and fails as the read of a calibration the layout
// needs does.
bool load_optional_calibration(Builder& b, const char* syscfg_path, const char* provider,
                               uint32_t address) {
  size_t length = 0;
  SyscfgEntryInfo entry;
  errno = 0;
  std::unique_ptr<uint8_t[]> bytes =
      read_calibration(syscfg_path, provider, &length, b.trace ? &entry : nullptr);
  if (bytes) return append_calibration(b, provider, address, std::move(bytes), length, 0, entry);
  if (errno == ENOMEM) {
    print_error("Calibration sequence provider unavailable (%s).\n", provider);
    return false;
  }
  if (b.trace) b.trace->skipped.push_back(provider);
  return true;
}

bool build_single_blob_opening(Builder& b) {
  if (!append_fixed(b, RecordKind::Transfer, kSingleBlobOpen, fixed("single-blob opening")))
    return false;
  for (int i = 0; i < 3; ++i) {
    if (!append_fixed(b, RecordKind::Transfer, kSingleBlobFill, fixed("single-blob fill")))
      return false;
  }
  return true;
}

// The masked writes of kSingleBlobWrites, numbered from 1 for the trace.
bool build_fixed_writes(Builder& b) {
  uint32_t item = 0;
  for (const MaskedWrite& w : kSingleBlobWrites) {
    if (!append_masked_write(b, {.origin = RecordOrigin::FixedWrite,
                                 .item = ++item,
                                 .address = w.address,
                                 .mask = w.mask,
                                 .value = w.value}))
      return false;
  }
  return true;
}

bool build_single_blob(Builder& b, mxml_node_t* blob, const char* syscfg_path) {
  return build_single_blob_opening(b) &&
         load_optional_calibration(b, syscfg_path, kProxCalibration, kProxCalibrationAddress) &&
         load_calibration(b, syscfg_path, kMultiTouchCalibration, kMultiTouchCalibrationAddress,
                          0) &&
         append_blob(b, blob, 1) && build_fixed_writes(b) &&
         append_fixed(b, RecordKind::TransferAndPoll, kRequestCalibration,
                      fixed("calibration request")) &&
         append_fixed(b, RecordKind::Transfer, kSingleBlobClose, fixed("single-blob closing"));
}

bool build_calibration_loads(Builder& b, mxml_node_t* root, const char* syscfg_path) {
  mxml_node_t* items = plist_dict_get(root, "Calibration Sequence", PlistType::ARRAY);
  if (!items) {
    print_error("Failed to find calibration sequence.\n");
    return false;
  }
  uint32_t number = 0;
  for (mxml_node_t* item = plist_array_first(items); item; item = plist_next(item)) {
    ++number;
    if (plist_type(item) != PlistType::DICT) {
      print_error("Non-dictionary item in calibration sequence array.\n");
      return false;
    }
    mxml_node_t* address = plist_dict_get(item, "Address", PlistType::INTEGER);
    if (!address) {
      print_error("Incomplete item in calibration sequence array (no address).\n");
      return false;
    }
    const char* provider = plist_string(plist_dict_get(item, "Provider", PlistType::STRING));
    if (!provider) {
      print_error("Incomplete item in calibration sequence array (no provider).\n");
      return false;
    }
    if (!load_calibration(b, syscfg_path, provider, static_cast<uint32_t>(plist_integer(address)),
                          number))
      return false;
  }
  return true;
}

// A boot item's action: RequestCalibration is the one there is.
bool build_boot_action(Builder& b, mxml_node_t* action, uint32_t number) {
  // An empty action string names no action we know either.
  const char* text = plist_string(action);
  if (!text || std::strcmp(text, "RequestCalibration") != 0) {
    print_error("Unexpected action item (%s) in boot sequence array.\n", text ? text : "");
    return false;
  }
  return append_fixed(b, RecordKind::TransferAndPoll, kRequestCalibration,
                      {.origin = RecordOrigin::BootRequest, .item = number});
}

// "Boot Sequence" item `number`: an action or a masked write.
bool build_boot_item(Builder& b, mxml_node_t* item, uint32_t number) {
  if (plist_type(item) != PlistType::DICT) {
    print_error("Non-dictionary item in boot sequence array.\n");
    return false;
  }
  if (mxml_node_t* action = plist_dict_get(item, "Action", PlistType::STRING))
    return build_boot_action(b, action, number);
  mxml_node_t* address = plist_dict_get(item, "Address", PlistType::INTEGER);
  if (!address) {
    print_error("Unexpected non-action item in boot sequence array.\n");
    return false;
  }
  // A missing Mask or Value reads as all ones: write every bit.
  const auto mask =
      static_cast<uint32_t>(plist_integer(plist_dict_get(item, "Mask", PlistType::INTEGER)));
  const auto value =
      static_cast<uint32_t>(plist_integer(plist_dict_get(item, "Value", PlistType::INTEGER)));
  const auto at = static_cast<uint32_t>(plist_integer(address));
  return append_masked_write(b, {.origin = RecordOrigin::BootWrite,
                                 .item = number,
                                 .address = at,
                                 .mask = mask,
                                 .value = value});
}

bool build_boot_items(Builder& b, mxml_node_t* root) {
  mxml_node_t* items = plist_dict_get(root, "Boot Sequence", PlistType::ARRAY);
  if (!items) {
    print_error("Failed to find boot sequence.\n");
    return false;
  }
  uint32_t number = 0;
  for (mxml_node_t* item = plist_array_first(items); item; item = plist_next(item)) {
    if (!build_boot_item(b, item, ++number)) return false;
  }
  return true;
}

// Each item of the "Constructed Firmware" array, numbered from 1.
bool build_images(Builder& b, mxml_node_t* blobs) {
  uint32_t number = 0;
  for (mxml_node_t* blob = plist_array_first(blobs); blob; blob = plist_next(blob)) {
    if (plist_type(blob) != PlistType::DATA) {
      print_error("Non-data item in preconstructed blob array.\n");
      return false;
    }
    if (!append_blob(b, blob, ++number)) return false;
  }
  return true;
}

// The configuration document of the personality's "Firmware Config", or
// none after the message. Takes over the firmware document and frees it
// once the blob is decoded, so the two documents are never held together;
// the decoded text goes when the document is loaded (plist_load keeps none
// of it).
PlistHandle load_configuration(PlistHandle firmware, mxml_node_t* personality) {
  mxml_node_t* config_data = plist_dict_get(personality, "Firmware Config", PlistType::DATA);
  if (!config_data) {
    print_error("Firmware does not contain configuration blob.\n");
    return nullptr;
  }
  // plist_data ends the bytes with a zero, so they parse as a string.
  const std::unique_ptr<uint8_t[]> config_text = plist_data(config_data);
  if (!config_text) {
    print_error("Configuration blob did not decode correctly.\n");
    return nullptr;
  }
  firmware.reset();
  PlistHandle config = plist_load(PLIST_SOURCE_STRING, config_text.get());
  if (!config) print_error("Failed to load configuration blob.\n");
  return config;
}

// Takes over the firmware document (see load_configuration).
bool build_blob_array(Builder& b, PlistHandle firmware, mxml_node_t* personality,
                      mxml_node_t* blobs, const char* syscfg_path) {
  if (!append_fixed(b, RecordKind::Transfer, kBlobArrayOpen, fixed("blob-array opening")))
    return false;
  // The images come first: a broken image is reported even when the
  // configuration is missing too.
  if (!build_images(b, blobs)) return false;
  const PlistHandle config = load_configuration(std::move(firmware), personality);
  if (!config) return false;
  mxml_node_t* root = plist_root(config.get());
  if (!build_calibration_loads(b, root, syscfg_path) || !build_boot_items(b, root)) return false;
  return linked(b, record_append(b.tail, RecordKind::End, std::unique_ptr<uint8_t[]>(), 0),
                {.origin = RecordOrigin::End});
}

// The firmware file's document, or none after the message.
PlistHandle load_firmware_document(const char* firmware_path) {
  const FileHandle file(std::fopen(firmware_path, "r"));
  if (!file) {
    print_error("Failed to open input file.\n");
    return nullptr;
  }
  PlistHandle firmware = plist_load(PLIST_SOURCE_FILE, file.get());
  if (!firmware) print_error("Failed to load input file.\n");
  return firmware;
}

// The personality's "Constructed Firmware" and the layout it gives, or
// null after the message.
mxml_node_t* find_blobs(mxml_node_t* personality, FirmwareLayout& layout) {
  // The first "Constructed Firmware" entry decides the layout.
  layout = FirmwareLayout::BlobArray;
  mxml_node_t* blobs = plist_dict_get(personality, "Constructed Firmware", PlistType::ARRAY);
  if (!blobs) {
    layout = FirmwareLayout::SingleBlob;
    blobs = plist_dict_get(personality, "Constructed Firmware", PlistType::DATA);
  }
  if (!blobs) print_error("Firmware does not contain preconstructed blobs.\n");
  return blobs;
}

// A new sequence in `b`, with its Layout record. False when memory runs
// out, with no message.
bool build_layout_record(Builder& b, FirmwareLayout layout) {
  b.sequence.reset(new (std::nothrow) DownloadSequence);
  if (!b.sequence) return false;
  b.tail = &b.sequence->head;
  return append_fixed(b, RecordKind::Layout, layout_record(layout),
                      {.origin = RecordOrigin::Layout});
}

}  // namespace

std::unique_ptr<DownloadSequence> assemble_firmware(const char* personality,
                                                    const char* firmware_path,
                                                    const char* syscfg_path, AssemblyTrace* trace) {
  if (trace) *trace = AssemblyTrace{};
  PlistHandle firmware = load_firmware_document(firmware_path);
  if (!firmware) return nullptr;
  mxml_node_t* entry = plist_dict_get(plist_root(firmware.get()), personality, PlistType::DICT);
  if (!entry) {
    print_error("Firmware for the specified personality (%s) not found.\n", personality);
    return nullptr;
  }
  FirmwareLayout layout{};
  mxml_node_t* blobs = find_blobs(entry, layout);
  if (!blobs) return nullptr;

  if (trace) trace->layout = layout;
  Builder b;
  b.trace = trace;
  if (!build_layout_record(b, layout)) return nullptr;
  const bool built = layout == FirmwareLayout::SingleBlob
                         ? build_single_blob(b, blobs, syscfg_path)
                         : build_blob_array(b, std::move(firmware), entry, blobs, syscfg_path);
  if (!built) return nullptr;
  return std::move(b.sequence);
}
