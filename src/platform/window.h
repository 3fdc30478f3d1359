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

// Top-level windows in stacking order (bottom first).
std::vector<WindowInfo> list_top_level_windows();
// Raises and focuses a window of another process.
void activate_window(NativeWindow window);
// Waits until a process is ready for input, up to timeout_ms (where the OS can tell).
void wait_for_input_idle(std::uint32_t pid, int timeout_ms);

// The launcher's own window: taskbar entry and identity.
void set_skip_taskbar(NativeWindow window, bool skip);
void set_window_identity(NativeWindow window, const std::string& app_id);

}  // namespace corvane
