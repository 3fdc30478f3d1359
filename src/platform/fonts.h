#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane {

// The file of the installed font whose family is exactly `family` (ASCII case ignored),
// regular style, face 0; none when no such font is installed. A look-alike that the font
// system would offer in its place does not count.
std::optional<std::filesystem::path> find_font_family(std::string_view family);

}  // namespace corvane
