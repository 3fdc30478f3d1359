#pragma once

#include <ctime>

namespace corvane {

// The calendar time of a moment, in the local time zone or in UTC.
std::tm local_time(std::time_t when);
std::tm utc_time(std::time_t when);

}  // namespace corvane
