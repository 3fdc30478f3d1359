#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/launch_status.h"
#include "state/ui.h"
#include "base/result.h"
#include "update/update_outcome.h"

namespace corvane {

// Writes the embedded update helper files where they are missing or older. Never fails.
void extract_helper_files(const std::filesystem::path& install_dir);

Result<UpdateOutcome> run_update_helper(LaunchStatus& status,
                                        const std::filesystem::path& install_dir,
                                        const std::filesystem::path& updater_path, const Ui& ui);
Result<UpdateOutcome> run_update_helper_elevated(LaunchStatus& status,
                                                 const std::filesystem::path& install_dir,
                                                 const std::filesystem::path& updater_path,
                                                 const Ui& ui);

// Thread body: runs the helper with "-check" and records pending updates.
void check_updates_in_background(StatusHandle status, std::filesystem::path install_dir,
                                 VisibleFlag window_visible, Ui ui);

// The pieces of the helper's line protocol, shared with the tests.

struct HelperProgress {
  std::uint32_t current = 0;  // as shown in the title
  std::uint32_t total = 0;
  float fraction = 0.0f;  // current / total within 0..1
  bool operator==(const HelperProgress&) const = default;
};
// The payload of a progress line ("3/10"); none when the line is to be ignored.
std::optional<HelperProgress> parse_helper_progress(std::string_view payload);
// The payload of a count line; none when it is not an unsigned decimal number.
std::optional<std::uint64_t> parse_helper_count(std::string_view payload);

// The command text PowerShell runs for the elevated helper (win32 backend).
std::string elevated_helper_command(const std::filesystem::path& updater_path,
                                    const std::filesystem::path& output_file,
                                    const std::filesystem::path& install_dir);

}  // namespace corvane
