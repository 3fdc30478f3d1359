#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/launch_status.h"
#include "app/ui.h"

namespace corvane {

// Thread bodies: take the client from not started to running; the outcome is in the status.
void run_launch_pipeline(StatusHandle status, std::filesystem::path install_dir,
                         std::vector<std::string> client_args, Ui ui);
void run_restart_and_update(StatusHandle status, std::filesystem::path install_dir,
                            std::vector<std::string> client_args, Ui ui);

}  // namespace corvane
