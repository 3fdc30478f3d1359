// win32 backend of the remoting transport: TCP sockets with Winsock, the socket calls TLS
// stands on (remoting/socket.h), the roots TLS trusts (SSL_CERT_FILE when it is set, else the
// Windows root store), listening sockets. May use Windows and OpenSSL headers.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "remoting/connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "platform/system.h"
#include "platform/tls_roots.h"
#include "remoting/socket.h"

namespace corvane::remoting {

namespace {

std::string socket_error_text() { return system_error_text(::WSAGetLastError()); }

void start_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

long remaining_ms(Clock::time_point deadline) {
  // Rounded up, so a wait that times out ends at or after the deadline, never before it.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<long>(std::min<long long>(left, 1 << 30));
}

enum class Want { Read, Write };

// The sockets another thread has shut down. A select() that waits on a socket does not
// return when the socket is shut down here, only when the peer acts, so a server stopping
// would wait out every idle connection's time-out: the waits look here between slices.
// A socket leaves the set when it is closed, as the system may reuse its number.
std::mutex g_shut_mutex;
std::set<SOCKET> g_shut;

void mark_shut(SOCKET s) {
  std::lock_guard lock(g_shut_mutex);
  g_shut.insert(s);
}

bool is_shut(SOCKET s) {
  std::lock_guard lock(g_shut_mutex);
  return g_shut.contains(s);
}

void close_and_forget(SOCKET s) {
  {
    std::lock_guard lock(g_shut_mutex);
    g_shut.erase(s);
  }
  ::closesocket(s);
}

void shut(SOCKET s) {
  mark_shut(s);
  ::shutdown(s, SD_BOTH);
}

constexpr long kShutCheckMs = 100;
constexpr DWORD kAcceptRecheckMs = 100;

// Waits for the socket to become readable or writable; false on time-out. A failed connect
// shows in the exception set. A socket shut down meanwhile counts as ready: the call that
// follows fails at once.
Result<bool> wait_for(SOCKET s, Want want, Clock::time_point deadline) {
  for (;;) {
    if (is_shut(s)) return true;
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    const long left = remaining_ms(deadline);
    const long ms = std::min(left, kShutCheckMs);
    timeval wait{ms / 1000, (ms % 1000) * 1000};
    int r = ::select(0, want == Want::Read ? &ready : nullptr,
                     want == Want::Write ? &ready : nullptr, &failed, &wait);
    if (r > 0) return true;
    if (r < 0) return fail(socket_error_text());
    if (left <= kShutCheckMs) return false;
  }
}

bool readable(SOCKET s) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval now{0, 0};
  return ::select(0, &set, nullptr, nullptr, &now) != 0;  // data, end of stream, or an error
}

void set_nonblocking(SOCKET s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  BOOL nodelay = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay), sizeof nodelay);
}

std::string peer_name(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  return std::string(host) + ":" + port;
}

const char* kTimeout = "timed out";

// Runs a call on a non-blocking socket until it gives a count, waiting (up to the deadline)
// for the socket to turn ready when the call would block.
template <class Call>
Result<std::size_t> until_done(SOCKET s, Want want, Clock::time_point deadline, Call call) {
  for (;;) {
    int n = call();
    if (n >= 0) return static_cast<std::size_t>(n);
    int e = ::WSAGetLastError();
    if (e == WSAEINTR) continue;
    if (e != WSAEWOULDBLOCK) return fail(system_error_text(e));
    auto ready = wait_for(s, want, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return fail(kTimeout);
  }
}

int chunk(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, 1 << 30)); }

class TcpConnection : public Connection {
 public:
  explicit TcpConnection(SOCKET s) : s_(s), peer_(peer_name(s)) {}
  ~TcpConnection() override {
    if (owner_) close_and_forget(s_);
  }
  void shutdown() override { shut(s_); }
  std::string peer() const override { return peer_; }
  bool socket_readable() override { return readable(s_); }
  SOCKET release() {
    owner_ = false;
    return s_;
  }

 protected:
  Result<std::size_t> read_some(std::span<std::uint8_t> out, Clock::time_point deadline) override {
    return until_done(s_, Want::Read, deadline, [&] {
      return ::recv(s_, reinterpret_cast<char*>(out.data()), chunk(out.size()), 0);
    });
  }
  Result<std::size_t> write_some(std::span<const std::uint8_t> data, Clock::time_point deadline,
                                 bool) override {
    return until_done(s_, Want::Write, deadline, [&] {
      return ::send(s_, reinterpret_cast<const char*>(data.data()), chunk(data.size()), 0);
    });
  }

 private:
  SOCKET s_;
  bool owner_ = true;
  std::string peer_;
};

// The certificates of the Windows root store, as OpenSSL's trust store (an empty store
// trusts nothing, and the handshake says so).
Result<void> trust_windows_roots(SSL_CTX* ctx) {
  const std::vector<std::string> roots = system_root_certificates();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const std::string& cert : roots) {
    const auto* der = reinterpret_cast<const unsigned char*>(cert.data());
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert.size()))) {
      X509_STORE_add_cert(store, x);  // a duplicate is refused, which is fine
      X509_free(x);
    }
  }
  ERR_clear_error();
  return {};
}

}  // namespace

void ignore_broken_pipes() {
  // Windows has no SIGPIPE: a write to a closed peer fails with an error.
}

Result<std::unique_ptr<Connection>> connect_tcp(const std::string& host, std::uint16_t port,
                                                Clock::time_point deadline) {
  start_winsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) return fail("cannot resolve " + host + ": " + system_error_text(gai));
  std::string last = "no address";
  for (addrinfo* a = list; a; a = a->ai_next) {
    SOCKET s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      last = socket_error_text();
      continue;
    }
    set_nonblocking(s);
    int r = ::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen));
    int err = r == 0 ? 0 : ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      auto ready = wait_for(s, Want::Write, deadline);
      if (!ready || !*ready) {
        last = ready ? kTimeout : ready.error();
        ::closesocket(s);
        continue;
      }
      int len = sizeof err;
      err = 0;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    }
    if (err != 0) {
      last = system_error_text(err);
      ::closesocket(s);
      continue;
    }
    ::freeaddrinfo(list);
    return std::make_unique<TcpConnection>(s);
  }
  ::freeaddrinfo(list);
  return fail("cannot connect to " + host + ":" + service + ": " + last);
}

// The listening socket, the event its arrivals signal, and the event close() sets to wake
// accept().
struct Listener::Sockets {
  SOCKET s = INVALID_SOCKET;
  WSAEVENT arrival = WSA_INVALID_EVENT;
  WSAEVENT wake = WSA_INVALID_EVENT;
  Sockets() = default;
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;
  ~Sockets() {
    if (s != INVALID_SOCKET) ::closesocket(s);
    if (arrival != WSA_INVALID_EVENT) ::WSACloseEvent(arrival);
    if (wake != WSA_INVALID_EVENT) ::WSACloseEvent(wake);
  }
};

Result<std::unique_ptr<Listener>> Listener::bind(const std::string& address, std::uint16_t port) {
  start_winsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) return fail("bad listening address " + address + ": " + system_error_text(gai));
  auto sockets = std::make_unique<Sockets>();
  sockets->s = ::WSASocketW(list->ai_family, SOCK_STREAM, 0, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (sockets->s == INVALID_SOCKET) {
    ::freeaddrinfo(list);
    return fail(socket_error_text());
  }
  // Another program must not bind the same port beside us.
  BOOL exclusive = TRUE;
  ::setsockopt(sockets->s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  // The longest queue of connections waiting for accept the system allows: a balancer opens
  // hundreds at once when its clients do, and a short queue drops them.
  if (::bind(sockets->s, list->ai_addr, static_cast<int>(list->ai_addrlen)) != 0 ||
      ::listen(sockets->s, SOMAXCONN) != 0) {
    std::string error = socket_error_text();
    ::freeaddrinfo(list);
    return fail("cannot listen on " + address + ":" + service + ": " + error);
  }
  ::freeaddrinfo(list);
  sockets->arrival = ::WSACreateEvent();
  sockets->wake = ::WSACreateEvent();
  if (sockets->arrival == WSA_INVALID_EVENT || sockets->wake == WSA_INVALID_EVENT ||
      ::WSAEventSelect(sockets->s, sockets->arrival, FD_ACCEPT) != 0)
    return fail(socket_error_text());
  sockaddr_storage ss{};
  int len = sizeof ss;
  ::getsockname(sockets->s, reinterpret_cast<sockaddr*>(&ss), &len);
  std::uint16_t bound = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return std::unique_ptr<Listener>(new Listener(std::move(sockets), bound));
}

Listener::Listener(std::unique_ptr<Sockets> sockets, std::uint16_t port) : sockets_(std::move(sockets)), port_(port) {}

Listener::~Listener() = default;

void Listener::close() { ::WSASetEvent(sockets_->wake); }

Result<std::unique_ptr<Connection>> Listener::accept() {
  for (;;) {
    // The wake event stays set: every later accept() returns at once too.
    if (::WaitForSingleObject(sockets_->wake, 0) == WAIT_OBJECT_0) return std::unique_ptr<Connection>{};
    SOCKET c = ::accept(sockets_->s, nullptr, nullptr);
    if (c == INVALID_SOCKET) {
      int e = ::WSAGetLastError();
      if (e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAECONNRESET) {
        // The arrival event is not to be relied on alone: under load Wine at times does not
        // signal it for a connection that came, which would then wait unaccepted for ever.
        // A bounded wait looks again at least that often.
        WSAEVENT events[2] = {sockets_->arrival, sockets_->wake};
        DWORD r = ::WSAWaitForMultipleEvents(2, events, FALSE, kAcceptRecheckMs, FALSE);
        if (r == WSA_WAIT_FAILED) return fail(socket_error_text());
        ::WSAResetEvent(sockets_->arrival);
        continue;
      }
      if (e == WSAEMFILE || e == WSAENOBUFS) {
        ::Sleep(50);  // out of sockets: let running connections finish
        continue;
      }
      return fail(system_error_text(e));
    }
    // An accepted socket takes on the listener's event selection; it is read and written
    // without one.
    ::WSAEventSelect(c, nullptr, 0);
    ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
    set_nonblocking(c);
    return std::unique_ptr<Connection>(std::make_unique<TcpConnection>(c));
  }
}

SocketHandle take_socket(Connection& plain) {
  return static_cast<SocketHandle>(static_cast<TcpConnection&>(plain).release());
}

Result<bool> wait_for_socket(SocketHandle socket, SocketWait wait, Clock::time_point deadline) {
  return wait_for(static_cast<SOCKET>(socket),
                  wait == SocketWait::Readable ? Want::Read : Want::Write, deadline);
}

bool socket_readable_now(SocketHandle socket) { return readable(static_cast<SOCKET>(socket)); }

void shutdown_socket(SocketHandle socket) { shut(static_cast<SOCKET>(socket)); }

void close_socket(SocketHandle socket) { close_and_forget(static_cast<SOCKET>(socket)); }

std::string socket_peer_name(SocketHandle socket) { return peer_name(static_cast<SOCKET>(socket)); }

int last_socket_error() { return ::WSAGetLastError(); }

bool is_address_literal(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

Result<void> trust_system_roots(SSL_CTX* ctx) {
  std::string ca_file = environment_variable("SSL_CERT_FILE").value_or("");
  if (ca_file.empty()) return trust_windows_roots(ctx);
  if (SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1)
    return fail("cannot load " + ca_file + ": " + tls_error_text());
  return {};
}

}  // namespace corvane::remoting
