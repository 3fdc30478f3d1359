#pragma once

#include <filesystem>
#include <vector>

#include "app/launch_status.h"
#include "app/ui.h"

namespace corvane {

// The servers to probe, from the client configuration (or the build's defaults).
std::vector<ServerStatus> build_server_targets(const std::filesystem::path& install_dir);
// Thread body: probes the targets for the life of the process.
void run_server_probe(std::vector<ServerStatus> targets, StatusHandle status,
                      VisibleFlag window_visible, Ui ui);
bool all_servers_offline(const std::vector<ServerStatus>& servers);

}  // namespace corvane
