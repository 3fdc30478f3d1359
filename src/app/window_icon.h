#pragma once

#include <vector>

#include "platform/shortcuts.h"
#include "state/records.h"

namespace corvane {

// The 32 x 32 RGBA picture of the window icon (assets/corvane.ico), as the tray shows it.
// Empty (0 x 0) when the carried icon cannot be decoded.
RgbaImage window_icon_32();

// The window icon as the desktop shows it beside the launcher's entries: PNG files of
// 32 x 32 and 16 x 16. None when the carried icon cannot be decoded.
std::vector<ShortcutIcon> desktop_icons();

}  // namespace corvane
