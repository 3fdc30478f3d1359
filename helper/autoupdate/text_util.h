#pragma once

#include <string>

namespace corvane::updates {

// "1,234,567.0": a whole number of kilobytes with group separators and one decimal.
std::string format_kilobytes(long long bytes);

}  // namespace corvane::updates
