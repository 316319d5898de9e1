// firmware_layout.h - the two firmware layouts: the records of a download
// sequence besides the firmware's images and the calibration bytes, and the
// registers written at the hand-off. Every fixed string, address, write and
// register of a layout is set here alone; the assembly appends the records
// in the order below, and the boot keeps the layout the Layout record gives
// for the identity read and the hand-off.
//
// Every sequence opens with the Layout record: 4 bytes, the FirmwareLayout
// as an unsigned 32-bit integer in the host's byte order, which is
// little-endian on the device and on every machine the daemon is built and
// tested on (01 00 00 00, 02 00 00 00).
//
// SingleBlob, one prebuilt image. Records: Layout; kSingleBlobOpen;
// kSingleBlobFill three times; a memory write of kProxCalibration's bytes
// to kProxCalibrationAddress, when SysCfg has them; one of
// kMultiTouchCalibration's to kMultiTouchCalibrationAddress; the image; a
// masked write per kSingleBlobWrites row; kRequestCalibration;
// kSingleBlobClose. No End record. Hand-off: kSingleBlobRegisters.
//
// BlobArray, prebuilt images and a configuration blob. Records: Layout;
// kBlobArrayOpen; the images; a memory write per "Calibration Sequence"
// item of the configuration; per "Boot Sequence" item kRequestCalibration
// or a masked write; End. Hand-off: kBlobArrayRegisters.
//
// kRequestCalibration is polled (TransferAndPoll), as the images and the
// computed records are; the other fixed strings go out as Transfer records.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <span>

#include "common/bytes.h"

enum class FirmwareLayout : uint32_t {
  SingleBlob = 1,  // one prebuilt image
  BlobArray = 2,   // an array of prebuilt images plus a configuration blob
};

static_assert(std::endian::native == std::endian::little,
              "the Layout record is written and read as a little-endian host-order value");

// Fixed strings placed between the computed records.
inline constexpr uint8_t kSingleBlobOpen[] = {0x19, 0xC1};
inline constexpr uint8_t kSingleBlobFill[] = {0x1A, 0xA1, 0x18, 0xE1, 0x18, 0xE1, 0x18, 0xE1,
                                              0x18, 0xE1, 0x18, 0xE1, 0x18, 0xE1, 0x18, 0xE1};
inline constexpr uint8_t kRequestCalibration[] = {0x1F, 0x01};
inline constexpr uint8_t kSingleBlobClose[] = {0x1D, 0x53, 0x34, 0x00, 0x10, 0x00,
                                               0x00, 0x01, 0x00, 0x00, 0x00, 0x45};
inline constexpr uint8_t kBlobArrayOpen[] = {0x1A, 0xA1, 0x18, 0xE1};

// Fixed calibration loads and register writes of the SingleBlob layout.
inline constexpr uint32_t kProxCalibrationAddress = 0x10009600;
inline constexpr uint32_t kMultiTouchCalibrationAddress = 0x10009000;
inline constexpr const char* kProxCalibration = "prox-calibration";
inline constexpr const char* kMultiTouchCalibration = "multi-touch-calibration";

struct MaskedWrite {
  uint32_t address, mask, value;
};
inline constexpr MaskedWrite kSingleBlobWrites[] = {
    {0x10003060, 0xFFFFFFFF, 0x17D3}, {0x1000305C, 0xFFFFFFFF, 2}, {0x10003058, 0xFFFFFFFF, 6},
    {0x10003000, 0xFFFFFFFF, 3},      {0x10003518, 0xFFFFFFFF, 1},
};

// The registers written at the hand-off, in this order.
struct HandOffRegister {
  uint8_t reg;
  std::span<const uint8_t> data;
};

inline constexpr uint8_t kReg9DData[] = {0x01, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00};  // 64-bit 1
inline constexpr uint8_t kRegBFData[] = {0x9D, 0x81, 0x09, 0x00};  // 32-bit 0x9819D
inline constexpr uint8_t kRegAFData[] = {0x00};

inline constexpr HandOffRegister kSingleBlobRegisters[] = {
    {0x9D, kReg9DData}, {0xBF, kRegBFData}, {0xAF, kRegAFData}};
inline constexpr HandOffRegister kBlobArrayRegisters[] = {{0xAF, kRegAFData}};

// The Layout record's bytes for `layout`.
inline std::array<uint8_t, 4> layout_record(FirmwareLayout layout) {
  std::array<uint8_t, 4> bytes{};
  put_le32(bytes, 0, static_cast<uint32_t>(layout));
  return bytes;
}

// The layout a Layout record's bytes give, whatever their number: the
// first 4 at most, over zeros, so that 02 01 gives 0x102.
inline uint32_t layout_from_record(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 4> value{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), value.size()), value.begin());
  return get_le32(value, 0);
}

// The hand-off registers of a layout the Layout record gave; none for a
// value that is no layout (0 before any Layout record).
constexpr std::span<const HandOffRegister> hand_off_registers(uint32_t layout) {
  switch (layout) {
    case static_cast<uint32_t>(FirmwareLayout::SingleBlob):
      return kSingleBlobRegisters;
    case static_cast<uint32_t>(FirmwareLayout::BlobArray):
      return kBlobArrayRegisters;
    default:
      return {};
  }
}
