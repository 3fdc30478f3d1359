#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "state/launch_status.h"
#include "state/ui.h"
#include "base/result.h"
#include "update/update_manifest.h"
#include "update/update_outcome.h"

namespace corvane {

std::string default_manifest_url();  // from the build's settings

// The manifest's entries whose local copy is missing, unreadable or has another digest, in
// manifest order. The paths must have passed the path check.
std::vector<const ManifestFile*> find_outdated_files(const std::filesystem::path& install_dir,
                                                     const UpdateManifest& manifest);

// Brings the client's files up to date from the HTTPS manifest.
Result<UpdateOutcome> run_backup_update(LaunchStatus& status,
                                        const std::filesystem::path& install_dir, const Ui& ui,
                                        std::string_view manifest_url = default_manifest_url());

}  // namespace corvane
