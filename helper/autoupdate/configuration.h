#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane::updates {

inline constexpr const char* kDefaultProtocol = "gtcp";
inline constexpr const char* kDefaultAutoUpdateVdir = "AutoUpdate.rem";

// What the helper takes from "Corvane.exe.config".
struct HelperConfiguration {
  std::optional<std::string> token;  // absent when missing or empty
  std::vector<std::string> urls;     // in order, no duplicates ignoring case
};

// Reads the configuration as an XML document; a document that does not parse is an error.
Result<HelperConfiguration> read_helper_configuration(const std::filesystem::path& file);
Result<HelperConfiguration> parse_helper_configuration(const std::string& xml);

}  // namespace corvane::updates
