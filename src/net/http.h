#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane {

struct HttpRequest {
  std::string url;
  std::chrono::milliseconds timeout{30000};  // the whole transfer
  std::size_t max_body = 64u << 20;          // larger bodies fail
  std::vector<std::string> headers;          // "Name: value"
  bool follow_redirects = true;
  // When set and it turns true, the transfer ends within about a second with
  // kCancelledMessage, whatever it is waiting for.
  const std::atomic<bool>* cancel = nullptr;
};

inline constexpr const char* kCancelledMessage = "The transfer was cancelled.";

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string content_type;
  std::string effective_url;
};

// Percent-encodes the bytes that may not stand in a URL (space, controls, non-ASCII and
// "<>\^`{|} ); everything else, "%" included, stays. Every request goes through it.
std::string escape_url(std::string_view url);

// GET into memory. Redirects are followed (when asked) from http to http or https, from
// https only to https. A status of 400 and above, a time-out, a body over max_body and every
// transport error fail with a readable text. TLS trusts the system store, or SSL_CERT_FILE.
Result<HttpResponse> http_get(const HttpRequest& request);

// GET streamed to a callback: on_start gets the announced length (when known), on_data
// each piece as it arrives; returning false from on_data aborts with `abort_message`.
struct HttpSink {
  std::function<void(std::optional<std::size_t> content_length)> on_start;
  std::function<bool(std::span<const char> data)> on_data;
  std::string abort_message = "Download aborted.";
};
Result<long> http_get_stream(const HttpRequest& request, const HttpSink& sink);

// The same with the stage of a failure: Request when no successful response arrived
// (connection, TLS, time-out before the body, an error status), Body when the failure came
// while the body of a successful response was being read (a time-out, a broken connection,
// the size cap, an abort by the sink).
struct HttpError {
  enum class Stage { Request, Body };
  Stage stage = Stage::Request;
  std::string message;
  bool timed_out = false;  // the whole-transfer time-out ended it
};
std::expected<HttpResponse, HttpError> http_get_detailed(const HttpRequest& request);
std::expected<long, HttpError> http_get_stream_detailed(const HttpRequest& request,
                                                        const HttpSink& sink);

// Requests made one after another through one session share a connection cache and a TLS
// session cache: a server that keeps its connection open is asked again on it, without a new
// connection or handshake, and one that closes it gets a new connection with a resumed TLS
// session. Every request keeps its own time-out, cap, redirect rule and errors, exactly as
// the free functions above (which are a session of one request each). One thread at a time.
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  Result<HttpResponse> get(const HttpRequest& request);
  std::expected<HttpResponse, HttpError> get_detailed(const HttpRequest& request);
  std::expected<long, HttpError> get_stream_detailed(const HttpRequest& request,
                                                     const HttpSink& sink);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace corvane
