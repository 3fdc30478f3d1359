#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/launch_status.h"
#include "app/ui.h"
#include "platform/result.h"

namespace corvane {

// Starts the client and follows its start-up lines; the outcome is in the status.
void launch_client(StatusHandle status, std::filesystem::path install_dir,
                   std::vector<std::string> client_args, Ui ui);
void sync_client_config(const std::filesystem::path& install_dir);
std::vector<std::uint32_t> find_client_processes(const std::filesystem::path& install_dir);
bool is_client_running(const std::filesystem::path& install_dir);
Result<void> close_running_client(const std::filesystem::path& install_dir);
// Thread body: one poll of whether the client runs.
void poll_client_running(std::filesystem::path install_dir, StatusHandle status,
                         VisibleFlag window_visible, Ui ui);

}  // namespace corvane
