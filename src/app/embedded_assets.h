#pragma once
// The pictures and the font the program carries inside itself. The window makes its textures
// from them, and the tray its icon from the window icon.

#include <cstdint>
#include <span>

namespace corvane::embedded {

using Bytes = std::span<const std::uint8_t>;

Bytes window_icon();
Bytes splash_banner();
Bytes icon_web();
Bytes icon_mail();
Bytes icon_guide();
Bytes icon_tester();
Bytes icon_start();
// DejaVu Sans, this build's built-in proportional font.
Bytes proportional_font();

}  // namespace corvane::embedded
