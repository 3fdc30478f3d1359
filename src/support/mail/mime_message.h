#pragma once

#include <string>
#include <vector>

namespace corvane {

struct MimeHeader {
  std::string name;
  std::string value;  // ASCII, as the functions of support/mail/mail_header.h give it
};

struct MimeAttachment {
  std::string content_type;  // "application/zip"
  std::string file_name;     // UTF-8
  std::string bytes;
};

// A "multipart/mixed" message: a UTF-8 text part, then one attachment.
struct MixedMessage {
  std::vector<MimeHeader> headers;  // in this order, before "Content-Type"
  std::string text;                 // any line breaks
  MimeAttachment attachment;
};

// The whole message with CR LF line ends and a random boundary. The text goes as 7bit
// when it can, otherwise quoted-printable; the attachment goes as base64.
std::string write_mixed_message(const MixedMessage& message);

}  // namespace corvane
