#include "net/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/text.h"
#include "net/tls_trust.h"

namespace corvane {
namespace {

constexpr long kReceiveBufferBytes = 128L << 10;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  const HttpRequest* request = nullptr;
  const HttpSink* sink = nullptr;
  CURL* curl = nullptr;
  bool in_body = false;  // the final successful response's headers have arrived
  bool started = false;  // on_start was called
  std::size_t received = 0;
  std::string own_error;  // why a callback stopped the transfer
};

std::optional<std::size_t> announced_length(CURL* curl) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    return static_cast<std::size_t>(length);
  }
  return std::nullopt;
}

int on_progress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(arg);
  if (t->request->cancel && t->request->cancel->load(std::memory_order_relaxed)) {
    t->own_error = kCancelledMessage;
    return 1;
  }
  return 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // A redirect that is followed and an interim 1xx answer are not the response.
    if (code >= 200 && code < 300) t->in_body = true;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const std::size_t n = size * count;
  t->in_body = true;
  if (t->received + n > t->request->max_body) {
    t->own_error = "The response is larger than the limit of " +
                   std::to_string(t->request->max_body) + " bytes.";
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += n;
  if (!t->started) {
    t->started = true;
    if (t->sink->on_start) t->sink->on_start(announced_length(t->curl));
  }
  if (t->sink->on_data && !t->sink->on_data(std::span<const char>(data, n))) {
    t->own_error = t->sink->abort_message;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Puts the handle's options back to their defaults when a request ends, so that nothing it
// keeps points into the request's frame. The reset leaves the handle's caches alone (open
// connections, TLS sessions, resolved names): they are what the next request reuses.
struct ResetOptions {
  CURL* curl;
  ~ResetOptions() { curl_easy_reset(curl); }
};

// One request on a session's handle, every option set for it alone.
std::expected<long, HttpError> run_get(CURL* c, const HttpRequest& request, const HttpSink& sink,
                                       std::string* content_type, std::string* effective_url) {
  if (!c) return std::unexpected(HttpError{HttpError::Stage::Request, "Out of memory."});
  const ResetOptions reset{c};
  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.request = &request;
  t.sink = &sink;
  t.curl = c;

  std::unique_ptr<curl_slist, ListFree> headers;
  for (const std::string& h : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next) {
      headers.release();
      headers.reset(next);
    }
  }

  const long timeout_ms = static_cast<long>(request.timeout.count());
  const std::string url = escape_url(request.url);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for DNS time-outs
  // Only web addresses: a URL from a manifest or a feed must never read local files.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // What starts encrypted stays encrypted: a redirect must not take an https request, and
  // the trust the caller puts in it, to plain http.
  const bool https_only = istarts_with(trim(request.url), "https:");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Corvane-Launcher/1.0");
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Larger pieces than curl's default of 16 KiB: a big download makes fewer rounds through
  // the sink and the system's reads.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (request.cancel) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  apply_tls_trust(c);

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    std::string message;
    // A redirect refused by the protocol rule leaves its target as the effective URL.
    const char* refused_redirect = nullptr;
    long redirects = 0;
    if (rc == CURLE_UNSUPPORTED_PROTOCOL &&
        curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK && redirects > 0) {
      curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &refused_redirect);
    }
    if (!t.own_error.empty()) {
      message = t.own_error;
    } else if (refused_redirect) {
      message = std::string("The server redirected the request to ") + refused_redirect +
                (https_only ? ", which is not https." : ", which is not a web address.");
    } else if (rc == CURLE_FILESIZE_EXCEEDED) {
      message = "The response is larger than the limit of " + std::to_string(request.max_body) +
                " bytes.";
    } else {
      message = std::string(trim(error_buffer));
      if (message.empty()) message = curl_easy_strerror(rc);
    }
    // An announced length over the cap fails before any byte of a successful response.
    const bool body =
        (t.in_body && rc != CURLE_HTTP_RETURNED_ERROR) || rc == CURLE_FILESIZE_EXCEEDED;
    return std::unexpected(HttpError{body ? HttpError::Stage::Body : HttpError::Stage::Request,
                                     message, rc == CURLE_OPERATION_TIMEDOUT});
  }
  if (!t.started) {
    t.started = true;
    if (sink.on_start) sink.on_start(announced_length(c));
  }
  if (content_type) {
    const char* type = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
      *content_type = type;
  }
  if (effective_url) {
    const char* final_url = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url) {
      *effective_url = final_url;
    }
  }
  return status;
}

}  // namespace

std::string escape_url(std::string_view url) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    const auto b = static_cast<unsigned char>(ch);
    const bool plain =
        b > 0x20 && b < 0x7F && std::string_view("\"<>\\^`{|}").find(ch) == std::string_view::npos;
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 0x0F];
    }
  }
  return out;
}

struct HttpSession::Handle {
  std::unique_ptr<CURL, EasyFree> easy;
};

HttpSession::HttpSession() : handle_(std::make_unique<Handle>()) {
  init_curl_once();
  handle_->easy.reset(curl_easy_init());
}

HttpSession::~HttpSession() = default;

std::expected<HttpResponse, HttpError> HttpSession::get_detailed(const HttpRequest& request) {
  HttpResponse response;
  HttpSink sink;
  sink.on_data = [&](std::span<const char> data) {
    response.body.append(data.data(), data.size());
    return true;
  };
  auto status =
      run_get(handle_->easy.get(), request, sink, &response.content_type, &response.effective_url);
  if (!status) return std::unexpected(std::move(status.error()));
  response.status = *status;
  return response;
}

std::expected<long, HttpError> HttpSession::get_stream_detailed(const HttpRequest& request,
                                                                const HttpSink& sink) {
  return run_get(handle_->easy.get(), request, sink, nullptr, nullptr);
}

Result<HttpResponse> HttpSession::get(const HttpRequest& request) {
  auto r = get_detailed(request);
  if (!r) return fail(std::move(r.error().message));
  return std::move(*r);
}

std::expected<HttpResponse, HttpError> http_get_detailed(const HttpRequest& request) {
  return HttpSession().get_detailed(request);
}

std::expected<long, HttpError> http_get_stream_detailed(const HttpRequest& request,
                                                        const HttpSink& sink) {
  return HttpSession().get_stream_detailed(request, sink);
}

Result<HttpResponse> http_get(const HttpRequest& request) { return HttpSession().get(request); }

Result<long> http_get_stream(const HttpRequest& request, const HttpSink& sink) {
  auto r = http_get_stream_detailed(request, sink);
  if (!r) return fail(std::move(r.error().message));
  return *r;
}

}  // namespace corvane
