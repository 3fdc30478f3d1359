// TLS over the transport's sockets with OpenSSL: the stream, the client's checks of the
// server's certificate and name, and the server's context. The sockets under it are the
// per-OS ones (remoting/socket.h).
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>

#include "platform/system.h"
#include "remoting/connection.h"
#include "remoting/socket.h"

namespace corvane::remoting {

// ERR_get_error takes the oldest entry of this thread's error queue, and the clear drops the rest
// so that they cannot colour the verdict on a later SSL call. An empty queue gives 0, which
// await() meets when the peer vanishes without an error code.
std::string tls_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "the connection was closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

namespace {

const char* kTimeout = "timed out";

// TLS 1.2 only with forward secrecy and authenticated encryption: ephemeral elliptic-curve
// key exchange with AES-GCM or ChaCha20-Poly1305. No static RSA key exchange (a stolen key
// would open every recorded session) and no CBC suites (padding oracles). TLS 1.3 keeps its
// own suites, all of which are of that kind.
constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!PSK";

bool limit_protocols(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  return SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) == 1;
}

// OpenSSL takes lengths as int. A span of 3 GiB is offered as 1073741824 bytes, and the caller
// sees from the returned count that the rest is still to do.
int chunk(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, 1 << 30)); }

// Owns both the SSL object and the socket. The loops below rely on the socket being non-blocking:
// an SSL call then returns with what it wants, await() waits for that within the deadline, and the
// same call is repeated.
class TlsConnection : public Connection {
 public:
  TlsConnection(SocketHandle socket, SSL* ssl)
      : socket_(socket), ssl_(ssl), peer_(socket_peer_name(socket)) {}
  // SSL_set_fd leaves the socket open when the SSL object is freed, so the socket is closed here
  // separately, after its last user is gone.
  ~TlsConnection() override {
    SSL_free(ssl_);
    close_socket(socket_);
  }
  // Touches the socket alone, since an SSL object must not be used by two threads at once; a
  // thread waiting in await() then sees its next SSL call fail.
  void shutdown() override { shutdown_socket(socket_); }
  std::string peer() const override { return peer_; }
  // The socket also turns readable for TLS records that carry no data (session tickets after
  // the handshake), so only data or the end of the stream count.
  bool socket_readable() override {
    // Bytes already decrypted sit inside OpenSSL, where the socket's own state does not show them.
    if (SSL_pending(ssl_) > 0) return true;
    if (!socket_readable_now(socket_)) return false;
    ERR_clear_error();
    std::uint8_t b;
    // The peek makes OpenSSL process waiting records but leaves application data for the next
    // read_some().
    int n = SSL_peek(ssl_, &b, 1);
    if (n > 0) return true;
    int e = SSL_get_error(ssl_, n);
    return e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
  }

  // Drives a handshake (connect or accept) to its end.
  Result<void> handshake(bool client, Clock::time_point deadline) {
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so an old entry would turn a mere
      // "want read" into a failure. Hence the clear before each SSL call.
      ERR_clear_error();
      int r = client ? SSL_connect(ssl_) : SSL_accept(ssl_);
      if (r == 1) return {};
      auto w = await(r, deadline);
      if (!w) {
        // A rejected certificate otherwise surfaces as a general handshake error; the verify
        // result holds the precise reason. It stays X509_V_OK for a time-out or a lost connection,
        // whose own error is then passed on.
        long v = SSL_get_verify_result(ssl_);
        if (v != X509_V_OK)
          return fail(std::string("certificate not trusted: ") + X509_verify_cert_error_string(v));
        return std::unexpected(w.error());
      }
    }
  }

 protected:
  Result<std::size_t> read_some(std::span<std::uint8_t> out, Clock::time_point deadline) override {
    for (;;) {
      ERR_clear_error();
      int n = SSL_read(ssl_, out.data(), chunk(out.size()));
      if (n > 0) return static_cast<std::size_t>(n);
      // Only the peer's TLS closing message counts as a normal end, returned as 0. A TCP stream
      // that just stops goes to await() and becomes an error, so cut-off data is not taken for
      // complete.
      if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      auto w = await(n, deadline);
      if (!w) return std::unexpected(w.error());
    }
  }
  Result<std::size_t> write_some(std::span<const std::uint8_t> data, Clock::time_point deadline,
                                 bool) override {
    for (;;) {
      ERR_clear_error();
      // OpenSSL requires a write that would block to be retried with the same arguments, which
      // holds here because data does not change between rounds.
      int n = SSL_write(ssl_, data.data(), chunk(data.size()));
      if (n > 0) return static_cast<std::size_t>(n);
      auto w = await(n, deadline);
      if (!w) return std::unexpected(w.error());
    }
  }

 private:
  // After a call that gave r: waits for what OpenSSL wants from the socket, or fails with why
  // the call failed.
  Result<void> await(int r, Clock::time_point deadline) {
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      if (e == SSL_ERROR_SYSCALL) {
        if (int error = last_socket_error(); error != 0) return fail(system_error_text(error));
      }
      return fail(tls_error_text());
    }
    // The wanted direction comes from OpenSSL, not from the operation: a read may need to write
    // first, and the reverse.
    auto ready = wait_for_socket(
        socket_, e == SSL_ERROR_WANT_READ ? SocketWait::Readable : SocketWait::Writable, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return fail(kTimeout);
    return {};
  }

  SocketHandle socket_;
  SSL* ssl_;
  std::string peer_;
};

// Takes the socket of the plain connection and runs the handshake over it.
Result<std::unique_ptr<Connection>> start_tls(SSL* ssl, Connection& plain, bool client,
                                              Clock::time_point deadline) {
  // From here the plain connection no longer closes the socket. The TlsConnection does, along with
  // freeing ssl, also when the handshake fails.
  SocketHandle socket = take_socket(plain);
  SSL_set_fd(ssl, static_cast<int>(socket));
  auto tls = std::make_unique<TlsConnection>(socket, ssl);
  auto done = tls->handshake(client, deadline);
  if (!done) return std::unexpected(done.error());
  return std::unique_ptr<Connection>(std::move(tls));
}

}  // namespace

Result<std::unique_ptr<Connection>> connect_tls(const std::string& host, std::uint16_t port,
                                                const TlsClientOptions& options,
                                                Clock::time_point deadline) {
  auto plain = connect_tcp(host, port, deadline);
  if (!plain) return plain;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx) return fail("TLS is unavailable: " + tls_error_text());
  if (!limit_protocols(ctx.get())) return fail("TLS is unavailable: " + tls_error_text());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!options.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx.get(), options.ca_file.c_str(), nullptr) != 1)
      return fail("cannot load " + options.ca_file + ": " + tls_error_text());
  } else if (auto trusted = trust_system_roots(ctx.get()); !trusted) {
    return std::unexpected(trusted.error());
  }
  SSL* ssl = SSL_new(ctx.get());
  if (!ssl) return fail("TLS is unavailable: " + tls_error_text());
  if (is_address_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
    SSL_set_tlsext_host_name(ssl, host.c_str());
#pragma GCC diagnostic pop
    SSL_set1_host(ssl, host.c_str());
  }
  auto tls = start_tls(ssl, **plain, true, deadline);
  if (!tls)
    return fail("TLS with " + host + ":" + std::to_string(port) + " failed: " + tls.error());
  return tls;
}

Result<std::shared_ptr<TlsServerContext>> TlsServerContext::load(const std::string& cert_file,
                                                                 const std::string& key_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return fail("TLS is unavailable: " + tls_error_text());
  auto out = std::shared_ptr<TlsServerContext>(new TlsServerContext);
  out->ctx_ = ctx;
  if (!limit_protocols(ctx)) return fail("TLS is unavailable: " + tls_error_text());
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1)
    return fail("cannot load the certificate " + cert_file + ": " + tls_error_text());
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1)
    return fail("cannot load the key " + key_file + ": " + tls_error_text());
  return out;
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

Result<std::unique_ptr<Connection>> TlsServerContext::accept(Connection& plain,
                                                             Clock::time_point deadline) {
  // If this fails, the plain connection still owns its socket; only start_tls takes it over.
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  if (!ssl) return fail("TLS is unavailable: " + tls_error_text());
  auto tls = start_tls(ssl, plain, false, deadline);
  if (!tls) return fail("TLS handshake failed: " + tls.error());
  return tls;
}

}  // namespace corvane::remoting
