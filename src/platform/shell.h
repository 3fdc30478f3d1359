#pragma once

#include <string_view>

#include "platform/result.h"

namespace corvane {

// Opens a URL with the desktop's default handler (without a shell).
Result<void> open_url(std::string_view url);

}  // namespace corvane
