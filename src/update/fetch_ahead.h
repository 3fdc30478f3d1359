#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http.h"

namespace corvane {

// Fetches the small files of a run ahead of the one being checked and written, on a few
// connections of its own, so that the next files are already under way (or in) while one is
// put in place: a round trip per file is paid once per connection, not once per file. Each
// body is held in memory with its digest; nothing is written here. Files that are large, or
// that turn out larger than a held body may be, are left to the caller, who fetches them in
// their turn. Fetching stays at most a window of files ahead of the caller.
class FetchAhead {
 public:
  struct File {
    std::string url;
    bool ahead = false;  // fetched here; else by the caller
  };
  struct Options {
    unsigned connections = 3;
    std::size_t window = 32;                        // files ahead of the caller at most
    std::size_t held_body_bytes = std::size_t{64} << 10;  // larger: left to the caller
    std::size_t max_body = 2147483647;                    // the cap of every file
    std::chrono::milliseconds timeout{60000};             // of every file's transfer
  };
  struct Fetched {
    std::vector<char> body;
    std::string sha256_hex;
  };
  // What became of one file: its body, the failure of its request, or nothing when the
  // caller fetches it itself.
  struct Outcome {
    std::optional<Fetched> fetched;
    std::optional<HttpError> error;
  };

  FetchAhead(std::vector<File> files, Options options);
  ~FetchAhead();  // cancels what is under way and waits for its threads
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;

  // The outcome of file i, waiting for it; files are taken in increasing order, each once.
  // Taking file i lets fetching go on to the files up to i + window.
  Outcome take(std::size_t i);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane
