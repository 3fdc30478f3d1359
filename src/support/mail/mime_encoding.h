#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Base64 of the bytes in one run, without line breaks.
std::string base64(std::string_view bytes);

// Base64 in lines of 76 characters, each ended by CR LF, as a message body carries it.
std::string base64_lines(std::string_view bytes);

// Every line break (CR LF, a lone CR, a lone LF) as CR LF.
std::string crlf_line_breaks(std::string_view text);

// True when text with CR LF line breaks can go as 7bit: ASCII without NUL and no line
// longer than 998 characters.
bool fits_7bit(std::string_view text);

// Quoted-printable of text with CR LF line breaks: the line breaks stay, longer lines are
// broken softly so that no encoded line is longer than 76 characters.
std::string quoted_printable(std::string_view text);

}  // namespace corvane
