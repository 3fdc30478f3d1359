#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane::updates {

struct ServiceOptions {
  std::filesystem::path root;
  std::optional<std::uint16_t> port;      // plain TCP (required); 0 picks a free port
  std::optional<std::uint16_t> tls_port;  // TLS, with cert and key
  std::filesystem::path cert;
  std::filesystem::path key;
  std::vector<std::string> tokens;  // none: every token is accepted
  std::string bind = "127.0.0.1";
  std::optional<std::size_t> connections_per_address;  // the server's bound when not given
  std::optional<std::size_t> connections;              // the same for all connections
  std::filesystem::path session_key_file;  // set: sessions that every instance with the key accepts
  bool proxy_protocol = false;  // behind a balancer that sends a PROXY protocol v2 header
  std::optional<std::size_t> request_timeout_s;  // the server's when not given
  bool help = false;
};

// The environment variable that may hold the accepted tokens, one per line.
inline constexpr const char* kTokensVariable = "CORVANE_SERVICE_TOKENS";

inline constexpr const char* kServiceUsage =
    "usage: corvane-update-service --root DIR --port N [--tls-port N --cert FILE --key FILE]\n"
    "                              [--token-file FILE]... [--token T]... [--bind ADDR]\n"
    "                              [--connections-per-address N] [--connections N]\n"
    "                              [--session-key-file FILE] [--proxy-protocol v2|off]\n"
    "                              [--request-timeout SECONDS] [--config FILE]\n"
    "A token file holds one accepted token per line; CORVANE_SERVICE_TOKENS may hold them as\n"
    "well. --token shows the token to every user of the machine: prefer the file.\n"
    "A session key file (at least 32 bytes) lets every instance that reads the same key accept\n"
    "the sessions the others open: several instances behind one balancer. Behind a balancer\n"
    "that starts every connection with a PROXY protocol v2 header (HAProxy's send-proxy-v2),\n"
    "--proxy-protocol v2 takes the client's address from it (and closes connections without).\n"
    "A configuration file holds the same settings as lines \"name = value\" (root, port,\n"
    "tls-port, cert, key, token, token-file, bind, connections-per-address, connections,\n"
    "session-key-file, proxy-protocol, request-timeout); '#' starts a comment. The command line\n"
    "comes after it.\n";

// Options from the command line; a --config file is read where it stands, so later
// options override its values (tokens add up). tokens_variable is the value of
// kTokensVariable when it is set: its tokens come first.
Result<ServiceOptions> parse_service_options(
    const std::vector<std::string>& arguments,
    const std::optional<std::string>& tokens_variable = {});

}  // namespace corvane::updates
