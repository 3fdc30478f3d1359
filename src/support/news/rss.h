#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "state/records.h"

namespace corvane {

inline constexpr std::size_t kMaxNewsItems = 5;

// The first items of an RSS document (valid UTF-8 text) with a non-blank title, in
// document order, at most kMaxNewsItems. A syntax error ends the reading; the items
// finished before it are kept.
std::vector<NewsItem> parse_rss(std::string_view text);

// "Tue, 10 Jun 2025 14:02:11 GMT" becomes "Jun 10 2025"; a date without a leading
// weekday and comma stays as written (trimmed).
std::string display_date(std::string_view publication_date);

}  // namespace corvane
