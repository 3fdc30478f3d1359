#pragma once

// The .NET Remoting binary protocol as the update helper and the update service speak it.
//
//   Inventory cache file ("_AutoUpdateCache.dat"):
//     Bytes b = corvane::remoting::serialize_file_information_collection(files);
//     auto files = corvane::remoting::deserialize_file_information_collection(b);  // expected<>
//
//   Client: a proxy of AutoUpdate.rem. "tcp://host:port/AutoUpdate.rem" is plain, "gtcp://..."
//   the same inside TLS (the service's certificate and host name are verified against the
//   system store, or SSL_CERT_FILE / RemotingOptions::ca_file). Every failure, remote or of the
//   transport, comes back as RemoteError with a readable message.
//     auto proxy = corvane::remoting::connect_update_service(url, RemotingOptions{});
//     if (!proxy) ... proxy.error() ...;  // bad scheme, unreachable host
//     auto session = (*proxy)->OpenSession(token, client_id);
//
//   Server: serves AutoUpdate.rem from an IUpdateService (thread-safe) on 127.0.0.1 by default.
//     corvane::remoting::ServerOptions o;
//     o.port = 4901;                       // 0: a free port, read back with port()
//     o.tls_port = 4902; o.cert_file = "server.pem"; o.key_file = "server.key";
//     o.log = [](const std::string& line) { std::cerr << line << '\n'; };
//     auto server = corvane::remoting::UpdateServiceServer::start(service, o);  // expected<>
//     ... wait for SIGTERM (sigwait in a thread, not in a handler) ...
//     (*server)->stop();
//
// Link corvane_remoting; it puts helper/ and src/ on the include path.

#include "remoting/client.h"
#include "remoting/contract.h"
#include "remoting/nrbf.h"
#include "remoting/server.h"
