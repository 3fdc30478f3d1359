#pragma once
// The main window's content for one frame: footer, news column, central area with the
// phase's block, and the dialogs over them.

#include "app/launcher_app.h"
#include "state/ui.h"
#include "ui/fonts.h"

namespace corvane {

struct ScreenContext {
  LauncherApp& app;
  const StatusSnapshot& snapshot;
  const Ui& ui;
  const FontSet& fonts;
  float scale = 1.0f;  // logical pixels to window pixels

  float px(float logical) const { return logical * scale; }
};

// Draws everything and runs the operations of the controls used this frame.
void draw_screens(ScreenContext& context);

// The version shown in the version row.
inline constexpr const char* kLauncherVersion = "2026.12.17.3";

}  // namespace corvane
