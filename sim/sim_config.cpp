/*
 * Turns KZSIM_ settings given as text into a Config, and answers what that Config says for a given
 * call or attempt. apply_setting picks the field by name, parses the value into a local and moves
 * the local into the Config once the whole value has been accepted, which is how a refused value
 * leaves the Config as it was. The lookups at the end take call and attempt numbers that start at
 * 1; the counting itself is left to the caller.
 */
#include "sim/sim_config.h"

#include <cerrno>
#include <algorithm>
#include <charconv>

#include "sim/transcript.h"

namespace kzsim {

namespace {

// 16 bytes whose DeviceInfo is -28108, 4000, 2944, 2.
constexpr uint8_t kDefaultIdentity[] = {0x4B, 0x5A, 0x2D, 0x54, 0x4F, 0x55, 0x43, 0x48,
                                        0x34, 0x92, 0x02, 0x00, 0xA0, 0x0F, 0x80, 0x0B};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads a decimal or 0x number that must fill the trimmed text: "0x1F" gives 31, while "12x", a
// sign, a bare "0x" or a number too large for T is refused. from_chars does not take the 0x prefix
// itself, so it is cut off first. After "12x" the 12 is already stored, so value means nothing
// when false comes back.
template <typename T>
bool parse_unsigned(std::string_view text, T& value) {
  text = trim(text);
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Keeps empty parts: "a,,b" gives three and an empty text gives one, so the result is never empty.
// The parts are views into the caller's text.
std::vector<std::string_view> split_list(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool parse_number_list(std::string_view text, std::vector<uint32_t>& out) {
  std::vector<uint32_t> values;
  for (std::string_view part : split_list(text, ',')) {
    uint32_t v = 0;
    if (!parse_unsigned(part, v)) return false;
    values.push_back(v);
  }
  out = std::move(values);
  return true;
}

// Separators are skipped even inside a pair, so "4B:5A" and "4 B5A" both give 4B 5A. high holds
// the first digit of an open pair, or -1 between pairs; one left over at the end means an odd
// number of digits and fails.
bool parse_hex_bytes(std::string_view text, std::vector<uint8_t>& out) {
  std::vector<uint8_t> bytes;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == ':' || c == ',') continue;
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return false;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) return false;
  out = std::move(bytes);
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Returns the spelling of kFaultOperations whatever the case of the input: "touch_ioc_set_cs"
// gives "SET_CS". find_fault compares names exactly and relies on that.
std::optional<std::string> operation_name(std::string_view text) {
  text = trim(text);
  if (text.size() > 10 && same_ignoring_case(text.substr(0, 10), "TOUCH_IOC_")) {
    text.remove_prefix(10);
  }
  for (const char* op : kFaultOperations) {
    if (same_ignoring_case(op, text)) return std::string(op);
  }
  return std::nullopt;
}

// OP:N[+][:MODE], MODE = short | errno name | errno number.
bool parse_fault(std::string_view text, FaultRule& rule, std::string& error) {
  // "WAIT_BOOT_IRQ:2" fails the second wait alone, with EIO; "write:3+:short" cuts the third write
  // and those after it. A refusal can leave rule half filled, and apply_setting then drops it.
  const std::vector<std::string_view> parts = split_list(text, ':');
  if (parts.size() < 2 || parts.size() > 3) {
    error = "a fault is OP:N[+][:MODE]";
    return false;
  }
  const std::optional<std::string> op = operation_name(parts[0]);
  if (!op) {
    error = "unknown operation '" + std::string(trim(parts[0])) + "'";
    return false;
  }
  rule.operation = *op;
  std::string_view nth = trim(parts[1]);
  if (nth.ends_with('+')) {
    rule.onward = true;
    nth.remove_suffix(1);
  }
  if (!parse_unsigned(nth, rule.nth) || rule.nth == 0) {
    error = "the call number counts from 1";
    return false;
  }
  rule.error = EIO;
  if (parts.size() == 3) {
    const std::string_view mode = trim(parts[2]);
    if (mode == "short") {
      if (rule.operation == "open") {
        error = "an open cannot come back short";
        return false;
      }
      rule.short_result = true;
    } else if (std::optional<int> e = errno_from_name(mode)) {
      rule.error = *e;
    } else {
      error = "unknown mode '" + std::string(mode) + "'";
      return false;
    }
  }
  return true;
}

// With the values 3,0 attempt 1 gets 3, and attempt 2 and later get 0. Attempt 0 is treated like
// attempt 1 so that the subtraction cannot wrap.
uint32_t per_attempt(const std::vector<uint32_t>& values, uint64_t attempt, uint32_t fallback) {
  if (values.empty()) return fallback;
  const uint64_t index = attempt == 0 ? 0 : attempt - 1;
  return values[index < values.size() ? index : values.size() - 1];
}

}  // namespace

Config default_config() {
  Config config;
  config.identity.emplace_back(std::begin(kDefaultIdentity), std::end(kDefaultIdentity));
  return config;
}

bool apply_setting(Config& config, std::string_view name, std::string_view value,
                   std::string& error) {
  if (name == "KZSIM_IDENTITY") {
    std::vector<std::vector<uint8_t>> identities;
    // An empty value still gives one part, hence one empty identity: the list cannot become empty
    // here, which identity_bytes needs.
    for (std::string_view part : split_list(value, ';')) {
      if (!parse_hex_bytes(part, identities.emplace_back())) {
        error = "identity bytes are hexadecimal pairs, attempts apart by ';'";
        return false;
      }
    }
    config.identity = std::move(identities);
    return true;
  }
  if (name == "KZSIM_IDENTITY_LENGTH" || name == "KZSIM_STATUS") {
    std::vector<uint32_t> values;
    if (!parse_number_list(value, values)) {
      error = "expected numbers separated by commas";
      return false;
    }
    if (name == "KZSIM_STATUS") {
      for (uint32_t v : values) {
        if (v > 255) {
          error = "a status is one byte";
          return false;
        }
      }
      config.status = std::move(values);
    } else {
      for (uint32_t v : values) {
        if (v > 65535) {
          error = "a length is 16 bits";
          return false;
        }
      }
      config.identity_length = std::move(values);
    }
    return true;
  }
  if (name == "KZSIM_FAIL") {
    std::vector<FaultRule> rules;
    // split_list would turn an empty value into one empty fault, which parse_fault refuses;
    // skipping it lets an empty value disarm the faults.
    if (!trim(value).empty()) {
      for (std::string_view part : split_list(value, ',')) {
        FaultRule rule;
        if (!parse_fault(part, rule, error)) return false;
        rules.push_back(std::move(rule));
      }
    }
    config.faults = std::move(rules);
    return true;
  }
  if (name == "KZSIM_PAUSE_LIMIT") {
    uint64_t seconds = 0;
    // The upper bound keeps the product in range: 10^9 seconds make 10^15 microseconds, well
    // within 64 bits.
    if (!parse_unsigned(value, seconds) || seconds == 0 || seconds > 1000000000ull) {
      error = "expected a number of seconds";
      return false;
    }
    config.pause_limit_us = seconds * 1000000;
    return true;
  }
  if (name == "KZSIM_HASH") {
    if (value != "on" && value != "off") {
      error = "expected on or off";
      return false;
    }
    config.hash_writes = value == "on";
    return true;
  }
  if (name == "KZSIM_TRANSCRIPT") {
    config.transcript_path = std::string(value);
    return true;
  }
  if (name == "KZSIM_SUMMARY") {
    config.summary_path = std::string(value);
    return true;
  }
  if (name == "KZSIM_USAGE") {
    config.usage_path = std::string(value);
    return true;
  }
  error = "unknown setting";
  return false;
}

const FaultRule* find_fault(const Config& config, std::string_view operation, uint64_t call) {
  // The first matching rule in the order given wins: with "write:2,write:1+:short" the second
  // write fails with EIO and the others come back short. The pointer is good until config.faults
  // changes.
  for (const FaultRule& rule : config.faults) {
    if (rule.operation != operation) continue;
    if (call == rule.nth || (rule.onward && call > rule.nth)) return &rule;
  }
  return nullptr;
}

const std::vector<uint8_t>& identity_bytes(const Config& config, uint64_t attempt) {
  const uint64_t index = attempt == 0 ? 0 : attempt - 1;
  return config.identity[index < config.identity.size() ? index : config.identity.size() - 1];
}

// Without a length list the report follows the size of the attempt's identity, 16 for the default
// one, capped at the 16 bits that apply_setting allows.
uint32_t reported_length(const Config& config, uint64_t attempt) {
  const size_t size = identity_bytes(config, attempt).size();
  return per_attempt(config.identity_length, attempt,
                     static_cast<uint32_t>(std::min<size_t>(size, 65535)));
}

uint32_t reported_status(const Config& config, uint64_t attempt) {
  return per_attempt(config.status, attempt, 0);
}

}  // namespace kzsim
