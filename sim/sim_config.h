// sim_config.h - settings of the simulated touch device, named as the
// KZSIM_ environment variables that carry them (see README.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kzsim {

// Operations that faults can be armed on: each request by name, and the
// transfers and opens.
inline constexpr const char* kFaultOperations[] = {
    "open",  "write",      "read",          "SET_CS",         "RESET",
    "START", "ENABLE_IRQ", "WAIT_BOOT_IRQ", "SET_DEVICE_INFO"};

// The nth call of `operation` (every call from the nth on, when `onward`)
// fails with `error`, or comes back short.
struct FaultRule {
  std::string operation;
  uint64_t nth = 0;
  bool onward = false;
  bool short_result = false;  // transfers: one byte less; requests: result 1
  int error = 0;
};

struct Config {
  // Per attempt (the k-th successful open); the last value holds for every
  // later attempt. An empty length list means the size of the attempt's
  // identity.
  std::vector<std::vector<uint8_t>> identity;  // the controller's identity bytes
  std::vector<uint32_t> identity_length;
  std::vector<uint32_t> status;
  std::vector<FaultRule> faults;
  uint64_t pause_limit_us = 3600ull * 1000000;  // simulated time before giving up
  bool hash_writes = true;                      // long writes carry the hash of their bytes
  std::string transcript_path;
  std::string summary_path;
  std::string usage_path;  // resources of the process when the device ends the run
};

Config default_config();

// Applies one setting. Nothing changes on failure, and `error` says why.
bool apply_setting(Config& config, std::string_view name, std::string_view value,
                   std::string& error);

// The fault armed for call number `call` (1-based) of `operation`, if any.
const FaultRule* find_fault(const Config& config, std::string_view operation, uint64_t call);

const std::vector<uint8_t>& identity_bytes(const Config& config, uint64_t attempt);
uint32_t reported_length(const Config& config, uint64_t attempt);
uint32_t reported_status(const Config& config, uint64_t attempt);

}  // namespace kzsim
