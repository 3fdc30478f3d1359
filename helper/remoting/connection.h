#pragma once

// Byte streams for the remoting transport: plain TCP and TLS over non-blocking sockets, every
// wait bounded by a deadline, and listening sockets for the server side. The streams' common
// part is here; TLS with OpenSSL is in tls.cpp, the sockets under it in the per-OS sources
// (posix/socket.cpp, win32/socket.cpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "platform/file_handles.h"

namespace corvane::remoting {

using Clock = std::chrono::steady_clock;

class Connection {
 public:
  virtual ~Connection() = default;
  // more: the next write follows at once, so the stream may hold these bytes back to send
  // them together with it rather than in a packet of their own.
  Result<void> write_all(std::span<const std::uint8_t> data, Clock::time_point deadline, bool more = false);
  Result<void> read_exact(std::span<std::uint8_t> out, Clock::time_point deadline);
  // True when the peer closed the stream before sending anything more.
  Result<bool> at_end(Clock::time_point deadline);
  // Reads exactly out.size() bytes and not one more, so the bytes after them stay in the socket
  // for whatever reads the stream next (a TLS handshake after a balancer's header). False when
  // the stream ends before the first byte. Only before anything was read through the buffer.
  Result<bool> read_exact_unbuffered(std::span<std::uint8_t> out, Clock::time_point deadline);
  // True when input (or the end of the stream) waits unread. Between the calls of a
  // request-and-reply protocol that means the peer has given up on the connection.
  bool input_pending();
  // How many bytes this class's reads have taken from the stream since it was made (what
  // move_to_file hands to a file inside the kernel is not counted).
  std::uint64_t bytes_received() const { return received_; }
  // Ends the stream from another thread too: a blocked read or write returns an error.
  virtual void shutdown() = 0;
  virtual std::string peer() const = 0;
  // Sends length bytes of an open file from offset, in the kernel where the stream allows
  // (plain TCP); false when this stream cannot.
  virtual bool sends_files() const { return false; }
  virtual Result<void> send_file(FileHandle file, std::int64_t offset, std::size_t length, Clock::time_point deadline);
  // While corked, the stream holds back partial packets, so what is written in pieces goes
  // out together; uncorking sends what is held.
  virtual void cork(bool) {}
  // Puts payload into the open file at its position: its first `have` bytes are in memory
  // already, the rest comes from the stream. From the first byte the file does not take, the
  // stream's bytes go into payload at their place instead. to_file tells how many bytes of
  // payload the file took, also when the stream fails.
  virtual Result<void> move_to_file(FileHandle file, std::span<std::uint8_t> payload, std::size_t have,
                                    std::size_t& to_file, Clock::time_point deadline);
  // Whether move_to_file takes the stream's bytes into the file inside the kernel (plain TCP),
  // so that they never pass through memory and the file gets them in one write; else it
  // reads them into payload and writes them from there.
  virtual bool splices() const { return false; }

 protected:
  // Gives 0 at the end of the stream.
  virtual Result<std::size_t> read_some(std::span<std::uint8_t> out, Clock::time_point deadline) = 0;
  virtual Result<std::size_t> write_some(std::span<const std::uint8_t> data, Clock::time_point deadline,
                                         bool more) = 0;
  virtual bool socket_readable() = 0;
  // The buffered bytes, handed out and then consumed.
  std::span<const std::uint8_t> buffered_bytes() const { return {buffer_ + begin_, end_ - begin_}; }
  void consume(std::size_t n) { begin_ += n; }

 private:
  Result<bool> fill(Clock::time_point deadline);
  // Small: it holds a frame's header and small messages, while a large body goes straight to
  // its place and does not pass through here.
  std::uint8_t buffer_[8192];
  std::size_t begin_ = 0, end_ = 0;
  std::uint64_t received_ = 0;
};

struct TlsClientOptions {
  std::string ca_file;  // empty: the system store, or SSL_CERT_FILE when it is set
};

Result<std::unique_ptr<Connection>> connect_tcp(const std::string& host, std::uint16_t port,
                                                Clock::time_point deadline);
Result<std::unique_ptr<Connection>> connect_tls(const std::string& host, std::uint16_t port,
                                                const TlsClientOptions& options,
                                                Clock::time_point deadline);

// A listening socket. accept() waits until a client comes or close() is called.
class Listener {
 public:
  static Result<std::unique_ptr<Listener>> bind(const std::string& address, std::uint16_t port);
  ~Listener();
  std::uint16_t port() const { return port_; }
  // nullptr after close(); the connection is plain TCP.
  Result<std::unique_ptr<Connection>> accept();
  void close();

  struct Sockets;  // the listening socket and what wakes accept(), per OS

 private:
  explicit Listener(std::unique_ptr<Sockets> sockets, std::uint16_t port);
  std::unique_ptr<Sockets> sockets_;
  std::uint16_t port_ = 0;
};

class TlsServerContext {
 public:
  static Result<std::shared_ptr<TlsServerContext>> load(const std::string& cert_file,
                                                        const std::string& key_file);
  ~TlsServerContext();
  // Runs the handshake on an accepted plain connection, which hands its socket over (its
  // shutdown() still reaches the socket, so another thread can break off the handshake).
  Result<std::unique_ptr<Connection>> accept(Connection& plain, Clock::time_point deadline);

 private:
  void* ctx_ = nullptr;
};

// A regular file opened for send_file, holding at least end bytes, and its status; absent when
// it cannot be opened or is shorter. Closed with close_file.
struct FileToSend {
  FileHandle file;
  FileStatus status;
};
std::optional<FileToSend> open_file_to_send(const std::filesystem::path& path, std::int64_t end);

// A socket that writes to a closed peer must give an error, not end the process.
void ignore_broken_pipes();

}  // namespace corvane::remoting
