/*
 * Downloads the news feeds, publishes the items into the shared launch status, then adds their
 * thumbnails one by one. Feeds are tried in order until one yields items, and the outcome, list or
 * error, is written under the status lock, which also ends the loading state. Network work runs
 * outside that lock, and each publication is followed by a repaint request. A thumbnail that
 * cannot be fetched or decoded is skipped without touching the published news.
 */
#include "support/news_feed.h"

#include <cstdint>
#include <exception>
#include <set>
#include <span>

#include "net/http.h"
#include "settings.h"
#include "support/rss.h"
#include "support/thumbnail.h"
#include "text/text.h"

namespace corvane {

namespace {

struct FeedBody {
  std::string body;
  bool failed = false;
  bool read_failed = false;  // the request was answered but its body could not be read
  std::string error;
};

// A failure before the body starts is a failed request (the next feed is tried); a
// failure while the body arrives, the size cap included, is a failed read.
FeedBody get_feed(const std::string& url, std::chrono::milliseconds timeout) {
  FeedBody result;
  HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  // The cap is applied here as the body arrives, so that it reads as a failed read.
  request.max_body = SIZE_MAX;
  request.follow_redirects = true;
  bool body_started = false;
  bool too_large = false;
  HttpSink sink;
  sink.abort_message = "The response is larger than " + std::to_string(kMaxFeedBytes) + " bytes.";
  sink.on_data = [&](std::span<const char> data) {
    body_started = true;
    // The chunk that would pass the cap is dropped whole, so the body never grows beyond
    // kMaxFeedBytes.
    if (result.body.size() + data.size() > kMaxFeedBytes) {
      too_large = true;
      return false;
    }
    result.body.append(data.data(), data.size());
    return true;
  };
  const Result<long> status = http_get_stream(request, sink);
  if (!status) {
    result.failed = true;
    result.read_failed = body_started || too_large;
    result.error = too_large ? sink.abort_message : status.error();
  }
  return result;
}

// Leaves any items already in the status alone. The inner scope releases the lock before the
// repaint is requested, and a poisoned status is not written to.
void publish_failure(LaunchStatus& status, const VisibleFlag& visible, const Ui& ui,
                     std::string error) {
  {
    StatusLock lock(status);
    if (!lock.poisoned()) {
      lock->news_error = std::move(error);
      lock->news_loading = false;
    }
  }
  repaint_if_visible(*visible, ui);
}

}  // namespace

// A failed request moves on to the next feed, but a failed read ends the search at once. A feed
// that parses to no items also moves on and leaves last_error as it was: if the first feed fails
// to connect and the second is empty, the first one's error is returned.
Result<std::vector<NewsItem>> fetch_feed_items(const NewsSources& sources) {
  std::optional<std::string> last_error;
  for (const std::string& url : sources.feed_urls) {
    FeedBody feed = get_feed(url, sources.timeout);
    if (feed.failed && feed.read_failed) return fail("Failed reading RSS response: " + feed.error);
    if (feed.failed) {
      last_error = std::move(feed.error);
      continue;
    }
    // parse_rss requires valid UTF-8, so the raw body is converted first.
    std::vector<NewsItem> items = parse_rss(utf8_lossy(feed.body));
    if (!items.empty()) return items;
  }
  return fail(last_error.value_or("No news items found."));
}

Result<RgbaImage> fetch_thumbnail(const std::string& url, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  request.headers = {"User-Agent: Corvane-Launcher/1.0",
                     "Accept: image/jpeg, image/png, image/gif, image/bmp"};
  request.max_body = SIZE_MAX;
  std::vector<std::uint8_t> bytes;
  bool cut_off = false;
  HttpSink sink;
  // Only the first 4 MiB are read; a picture that needs more fails to decode.
  sink.on_data = [&](std::span<const char> data) {
    // Cannot wrap below zero, because no more than the remaining room is ever inserted. With 10
    // bytes of room and a chunk of 16, 10 are kept and the transfer stops.
    const std::size_t room = kMaxPictureBytes - bytes.size();
    const std::size_t take = std::min(room, data.size());
    const auto* first = reinterpret_cast<const std::uint8_t*>(data.data());
    bytes.insert(bytes.end(), first, first + take);
    if (take < data.size() || bytes.size() == kMaxPictureBytes) {
      cut_off = true;
      return false;
    }
    return true;
  };
  const Result<long> status = http_get_stream(request, sink);
  // A transfer stopped by the cap is not treated as a network error; the bytes that did arrive
  // still go to the decoder.
  if (!status && !cut_off) return fail(status.error());
  auto picture = decode_picture(bytes);
  if (!picture) return fail(picture.error());
  return make_thumbnail(*picture);
}

// Reads the sources in order on the calling thread. published records whether the status already
// has its result, so that a later exception cannot put an error over a list that is already shown.
void fetch_news_from(const NewsSources& sources, StatusHandle status, VisibleFlag window_visible,
                     Ui ui) {
  bool published = false;
  try {
    Result<std::vector<NewsItem>> items = fetch_feed_items(sources);
    if (!items) {
      publish_failure(*status, window_visible, ui, items.error());
      return;
    }
    {
      StatusLock lock(*status);
      if (!lock.poisoned()) {
        // Copied, not moved: the thumbnail loop below still walks the same items after the lock is
        // released.
        lock->news_items = *items;
        lock->news_error.reset();
        lock->news_loading = false;
      }
    }
    published = true;
    repaint_if_visible(*window_visible, ui);

    std::set<std::string> visited;
    for (const NewsItem& item : *items) {
      // Items may share one picture, such as the channel image. The URL is marked before the
      // fetch, so one that fails is not tried again for the next item.
      if (item.image_url.empty() || !visited.insert(item.image_url).second) continue;
      Result<RgbaImage> thumbnail = fetch_thumbnail(item.image_url, sources.timeout);
      if (!thumbnail) continue;
      {
        StatusLock lock(*status);
        // Keyed by URL, so a single entry serves every item that names this picture. The lock is
        // held only for the store, not for the download.
        if (!lock.poisoned()) lock->pending_thumbnails[item.image_url] = std::move(*thumbnail);
      }
      repaint_if_visible(*window_visible, ui);
    }
  } catch (const std::exception& e) {
    // The panel must not stay on "Loading" when the worker dies before publishing.
    if (!published) publish_failure(*status, window_visible, ui, e.what());
  }
}

// The order of the list is the order of the attempts: the fallback is asked only if the primary
// request fails or yields no items.
void fetch_news(StatusHandle status, VisibleFlag window_visible, Ui ui) {
  NewsSources sources;
  sources.feed_urls = {settings::news_feed_primary, settings::news_feed_fallback};
  fetch_news_from(sources, std::move(status), std::move(window_visible), std::move(ui));
}

}  // namespace corvane
