// posix backend of the remoting transport: TCP sockets, the socket calls TLS stands on
// (remoting/socket.h), listening sockets, and moving bytes between sockets and files in the
// kernel. May use POSIX and Linux headers, and OpenSSL's for the system's trusted roots.
#include "remoting/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/system.h"
#include "remoting/socket.h"

namespace corvane::remoting {

namespace {

int remaining_ms(Clock::time_point deadline) {
  // Rounded up, so a wait that times out ends at or after the deadline, never before it.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for the socket to become readable or writable; false on time-out.
Result<bool> wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return fail(system_error_text(errno));
  }
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;  // data, end of stream, or an error
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::string peer_name(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  return std::string(host) + ":" + port;
}

const char* kTimeout = "timed out";

// Runs a call on a non-blocking socket until it gives a count: again after a signal, and after
// waiting (up to the deadline) for the socket to turn ready when the call would block.
template <class Call>
Result<std::size_t> until_done(int fd, short events, Clock::time_point deadline, Call call) {
  for (;;) {
    ssize_t n = call();
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(system_error_text(errno));
    auto ready = wait_for(fd, events, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return fail(kTimeout);
  }
}

class TcpConnection : public Connection {
 public:
  explicit TcpConnection(int fd) : fd_(fd), peer_(peer_name(fd)) {}
  ~TcpConnection() override {
    if (owner_) ::close(fd_);
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
  }
  void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }
  std::string peer() const override { return peer_; }
  bool socket_readable() override { return readable(fd_); }
  bool sends_files() const override { return true; }
  bool splices() const override { return true; }
  void cork(bool on) override {
    int v = on ? 1 : 0;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }
  Result<void> send_file(FileHandle file, std::int64_t offset, std::size_t length,
                         Clock::time_point deadline) override {
    int fd = static_cast<int>(file.value);
    off_t at = static_cast<off_t>(offset);
    while (length > 0) {
      auto n = until_done(fd_, POLLOUT, deadline, [&] { return ::sendfile(fd_, fd, &at, length); });
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return fail("the file ended before the bytes announced for it");
      length -= *n;
    }
    return {};
  }
  int release() {
    owner_ = false;
    return fd_;
  }

 protected:
  // Socket to pipe moves the received pages without copying them; pipe to file copies them
  // once, into the file's pages. A recv and a write would copy every byte twice.
  Result<void> move_to_file(FileHandle file, std::span<std::uint8_t> payload, std::size_t have,
                            std::size_t& to_file, Clock::time_point deadline) override {
    if (!pipe_ready()) return Connection::move_to_file(file, payload, have, to_file, deadline);
    int fd = static_cast<int>(file.value);
    to_file = 0;
    std::size_t next = 0;     // the first byte of payload not in the pipe yet
    std::size_t in_pipe = 0;  // bytes of payload in the pipe, from to_file on
    bool file_takes = true;
    while (file_takes && to_file < payload.size()) {
      // Into the pipe, as much as it holds: bytes from memory, the buffered ones, the socket's.
      while (next < payload.size() && in_pipe < pipe_size_) {
        std::size_t room = std::min(payload.size() - next, pipe_size_ - in_pipe);
        ssize_t n;
        if (next < have) {
          n = ::write(pipe_[1], payload.data() + next, std::min(room, have - next));
        } else if (!buffered_bytes().empty()) {
          n = ::write(pipe_[1], buffered_bytes().data(), std::min(room, buffered_bytes().size()));
          if (n > 0) consume(static_cast<std::size_t>(n));
        } else {
          n = ::splice(fd_, nullptr, pipe_[1], nullptr, room, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
          if (n == 0) return fail("the connection was closed");
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (in_pipe > 0) break;  // the file gets what came so far
            auto ready = wait_for(fd_, POLLIN, deadline);
            if (!ready) return std::unexpected(ready.error());
            if (!*ready) return fail(kTimeout);
            continue;
          }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(system_error_text(n < 0 ? errno : EIO));
        next += static_cast<std::size_t>(n);
        in_pipe += static_cast<std::size_t>(n);
      }
      // Out of the pipe into the file.
      while (in_pipe > 0) {
        ssize_t n = ::splice(pipe_[0], nullptr, fd, nullptr, in_pipe, SPLICE_F_MOVE);
        if (n > 0) {
          to_file += static_cast<std::size_t>(n);
          in_pipe -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          file_takes = false;
          break;
        }
      }
    }
    if (file_takes) return {};
    // The file takes no more: what is still in the pipe, and then the rest of the stream's
    // bytes, go into payload.
    for (std::size_t at = to_file; at < to_file + in_pipe;) {
      ssize_t n = ::read(pipe_[0], payload.data() + at, to_file + in_pipe - at);
      if (n > 0) at += static_cast<std::size_t>(n);
      else if (n < 0 && errno == EINTR) continue;
      else return fail("the received bytes were lost in the pipe: " + system_error_text(n < 0 ? errno : EIO));
    }
    if (next < have) next = have;
    return read_exact(payload.subspan(next), deadline);
  }
  Result<std::size_t> read_some(std::span<std::uint8_t> out, Clock::time_point deadline) override {
    return until_done(fd_, POLLIN, deadline, [&] { return ::recv(fd_, out.data(), out.size(), 0); });
  }
  Result<std::size_t> write_some(std::span<const std::uint8_t> data, Clock::time_point deadline,
                                 bool more) override {
    return until_done(fd_, POLLOUT, deadline,
                      [&] { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0)); });
  }

 private:
  bool pipe_ready() {
    if (pipe_[0] >= 0) return true;
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    ::fcntl(pipe_[1], F_SETPIPE_SZ, kPipeSize);  // a chunk in one move, where allowed
    int size = ::fcntl(pipe_[1], F_GETPIPE_SZ);
    pipe_size_ = size > 0 ? static_cast<std::size_t>(size) : 4096;
    return true;
  }

  static constexpr int kPipeSize = 256 * 1024;
  int fd_;
  bool owner_ = true;
  std::string peer_;
  int pipe_[2] = {-1, -1};
  std::size_t pipe_size_ = 0;
};

}  // namespace

void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

Result<std::unique_ptr<Connection>> connect_tcp(const std::string& host, std::uint16_t port,
                                                Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) return fail("cannot resolve " + host + ": " + ::gai_strerror(gai));
  std::string last = "no address";
  for (addrinfo* a = list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = system_error_text(errno);
      continue;
    }
    set_nonblocking(fd);
    int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      auto ready = wait_for(fd, POLLOUT, deadline);
      if (!ready || !*ready) {
        last = ready ? kTimeout : ready.error();
        ::close(fd);
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      r = err == 0 ? 0 : -1;
      errno = err;
    }
    if (r != 0) {
      last = system_error_text(errno);
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(list);
    return std::make_unique<TcpConnection>(fd);
  }
  ::freeaddrinfo(list);
  return fail("cannot connect to " + host + ":" + service + ": " + last);
}

// The listening socket, and a pipe whose other end close() writes to wake accept().
struct Listener::Sockets {
  int fd = -1;
  int wake[2] = {-1, -1};
  Sockets() = default;
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;
  ~Sockets() {
    if (fd >= 0) ::close(fd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }
};

Result<std::unique_ptr<Listener>> Listener::bind(const std::string& address, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) return fail("bad listening address " + address + ": " + ::gai_strerror(gai));
  int fd = ::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::freeaddrinfo(list);
    return fail(system_error_text(errno));
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The longest queue of connections waiting for accept the system allows: a balancer opens
  // hundreds at once when its clients do, and a short queue drops them.
  if (::bind(fd, list->ai_addr, list->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::freeaddrinfo(list);
    ::close(fd);
    return fail("cannot listen on " + address + ":" + service + ": " + system_error_text(e));
  }
  ::freeaddrinfo(list);
  auto sockets = std::make_unique<Sockets>();
  sockets->fd = fd;
  if (::pipe2(sockets->wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(system_error_text(errno));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  std::uint16_t bound = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return std::unique_ptr<Listener>(new Listener(std::move(sockets), bound));
}

Listener::Listener(std::unique_ptr<Sockets> sockets, std::uint16_t port) : sockets_(std::move(sockets)), port_(port) {}

Listener::~Listener() = default;

void Listener::close() {
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(sockets_->wake[1], &b, 1);
}

Result<std::unique_ptr<Connection>> Listener::accept() {
  for (;;) {
    pollfd p[2] = {{sockets_->fd, POLLIN, 0}, {sockets_->wake[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (p[1].revents) return std::unique_ptr<Connection>{};
    int c = ::accept4(sockets_->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        ::poll(nullptr, 0, 50);  // out of descriptors: let running connections finish
        continue;
      }
      return fail(system_error_text(errno));
    }
    set_nonblocking(c);
    return std::unique_ptr<Connection>(std::make_unique<TcpConnection>(c));
  }
}

SocketHandle take_socket(Connection& plain) {
  return static_cast<SocketHandle>(static_cast<TcpConnection&>(plain).release());
}

Result<bool> wait_for_socket(SocketHandle socket, SocketWait wait, Clock::time_point deadline) {
  return wait_for(static_cast<int>(socket), wait == SocketWait::Readable ? POLLIN : POLLOUT,
                  deadline);
}

bool socket_readable_now(SocketHandle socket) { return readable(static_cast<int>(socket)); }

void shutdown_socket(SocketHandle socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

void close_socket(SocketHandle socket) { ::close(static_cast<int>(socket)); }

std::string socket_peer_name(SocketHandle socket) { return peer_name(static_cast<int>(socket)); }

int last_socket_error() { return errno; }

bool is_address_literal(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

Result<void> trust_system_roots(SSL_CTX* ctx) {
  // The default paths follow SSL_CERT_FILE and SSL_CERT_DIR when they are set.
  SSL_CTX_set_default_verify_paths(ctx);
  return {};
}

}  // namespace corvane::remoting
