#pragma once

#include <string>
#include <string_view>

namespace corvane {

// The address with each non-ASCII label of its domain in its ASCII form ("xn--" and
// Punycode), as relays without UTF-8 support expect it in MAIL FROM and in headers. ASCII
// letters of such labels are lower-cased; other characters go as typed (no Unicode case
// folding or normalisation). The local part and domain literals stay as they are.
std::string ascii_mail_address(std::string_view address);

// Punycode of code points (without the "xn--" prefix).
std::string punycode(const std::u32string& label);

}  // namespace corvane
