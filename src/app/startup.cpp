#include "app/startup.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/instance.h"
#include "platform/window.h"
#include "base/text.h"

namespace corvane {

bool has_switch(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& arg : args)
    if (iequals(arg, name)) return true;
  return false;
}

std::filesystem::path choose_install_dir(const std::optional<std::filesystem::path>& executable,
                                         const std::filesystem::path& default_dir) {
  if (executable && executable->has_parent_path()) {
    std::filesystem::path dir = executable->parent_path();
    std::error_code ec;
    // The error_code overload reports a failed lookup instead of throwing, so a path that cannot
    // be examined falls through to the default directory.
    if (std::filesystem::is_regular_file(dir / "Corvane.exe.config", ec)) return dir;
  }
  return default_dir;
}

bool signal_running_instance(std::string_view app_id) {
  // Before the signal: the running instance takes the foreground when it wakes.
  allow_other_process_foreground();
  constexpr int tries = 10;
  for (int i = 0; i < tries; ++i) {
    if (signal_activation_event(app_id)) return true;
    if (i + 1 < tries) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string startup_error_text(const std::string& error) {
  return "Corvane Launcher failed to start:\n\n" + error;
}

}  // namespace corvane
