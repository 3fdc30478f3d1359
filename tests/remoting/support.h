/*
 * Converts bytes to lowercase hex text and back, and supplies a fixed file list for tests.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contract/types.h"

namespace corvane::remoting::testing {

inline std::string hex(const std::vector<std::uint8_t>& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : b) {
    // High nibble first, so 0x0a gives "0a".
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

inline std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> b;
  // The i + 1 bound drops an odd last digit and handles empty input; stoi throws on a pair like
  // "zz".
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// The inventory the .NET fixture program also builds (MonoClient.exe's Sample()).
inline updates::FileInformationCollection sample_files() {
  using K = updates::DotNetDateTime::Kind;
  // A missing second field (nullopt) and an empty one are separate cases.
  return {
      {"Corvane.exe", "1.2.3.4", {638400000000000000LL, K::Utc}},
      {"data\\caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.dic", std::nullopt, {630000000000000000LL, K::Utc}},
      {"Local.config", "", {1, K::Unspecified}},
  };
}

}  // namespace corvane::remoting::testing
