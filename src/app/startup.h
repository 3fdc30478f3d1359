#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// True when an argument equals the switch as a whole, ignoring ASCII case.
bool has_switch(const std::vector<std::string>& args, std::string_view name);

// The executable's own directory when it holds "Corvane.exe.config", else the default.
std::filesystem::path choose_install_dir(const std::optional<std::filesystem::path>& executable,
                                         const std::filesystem::path& default_dir);

// A second launcher of the same installation: signal the first one's activation event,
// up to ten tries 50 ms apart (the first may still be creating it). False when nobody
// answered; the caller exits quietly either way.
bool signal_running_instance(std::string_view app_id);

// The text of the start-up error box.
std::string startup_error_text(const std::string& error);

}  // namespace corvane
