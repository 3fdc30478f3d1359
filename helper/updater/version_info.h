#pragma once

#include <cstdint>

namespace corvane::updates {

// The file version words of the program's fixed version block (0: most significant).
std::uint32_t helper_file_version_word(int index);

}  // namespace corvane::updates
