#include "ui/theme.h"

namespace corvane {

void apply_theme(float scale) {
  ImGuiStyle style;
  ImGui::StyleColorsLight(&style);
  // Text fields and check boxes are white like the area behind them; a hairline shows
  // where they are.
  style.FrameBorderSize = 1.0f;
  style.ScaleAllSizes(scale);
  style.FrameBorderSize = scale;
  ImGui::GetStyle() = style;
}

}  // namespace corvane
