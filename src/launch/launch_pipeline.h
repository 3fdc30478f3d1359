#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "state/launch_status.h"
#include "state/ui.h"
#include "update/dotnet.h"
#include "update/helper_files.h"

namespace corvane {

// Thread bodies: take the client from not started to running; the outcome is in the status.
void run_launch_pipeline(StatusHandle status, std::filesystem::path install_dir,
                         std::vector<std::string> client_args, Ui ui);
void run_restart_and_update(StatusHandle status, std::filesystem::path install_dir,
                            std::vector<std::string> client_args, Ui ui);

// Where a run gets its updates and its runtime package from, and which helper files it
// carries. The defaults come from the build; tests point them at their own servers.
struct LaunchEndpoints {
  std::string manifest_url;
  DotnetSource dotnet;
  std::span<const HelperFile> helper_files;
  // Ed25519, hex, either of which may sign the manifest; none: the manifest is not signed.
  std::vector<std::string> manifest_public_keys;
};
LaunchEndpoints default_launch_endpoints();

void run_launch_pipeline(StatusHandle status, std::filesystem::path install_dir,
                         std::vector<std::string> client_args, Ui ui,
                         const LaunchEndpoints& endpoints);
void run_restart_and_update(StatusHandle status, std::filesystem::path install_dir,
                            std::vector<std::string> client_args, Ui ui,
                            const LaunchEndpoints& endpoints);

// Deletes the leftovers of earlier replacements: regular files whose extension is "old" in
// any letter case. Never fails.
void purge_old_files(const std::filesystem::path& install_dir);

// Whether a client executable is there to start without updating.
bool client_executable_present(const std::filesystem::path& install_dir);

}  // namespace corvane
