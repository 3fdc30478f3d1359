#include "support/news/news_feed.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <exception>
#include <set>
#include <span>

#include "base/text.h"
#include "net/http.h"
#include "platform/system.h"
#include "settings.h"
#include "support/news/rss.h"
#include "support/news/thumbnail.h"

namespace corvane {

namespace {

struct FeedBody {
  std::string body;
  bool failed = false;
  bool read_failed = false;  // the request was answered but its body could not be read
  std::string error;
};

FeedBody get_feed(HttpSession& http, const std::string& url, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  request.max_body = kMaxFeedBytes;
  request.follow_redirects = true;
  auto response = http.get_detailed(request);
  FeedBody result;
  if (response) {
    result.body = std::move(response->body);
  } else {
    result.failed = true;
    result.read_failed = response.error().stage == HttpError::Stage::Body;
    result.error = std::move(response.error().message);
  }
  return result;
}

void publish_failure(LaunchStatus& status, const VisibleFlag& visible, const Ui& ui,
                     std::string error) {
  {
    StatusLock lock(status);
    if (!lock.poisoned()) {
      lock->news_error = bound_text(error);
      lock->news_loading = false;
    }
  }
  repaint_if_visible(*visible, ui);
}

}  // namespace

Result<std::vector<NewsItem>> fetch_feed_items(HttpSession& http, const NewsSources& sources) {
  std::optional<std::string> last_error;
  for (const std::string& url : sources.feed_urls) {
    FeedBody feed = get_feed(http, url, sources.timeout);
    if (feed.failed && feed.read_failed) return fail("Failed reading RSS response: " + feed.error);
    if (feed.failed) {
      last_error = std::move(feed.error);
      continue;
    }
    std::vector<NewsItem> items = parse_rss(utf8_lossy(feed.body));
    if (!items.empty()) return items;
  }
  return fail(last_error.value_or("No news items found."));
}

Result<std::vector<NewsItem>> fetch_feed_items(const NewsSources& sources) {
  HttpSession http;
  return fetch_feed_items(http, sources);
}

Result<RgbaImage> fetch_thumbnail(HttpSession& http, const std::string& url,
                                  std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  request.headers = {"User-Agent: Corvane-Launcher/1.0",
                     "Accept: image/jpeg, image/png, image/gif, image/bmp"};
  // Only the first 4 MiB are read, and the picture is decoded from them: a body that goes on
  // (a complete picture followed by padding, say) still shows. The transfer ends once they
  // are in, so the size of the rest costs nothing.
  request.max_body = std::numeric_limits<std::int32_t>::max();
  std::string body;
  bool full = false;
  HttpSink sink;
  sink.on_data = [&](std::span<const char> data) {
    body.append(data.data(), std::min(kMaxPictureBytes - body.size(), data.size()));
    full = body.size() >= kMaxPictureBytes;
    return !full;
  };
  auto response = http.get_stream_detailed(request, sink);
  if (!response && !full) return fail(response.error().message);
  const auto* first = reinterpret_cast<const std::uint8_t*>(body.data());
  auto picture = decode_picture(std::span<const std::uint8_t>(first, body.size()));
  if (!picture) return fail(picture.error());
  return make_thumbnail(*picture);
}

void fetch_news_from(const NewsSources& sources, StatusHandle status, VisibleFlag window_visible,
                     Ui ui) {
  bool published = false;
  try {
    // The feed and its pictures mostly come from one host: they share its connection.
    HttpSession http;
    Result<std::vector<NewsItem>> items = fetch_feed_items(http, sources);
    if (!items) {
      publish_failure(*status, window_visible, ui, items.error());
      return;
    }
    // The feed's texts are shown as they come: none may be of any length.
    std::vector<NewsItem> shown = *items;
    for (NewsItem& item : shown) {
      item.title = bound_text(item.title);
      item.date = bound_text(item.date);
    }
    {
      StatusLock lock(*status);
      if (!lock.poisoned()) {
        lock->news_items = std::move(shown);
        lock->news_error.reset();
        lock->news_loading = false;
      }
    }
    published = true;
    repaint_if_visible(*window_visible, ui);

    std::set<std::string> visited;
    for (const NewsItem& item : *items) {
      if (item.image_url.empty() || !visited.insert(item.image_url).second) continue;
      Result<RgbaImage> thumbnail = fetch_thumbnail(http, item.image_url, sources.timeout);
      if (!thumbnail) continue;
      {
        StatusLock lock(*status);
        if (!lock.poisoned()) lock->pending_thumbnails[item.image_url] = std::move(*thumbnail);
      }
      repaint_if_visible(*window_visible, ui);
    }
  } catch (const std::exception& e) {
    // The panel must not stay on "Loading" when the worker dies before publishing.
    if (!published) publish_failure(*status, window_visible, ui, e.what());
  } catch (...) {
    if (!published) publish_failure(*status, window_visible, ui, "Unexpected failure.");
  }
}

void fetch_news(StatusHandle status, VisibleFlag window_visible, Ui ui) {
  // The feed, the pictures and the connection's state are all gone once the fetch is over.
  struct ReleaseWhenDone {
    ~ReleaseWhenDone() { release_free_memory(); }
  } release;
  NewsSources sources;
  sources.feed_urls = {settings::news_feed_primary, settings::news_feed_fallback};
  fetch_news_from(sources, std::move(status), std::move(window_visible), std::move(ui));
}

}  // namespace corvane
