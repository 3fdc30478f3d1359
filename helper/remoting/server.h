#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "contract/update_service.h"
#include "base/result.h"
#include "remoting/messages.h"
#include "remoting/nrbf.h"

namespace corvane::remoting {

struct ServerOptions {
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;                 // plain TCP; 0 picks a free port
  std::optional<std::uint16_t> tls_port;  // also serve TLS (0: a free port) with these files:
  std::string cert_file;                  // PEM certificate chain (UTF-8 path)
  std::string key_file;                   // PEM private key (UTF-8 path)
  // Connections served at once, and of those, from one client address: more are turned away
  // with a "busy" answer to their first request (and logged).
  std::size_t max_connections = 128;
  std::size_t max_connections_per_address = 16;
  // The service sits behind a balancer that starts every connection with a PROXY protocol v2
  // header (HAProxy's send-proxy-v2): the client's address is the one the header names, and a
  // connection without such a header is closed. Only then: a client could claim any address.
  bool proxy_protocol = false;
  // A connection that has not delivered a complete request within this time of being
  // accepted (its TLS handshake included) or of its last reply is closed.
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::milliseconds io_timeout{120000};  // to write one reply
  // A request's body (the largest, CheckForUpdates, lists the client's files), and the bodies
  // of every request being read at once.
  std::size_t max_request_bytes = 2u << 20;
  std::size_t max_pending_request_bytes = 64u << 20;
  std::function<void(const std::string&)> log;     // one line per request; called from many threads
};

// Serves AutoUpdate.rem: one thread per connection, each request dispatched to the service
// (which must allow calls from several threads at once). A service error is answered as the
// .NET exception it names, so the client sees its message.
class UpdateServiceServer {
 public:
  static Result<std::unique_ptr<UpdateServiceServer>> start(updates::IUpdateService& service,
                                                            ServerOptions options);
  ~UpdateServiceServer();
  std::uint16_t port() const;
  std::optional<std::uint16_t> tls_port() const;
  // Closes the listeners and every connection and waits for the threads. Not for a signal
  // handler: call it from a thread (for SIGTERM, one that waits in sigwait).
  void stop();

  struct State;

 private:
  explicit UpdateServiceServer(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The reply body for one request: a return or an exception message. summary gets the request's
// log text (method and outcome; never argument values, which include the token).
Bytes dispatch_request(updates::IUpdateService& service, const std::optional<std::string>& request_uri,
                       std::span<const std::uint8_t> body, std::string& summary);

// A reply whose byte array is a piece of a file, to be put in at gap of the reply body.
struct FileReply {
  std::filesystem::path path;
  std::int64_t offset = 0;
  std::size_t length = 0;
  std::size_t gap = 0;
  updates::IUpdateService::FileStamp stamp;  // of the file the slice was cut from
};
// The last chunk request of one connection. The requests for the chunks of a download differ
// from the one before in the start index alone: such a request is not decoded anew, the
// remembered call takes the new index.
class CallCache {
 public:
  // The call, when body differs from the remembered request in the start index's bytes alone.
  const IncomingCall* reuse(std::span<const std::uint8_t> body);
  // Remembers a ranged DownloadFile request (and forgets the last one for any other call).
  void remember(std::span<const std::uint8_t> body, const IncomingCall& call);

 private:
  std::optional<IncomingCall> last_;
  Bytes body_;
  std::size_t start_at_ = 0;  // where the call's start index lies in body_
};

// The same, where a ranged DownloadFile the service answers with a slice of a file sets
// file_reply and leaves those bytes out of the reply; calls, when given, decodes the request.
Bytes dispatch_request(updates::IUpdateService& service, const std::optional<std::string>& request_uri,
                       std::span<const std::uint8_t> body, std::string& summary,
                       std::optional<FileReply>& file_reply, CallCache* calls = nullptr);

}  // namespace corvane::remoting
