#pragma once

#include <curl/curl.h>

namespace corvane {

// The trust of a TLS transfer: SSL_CERT_FILE when set replaces the system store, as with
// OpenSSL's own tools; otherwise the system's root certificates, handed to curl where its TLS
// library would not check them itself. Peer and host name are always verified.
void apply_tls_trust(CURL* curl);

}  // namespace corvane
