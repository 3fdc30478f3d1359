#include "update/fetch_ahead.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "update/sha256.h"

namespace corvane {
namespace {

enum class SlotState { Waiting, Fetching, Done };

struct Slot {
  SlotState state = SlotState::Waiting;
  FetchAhead::Outcome outcome;
};

}  // namespace

struct FetchAhead::State {
  State(std::vector<File> list, Options opts) : files(std::move(list)), options(opts) {
    slots.resize(files.size());
  }

  // The next file to fetch here within the window, claimed; none when fetching is over.
  std::optional<std::size_t> claim() {
    std::unique_lock lock(mutex);
    for (;;) {
      while (next < files.size() && !files[next].ahead) ++next;
      if (cancel.load() || next >= files.size()) return std::nullopt;
      if (next < base + options.window) break;
      wake_fetchers.wait(lock);
    }
    slots[next].state = SlotState::Fetching;
    return next++;
  }

  // A file that cannot be fetched here for want of memory is left to the caller, as a large
  // one is; the thread goes on with the next.
  void fetch_files() {
    std::optional<HttpSession> http;  // one kept-open connection per thread
    try {
      http.emplace();
    } catch (const std::exception&) {
    }
    while (auto i = claim()) {
      Outcome outcome;
      try {
        if (http) outcome = fetch(*http, files[*i].url);
      } catch (const std::exception&) {
        outcome = {};
      }
      std::lock_guard lock(mutex);
      slots[*i].state = SlotState::Done;
      slots[*i].outcome = std::move(outcome);
      wake_taker.notify_all();
    }
  }

  Outcome fetch(HttpSession& http, const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.timeout = options.timeout;
    request.max_body = options.max_body;
    request.cancel = &cancel;
    std::vector<char> body;
    Sha256 sha;
    bool too_large = false;
    HttpSink sink;
    sink.on_start = [&](std::optional<std::size_t> length) {
      if (length && *length <= options.held_body_bytes) {
        body.reserve(*length);
      } else {
        too_large = true;  // or of unknown length: the caller writes it as it arrives
      }
    };
    sink.on_data = [&](std::span<const char> data) {
      if (too_large || body.size() + data.size() > options.held_body_bytes) {
        too_large = true;
        return false;
      }
      body.insert(body.end(), data.begin(), data.end());
      sha.update(data);
      return true;
    };
    auto got = http.get_stream_detailed(request, sink);
    if (too_large) return {};
    if (!got) return Outcome{std::nullopt, std::move(got.error())};
    return Outcome{Fetched{std::move(body), sha.hex_digest()}, std::nullopt};
  }

  std::vector<File> files;
  Options options;
  std::vector<std::thread> threads;
  std::atomic<bool> cancel{false};

  std::mutex mutex;
  std::condition_variable wake_fetchers, wake_taker;
  std::vector<Slot> slots;
  std::size_t next = 0;  // the first file not yet claimed
  std::size_t base = 0;  // the file the caller is at
};

FetchAhead::FetchAhead(std::vector<File> files, Options options)
    : state_(std::make_unique<State>(std::move(files), options)) {
  State& s = *state_;
  std::size_t ahead = 0;
  for (const File& f : s.files) ahead += f.ahead ? 1 : 0;
  const std::size_t wanted = std::min<std::size_t>(options.connections, ahead);
  for (std::size_t t = 0; t < wanted; ++t) {
    try {
      s.threads.emplace_back([&s] { s.fetch_files(); });
    } catch (const std::system_error&) {
      break;  // fewer connections, or none: then the caller fetches everything
    }
  }
  if (s.threads.empty()) {
    for (File& f : s.files) f.ahead = false;
  }
}

FetchAhead::~FetchAhead() {
  State& s = *state_;
  s.cancel.store(true);
  {
    std::lock_guard lock(s.mutex);  // no fetcher between its check and its wait
  }
  s.wake_fetchers.notify_all();
  for (std::thread& t : s.threads) t.join();
}

FetchAhead::Outcome FetchAhead::take(std::size_t i) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.base = i;
  s.wake_fetchers.notify_all();
  if (i >= s.files.size() || !s.files[i].ahead) return {};
  s.wake_taker.wait(lock, [&] { return s.slots[i].state == SlotState::Done; });
  return std::move(s.slots[i].outcome);
}

}  // namespace corvane
