#pragma once

#include <imgui.h>

#include <cstdint>

namespace corvane {

// An opaque colour from 0xRRGGBB.
constexpr ImU32 rgb(std::uint32_t packed) {
  return IM_COL32((packed >> 16) & 0xFF, (packed >> 8) & 0xFF, packed & 0xFF, 0xFF);
}

// ImGui's light style, its sizes multiplied by the display's content scale.
void apply_theme(float scale);

}  // namespace corvane
