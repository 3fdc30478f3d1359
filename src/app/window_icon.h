#pragma once

#include "state/records.h"

namespace corvane {

// The 32 x 32 RGBA picture of the window icon (assets/corvane.ico), as the tray shows it.
// Empty (0 x 0) when the carried icon cannot be decoded.
RgbaImage window_icon_32();

}  // namespace corvane
