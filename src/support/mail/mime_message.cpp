#include "support/mail/mime_message.h"

#include <cstdint>
#include <random>

#include "base/text.h"
#include "support/mail/mail_header.h"
#include "support/mail/mime_encoding.h"

namespace corvane {

namespace {

// "=_" never occurs in quoted-printable or base64 text, so only a 7bit text part can
// contain the boundary by chance; the caller checks that.
std::string random_boundary() {
  std::random_device random;
  std::string bytes;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t n = random();
    bytes.append(reinterpret_cast<const char*>(&n), sizeof n);
  }
  return "=_corvane_" + hex_lower(bytes);
}

}  // namespace

std::string write_mixed_message(const MixedMessage& message) {
  std::string text = crlf_line_breaks(message.text);
  bool seven_bit = fits_7bit(text);
  std::string boundary;
  do {
    boundary = random_boundary();
  } while (seven_bit && text.find("--" + boundary) != std::string::npos);

  std::string out;
  for (const auto& header : message.headers) out += header_line(header.name, header.value);
  out += header_line("Content-Type", "multipart/mixed; boundary=\"" + boundary + "\"");
  out += "\r\n";

  out += "--" + boundary + "\r\n";
  out += header_line("Content-Type", "text/plain; charset=utf-8");
  out += header_line("Content-Transfer-Encoding", seven_bit ? "7bit" : "quoted-printable");
  out += "\r\n";
  out += seven_bit ? text : quoted_printable(text);
  // The line break in front of a boundary belongs to the boundary, not to the text.
  out += "\r\n--" + boundary + "\r\n";

  const MimeAttachment& attachment = message.attachment;
  out += header_line("Content-Type",
                     content_type_with_name(attachment.content_type, attachment.file_name));
  out += header_line("Content-Disposition", attachment_disposition(attachment.file_name));
  out += header_line("Content-Transfer-Encoding", "base64");
  out += "\r\n";
  out += base64_lines(attachment.bytes);
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace corvane
