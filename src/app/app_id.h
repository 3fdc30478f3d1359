#pragma once

#include <filesystem>
#include <string>

#include "platform/window.h"

namespace corvane {

// The per-installation identity: "KESTA.Corvane." + 16 lower-case hex digits of the FNV-1a
// hash of the normalised installation directory. It names the single-instance objects, the
// window's taskbar identity and the shortcuts, so every spelling of one directory must give
// the same id.
std::string app_user_model_id(const std::filesystem::path& install_dir);

// The launcher window's taskbar identity for the installation, whose window has `title`: the
// relaunch texts name the installation's "Corvane.exe", and only when it exists.
WindowIdentity window_identity(const std::filesystem::path& install_dir, const std::string& title);

}  // namespace corvane
