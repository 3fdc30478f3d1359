#pragma once

#include <string_view>

namespace corvane {

// The lines the update helper writes for the launcher, each starting with its kind.
inline constexpr std::string_view kHelperStatusPrefix = "CORVANE_STATUS:";
inline constexpr std::string_view kHelperProgressPrefix = "CORVANE_PROGRESS:";
inline constexpr std::string_view kHelperCountPrefix = "CORVANE_COUNT:";
inline constexpr std::string_view kHelperErrorPrefix = "CORVANE_ERROR:";
inline constexpr std::string_view kHelperOfferPrefix = "CORVANE_OFFER:";

}  // namespace corvane
