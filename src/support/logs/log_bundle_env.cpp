/*
 * Gathers the machine's names, folders, .NET registry data and clock into a BundleEnvironment, and
 * gives bundle_logs a short form that passes a freshly gathered one to the full form.
 */
#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "platform/system.h"
#include "support/logs/log_bundle.h"

namespace corvane {

namespace {
// Turns an empty or non-UTF-8 name into nullopt, so later code tests for absence only.
std::optional<std::string> usable(std::string text) {
  if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}
}  // namespace

BundleEnvironment current_bundle_environment() {
  BundleEnvironment env;
  env.computer_name = usable(computer_name());
  env.user_name = usable(user_name());
  env.temp_dir = temp_directory();
  env.app_data_dir = app_data_directory();
  env.dotnet = read_dotnet_registry();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A clock set before 1970 gives a negative count, which becomes 0: -5 is stored as 0.
  env.unix_seconds = std::max<std::int64_t>(seconds, 0);
  return env;
}

Result<LogBundle> bundle_logs(const std::filesystem::path& install_dir, std::string_view user_name,
                              std::string_view user_email, std::string_view description,
                              bool include_preferences) {
  return bundle_logs(install_dir, user_name, user_email, description, include_preferences,
                     current_bundle_environment());
}

}  // namespace corvane
