#pragma once

#include <string_view>

#include "base/result.h"

namespace corvane {

// Opens a URL with the desktop's default handler (without a shell).
Result<void> open_url(std::string_view url);

}  // namespace corvane
