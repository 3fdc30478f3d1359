#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane {

struct SmtpDelivery {
  std::string host;
  std::uint16_t port = 587;
  std::string helo_name;  // the name given with EHLO
  std::string mail_from;  // bare addresses, without angle brackets
  std::vector<std::string> recipients;
  std::string message;    // the whole message, CR LF line ends
  std::chrono::seconds timeout{30};  // each connect, each reply, each stalled transfer
};

// Delivers one message. The session must be upgraded with STARTTLS and the relay's
// certificate must be valid for `host` before anything else is sent; a relay that offers
// no STARTTLS fails. No authentication. TLS trusts the system store, or SSL_CERT_FILE.
// The error is the transport's own text; when the relay refused a step, followed by its
// reply ("MAIL failed: 530 5.7.0 Authentication required"), without control characters and
// cut at 200 bytes.
Result<void> smtp_send(const SmtpDelivery& delivery);

// The EHLO name: the machine's DNS host name, or the address literal "[127.0.0.1]".
std::string smtp_helo_name();

}  // namespace corvane
