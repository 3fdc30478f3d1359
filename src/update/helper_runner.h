#pragma once

#include <filesystem>

#include "app/launch_status.h"
#include "app/ui.h"
#include "platform/result.h"
#include "update/update_outcome.h"

namespace corvane {

// Writes the embedded update helper files where they are missing or older. Never fails.
void extract_helper_files(const std::filesystem::path& install_dir);

Result<UpdateOutcome> run_update_helper(LaunchStatus& status, const std::filesystem::path& install_dir,
                                        const std::filesystem::path& updater_path, const Ui& ui);
Result<UpdateOutcome> run_update_helper_elevated(LaunchStatus& status,
                                                 const std::filesystem::path& install_dir,
                                                 const std::filesystem::path& updater_path,
                                                 const Ui& ui);

// Thread body: runs the helper with "-check" and records pending updates.
void check_updates_in_background(StatusHandle status, std::filesystem::path install_dir,
                                 VisibleFlag window_visible, Ui ui);

}  // namespace corvane
