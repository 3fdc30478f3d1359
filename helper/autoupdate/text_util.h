#pragma once

#include <string>
#include <string_view>

namespace corvane::updates {

// Invariant lower case of the ASCII letters; other bytes stay as they are.
std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
// Removes Unicode white space at both ends.
std::string_view trim_blanks(std::string_view text);
// "1,234,567.0": a whole number of kilobytes with group separators and one decimal.
std::string format_kilobytes(long long bytes);

}  // namespace corvane::updates
