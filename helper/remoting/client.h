#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "contract/update_service.h"
#include "base/result.h"

namespace corvane::remoting {

struct RemotingOptions {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds reply_timeout{120000};
  // Above the bound each call sets for its own reply (a chunk and a little more for a ranged
  // download, a few MiB for instructions, less for the rest): the most any reply may hold.
  // The whole-file download, which the helper does not use, has this alone.
  std::size_t max_reply_bytes = 512u << 20;
  std::string ca_file;  // TLS trust; empty: the system store, or SSL_CERT_FILE when set
};

struct ServiceUrl {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  std::string path;  // "AutoUpdate.rem"
};
// "tcp://host:port/path" (plain) or "gtcp://host:port/path" (TLS); IPv6 hosts in brackets.
Result<ServiceUrl> parse_service_url(const std::string& url);

// A proxy of the service at url. The connection is opened here (so a wrong address fails at
// once) and again on the next call when it breaks. Calls are serialized per proxy.
Result<std::unique_ptr<updates::IUpdateService>> connect_update_service(const std::string& url,
                                                                       const RemotingOptions& options = {});

}  // namespace corvane::remoting
