#pragma once

#include "state/records.h"

namespace corvane {

// The 32 x 32 RGBA picture of the window icon, as the tray shows it. Until the launcher
// carries its icon artwork, this draws a stand-in: a compass in a dark blue disc.
RgbaImage window_icon_32();

}  // namespace corvane
