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
  bool help = false;
};

inline constexpr const char* kServiceUsage =
    "usage: corvane-update-service --root DIR --port N [--tls-port N --cert FILE --key FILE]\n"
    "                              [--token T]... [--bind ADDR] [--config FILE]\n"
    "A configuration file holds the same settings as lines \"name = value\" (root, port,\n"
    "tls-port, cert, key, token, bind); '#' starts a comment. The command line comes after it.\n";

// Options from the command line; a --config file is read where it stands, so later
// options override its values (tokens add up).
Result<ServiceOptions> parse_service_options(const std::vector<std::string>& arguments);

}  // namespace corvane::updates
