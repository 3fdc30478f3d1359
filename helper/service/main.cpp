// corvane-update-service: serves "AutoUpdate.rem" from one directory over plain TCP and TLS,
// for the tests and the demo. Ends cleanly on SIGTERM or SIGINT.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

#include "autoupdate/update_service_base.h"
#include "platform/system.h"
#include "platform/time.h"
#include "remoting/remoting.h"
#include "remoting/server.h"
#include "service_options.h"

using namespace corvane;
using namespace corvane::updates;

namespace {

// Written by the signal handler and polled by main. volatile std::sig_atomic_t is the type the
// standard lets a handler assign safely.
volatile std::sig_atomic_t g_stop = 0;

// Only sets the flag, because locking, logging or stopping the server is not allowed inside a
// signal handler. main does that work once its loop sees the flag, up to about 100 ms later.
extern "C" void on_stop_signal(int) { g_stop = 1; }

std::mutex g_log_mutex;

// Handed to the server as its log callback. The line is built before the lock is taken, so the
// lock covers just the write.
void log_line(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm utc = utc_time(now);
  char stamp[32];
  // The stamp is 20 characters, such as 2024-01-02T03:04:05Z, and fits the buffer with its
  // terminating zero.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // One write for the whole line: standard error is unbuffered, and a line written in pieces
  // costs a system call for each (and could be split by another process's output).
  std::string line = std::string(stamp) + ' ' + text + '\n';
  std::lock_guard lock(g_log_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  auto options =
      parse_service_options(program_arguments(argc, argv), environment_variable(kTokensVariable));
  if (!options) {
    std::cerr << "corvane-update-service: " << options.error() << "\n" << kServiceUsage;
    return 2;
  }
  if (options->help) {
    std::cout << kServiceUsage;
    return 0;
  }
  std::error_code ec;
  // The overload with an error code does not throw: a missing or unreadable path gives false and
  // ends in the message below.
  if (!std::filesystem::is_directory(options->root, ec)) {
    std::cerr << "corvane-update-service: not a directory: " << path_text(options->root) << "\n";
    return 2;
  }

  // Installed before the server starts, so a signal that arrives during start-up is kept in the
  // flag and the loop below ends at its first check.
  std::signal(SIGTERM, on_stop_signal);
  std::signal(SIGINT, on_stop_signal);
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif

  // Declared before the server, so it is destroyed after it.
  UpdateServiceBase service(options->root, options->tokens);
  if (!options->session_key_file.empty()) {
    auto key = SessionKey::read(options->session_key_file);
    if (!key) {
      std::cerr << "corvane-update-service: " << key.error() << "\n";
      return 2;
    }
    service.session_key = std::move(*key);
  }
  remoting::ServerOptions server_options;
  server_options.bind_address = options->bind;
  // The port is present here: parse_service_options refuses options without one unless help was
  // asked for, and that case has returned above.
  server_options.port = *options->port;
  server_options.tls_port = options->tls_port;
  server_options.cert_file = path_text(options->cert);
  server_options.key_file = path_text(options->key);
  server_options.log = log_line;
  // The optional limits are copied just when given; otherwise the defaults of ServerOptions stand.
  if (options->connections_per_address) {
    server_options.max_connections_per_address = *options->connections_per_address;
  }
  if (options->connections) server_options.max_connections = *options->connections;
  server_options.proxy_protocol = options->proxy_protocol;
  if (options->request_timeout_s) {
    server_options.request_timeout = std::chrono::seconds(*options->request_timeout_s);
  }
  auto server = remoting::UpdateServiceServer::start(service, server_options);
  if (!server) {
    std::cerr << "corvane-update-service: " << server.error() << "\n";
    // Exit code 1 means the server could not start; 2 means the options, the directory or the
    // session key were unusable.
    return 1;
  }
  // Prints the port the server reports, not the one asked for, since port 0 lets the system
  // choose. std::endl flushes, so a program reading this through a pipe sees the line at once.
  std::cout << "listening tcp " << options->bind << ":" << (*server)->port() << std::endl;
  if (auto port = (*server)->tls_port()) {
    std::cout << "listening tls " << options->bind << ":" << *port << std::endl;
  }
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (*server)->stop();
  log_line("stopped");
  return 0;
}
