#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/client_config_file.h"
#include "base/result.h"

namespace corvane {

struct ServiceKeys {
  std::string url;    // the update service address
  std::string token;  // the installation token
  bool operator==(const ServiceKeys&) const = default;
};

// The update address and token found in a configuration file; either may be empty.
ServiceKeys scan_update_keys(const std::filesystem::path& config_path);
// Both keys, or nothing when either is missing.
std::optional<ServiceKeys> read_update_keys(const std::filesystem::path& config_path);
// True when the installation's configuration holds the demo service's keys.
bool is_demo_install(const std::filesystem::path& install_dir);
// The demo service's keys of this build.
ServiceKeys demo_service_keys();
// "Corvane", or "Corvane (" + customer identifier + ")" when the configuration names one.
std::string display_title(const std::filesystem::path& install_dir);
// The update service URL for an Internet Address as typed or pasted; empty for blank text.
std::string normalize_update_url(std::string_view text);
// The full text written for an address and a token (the template with the values filled in).
std::string client_config_text(std::string_view address, std::string_view token);
// Creates the directory, gives Users modify rights, writes the configuration from the
// template and sets its last-write time to 1970-01-01 00:00:00 UTC. An address or token the
// file cannot hold as written (control characters, text that is not UTF-8) is refused first,
// with nothing touched.
Result<void> write_client_config(const std::filesystem::path& install_dir, std::string_view address,
                                 std::string_view token);

}  // namespace corvane
