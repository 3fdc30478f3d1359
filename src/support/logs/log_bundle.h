#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "update/dotnet.h"

namespace corvane {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01 (both UTC): the time stamp
// given to a file whose last-write time cannot be read.
inline constexpr std::int64_t unix_epoch_file_time = 116444736000000000;

inline constexpr std::uint64_t bundle_file_cap = 26'214'400;   // one file, raw bytes
inline constexpr std::uint64_t bundle_total_cap = 10'485'760;  // the compressed-size estimate

struct BundleCandidate {
  std::filesystem::path source_path;
  std::string archive_name;  // "/" separated
  std::int64_t modified = unix_epoch_file_time;  // 100 ns since 1601-01-01 UTC
  std::uint64_t size = 0;
  // At a fixed name in the shared temporary folder: read only as the user's own regular
  // file, never through a link.
  bool in_shared_folder = false;
};

struct LogBundle {
  std::filesystem::path archive_path;
  unsigned files_included = 0;
  unsigned files_skipped = 0;
  std::uint64_t archive_size = 0;
  bool operator==(const LogBundle&) const = default;
};

// What the bundle reads from the machine. Gathered once per bundle so that a test can
// give its own machine, folders and clock.
struct BundleEnvironment {
  std::optional<std::string> computer_name;  // absent when unset or not valid UTF-8
  std::optional<std::string> user_name;
  std::filesystem::path temp_dir;
  std::optional<std::filesystem::path> app_data_dir;
  DotnetRegistry dotnet;
  std::int64_t unix_seconds = 0;
};
BundleEnvironment current_bundle_environment();

Result<LogBundle> bundle_logs(const std::filesystem::path& install_dir, std::string_view user_name,
                              std::string_view user_email, std::string_view description,
                              bool include_preferences);
Result<LogBundle> bundle_logs(const std::filesystem::path& install_dir, std::string_view user_name,
                              std::string_view user_email, std::string_view description,
                              bool include_preferences, const BundleEnvironment& env);

// The pieces of a bundle, exposed for the tests that pin their rules.

// Logs of the install directory, the crash log, then (when asked) the preference files,
// sorted newest first with ties in collection order.
std::vector<BundleCandidate> collect_bundle_candidates(const std::filesystem::path& install_dir,
                                                       bool include_preferences,
                                                       const BundleEnvironment& env);

// "Corvane_Logs_{machine}_{seconds}.zip".
std::string bundle_archive_name(const std::optional<std::string>& computer_name,
                                std::int64_t unix_seconds);

// The "host" entries of the client configuration as "address[:port]" texts.
std::vector<std::string> configured_hosts(const std::filesystem::path& config_file);

struct SystemSummary {
  std::optional<std::string> computer_name;
  std::optional<std::string> user_name;
  std::string install_dir;
  DotnetRegistry dotnet;
  std::vector<std::string> hosts;
  bool include_preferences = false;
  std::string form_user_name;
  std::string form_user_email;
  std::string description;
  unsigned files_included = 0;
  std::vector<std::string> skipped;
};
std::string system_info_text(const SystemSummary& summary);

}  // namespace corvane
