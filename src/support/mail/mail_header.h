#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/mail/mailbox.h"

namespace corvane {

// Header values for a message whose headers stay 7-bit ASCII. Text from outside never
// reaches a header as a raw line break or control character: such text goes as RFC 2047
// encoded words ("=?utf-8?b?...?="), each at most 75 characters and split only between
// UTF-8 characters, separated by single spaces where a header may be folded.

// Encoded words for UTF-8 text.
std::string encoded_words(std::string_view text);

// Free text (as Subject): as it is when it is printable ASCII that no reader would take
// for an encoded word, otherwise encoded words.
std::string unstructured_value(std::string_view text);

// A mailbox: the display name as plain words, a quoted string or encoded words, then the
// address in angle brackets; only the address when the name is empty.
std::string mailbox_value(const Mailbox& mailbox);

// "type; name=..." naming a file, and "attachment; filename=..." for the same file: a
// plain quoted name when it is printable ASCII, otherwise encoded words in the type's
// name and RFC 2231 UTF-8 parameters (in continuations when long) in the disposition.
std::string content_type_with_name(std::string_view type, std::string_view file_name);
std::string attachment_disposition(std::string_view file_name);

// "Name: value" and CR LF, folded before spaces so that lines stay within 78 characters
// where the value allows it.
std::string header_line(std::string_view name, std::string_view value);

// The date as "Thu, 1 Jan 2026 00:00:00 +0000".
std::string mail_date(std::chrono::system_clock::time_point time);

// A new message identifier "<32 random hex digits@domain>", with the domain of `address` (in
// its ASCII form) as the right side, or "localhost" when that domain cannot stand there.
std::string new_message_id(std::string_view address);

}  // namespace corvane
