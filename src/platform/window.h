#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// A top-level window of the desktop (X11 Window id, or HWND on win32).
using NativeWindow = std::uint64_t;

struct WindowInfo {
  NativeWindow id = 0;
  std::uint32_t pid = 0;  // 0 when the window does not say
  bool visible = false;
  bool has_caption = false;
  std::string title;
  int width = 0;
  int height = 0;
};

// Top-level windows in stacking order (bottom first); with of_process, only that process's
// windows (the others are passed over before anything else is asked about them). Listing asks
// no window's thread anything, so a program that is busy or hung, or a thread of our own that
// waits without taking messages, cannot hold it up.
std::vector<WindowInfo> list_top_level_windows(std::optional<std::uint32_t> of_process = {});
// Raises and focuses a window of another process.
void activate_window(NativeWindow window);
// Waits until a process is ready for input, up to timeout_ms (where the OS can tell).
void wait_for_input_idle(std::uint32_t pid, int timeout_ms);

// What the taskbar knows the launcher's window by: the installation's identity and, where the
// installation holds "Corvane.exe", how the taskbar starts it again.
struct WindowIdentity {
  std::string app_id;
  struct Relaunch {
    std::string command;       // the program's path in double quotes
    std::string display_name;  // the window's title
    std::string icon;          // the program's path and ",0"
  };
  std::optional<Relaunch> relaunch;
};

// The process's identity, taken before it has a window: Windows groups the process's windows
// by it. Nothing on posix, where each window carries it.
void set_process_identity(const std::string& app_id);

// The launcher's own window: taskbar entry and identity. Windows writes the identity and the
// relaunch texts into the window's property store, and only where there are relaunch texts
// (the process's identity stands otherwise); posix names the window's class by app_id.
void set_skip_taskbar(NativeWindow window, bool skip);
void set_window_identity(NativeWindow window, const WindowIdentity& identity);

// Lets whichever process asks next take the foreground: a second start calls it before it
// wakes the running instance, which Windows would otherwise only let flash its button.
// Nothing on posix.
void allow_other_process_foreground();

}  // namespace corvane
