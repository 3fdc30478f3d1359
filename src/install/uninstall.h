#pragma once

#include <filesystem>

#include "base/result.h"

namespace corvane {

// Removes the installation's registration and files.
Result<void> uninstall_installation(const std::filesystem::path& install_dir);

}  // namespace corvane
