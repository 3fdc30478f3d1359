#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/http.h"
#include "state/launch_status.h"
#include "state/ui.h"

namespace corvane {

// Thread body: fetches the news once and publishes it with its thumbnails.
void fetch_news(StatusHandle status, VisibleFlag window_visible, Ui ui);

inline constexpr std::size_t kMaxFeedBytes = 10u << 20;
inline constexpr std::size_t kMaxPictureBytes = 4u << 20;

// Where the news comes from; fetch_news uses the build's two feeds.
struct NewsSources {
  std::vector<std::string> feed_urls;       // tried in order
  std::chrono::milliseconds timeout{6000};  // per request, feeds and pictures alike
};

// fetch_news over the given sources.
void fetch_news_from(const NewsSources& sources, StatusHandle status, VisibleFlag window_visible,
                     Ui ui);

// The items of the first feed that has any, or the text to show instead.
Result<std::vector<NewsItem>> fetch_feed_items(HttpSession& http, const NewsSources& sources);
Result<std::vector<NewsItem>> fetch_feed_items(const NewsSources& sources);

// Downloads a picture and makes its 56 x 42 thumbnail.
Result<RgbaImage> fetch_thumbnail(HttpSession& http, const std::string& url,
                                  std::chrono::milliseconds timeout);

}  // namespace corvane
