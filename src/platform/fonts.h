#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace corvane {

// The file of the first installed font whose family is exactly one of `families` (tried in
// order, ASCII case ignored), regular style, face 0; none when none is installed. A
// look-alike that the font system would offer in its place does not count.
std::optional<std::filesystem::path> find_font_family(
    std::initializer_list<std::string_view> families);

}  // namespace corvane
