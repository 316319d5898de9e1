// firmware_layout.h - the two firmware layouts.
#pragma once

#include <cstdint>
#include <span>

enum class FirmwareLayout : uint32_t {
  SingleBlob = 1,  // one prebuilt image
  BlobArray = 2,   // an array of prebuilt images plus a configuration blob
};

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
