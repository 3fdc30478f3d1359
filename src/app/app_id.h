#pragma once

#include <filesystem>
#include <string>

namespace corvane {

// The per-installation identity: "KESTA.Corvane." + 16 lower-case hex digits of the FNV-1a
// hash of the normalised installation directory. It names the single-instance objects, the
// window's taskbar identity and the shortcuts, so every spelling of one directory must give
// the same id.
std::string app_user_model_id(const std::filesystem::path& install_dir);

}  // namespace corvane
