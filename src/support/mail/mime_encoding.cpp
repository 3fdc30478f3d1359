/*
 * Encodes mail content as ASCII. base64 produces the digits and base64_lines cuts them into lines.
 * For text, crlf_line_breaks should run first: the other two text functions take only CR LF as a
 * line break, so with a lone CR or LF fits_7bit returns false and quoted_printable writes =0D or
 * =0A.
 */
#include "support/mail/mime_encoding.h"

namespace corvane {

namespace {

constexpr const char* kBase64Digits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kBase64LineChars = 76;
constexpr std::size_t kQuotedLineChars = 76;

}  // namespace

std::string base64(std::string_view bytes) {
  std::string out;
  // Four digits for each started group of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64Digits[n >> 18];
    out += kBase64Digits[(n >> 12) & 63];
    out += kBase64Digits[(n >> 6) & 63];
    out += kBase64Digits[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    // One byte left over gives two digits and "==", two give three digits and "=": "M" becomes
    // "TQ==".
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kBase64Digits[n >> 18];
    out += kBase64Digits[(n >> 12) & 63];
    out += rest == 2 ? kBase64Digits[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_lines(std::string_view bytes) {
  std::string flat = base64(bytes);
  std::string out;
  // Two extra characters per full line for CR LF, and 2 for a short last line.
  out.reserve(flat.size() + flat.size() / kBase64LineChars * 2 + 2);
  for (std::size_t i = 0; i < flat.size(); i += kBase64LineChars) {
    out.append(flat, i, kBase64LineChars);
    out += "\r\n";
  }
  return out;
}

std::string crlf_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      // Skips the LF of a pair, which would otherwise add a second line break.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

bool fits_7bit(std::string_view text) {
  std::size_t line = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0 || c >= 0x80) return false;
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      line = 0;
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') return false;  // only CR LF ends a line
    if (++line > 998) return false;
  }
  return true;
}

std::string quoted_printable(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  std::size_t line = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\r\n";
      line = 0;
      ++i;
      continue;
    }
    // The end of the text counts as a line end too, so a final space becomes =20.
    bool at_line_end =
        i + 1 == text.size() || (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
    // Space and tab at a line's end would be lost to transports that trim lines.
    bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_line_end);
    // An escape must not be split, so its three places are checked together: with 73 characters on
    // the line a literal still fits, but an escape would reach 76 and moves to the next line.
    std::size_t width = literal ? 1 : 3;
    // The soft break "=" takes one place of the line's 76.
    if (line + width > kQuotedLineChars - 1) {
      out += "=\r\n";
      line = 0;
    }
    if (literal) {
      out += static_cast<char>(c);
    } else {
      out += '=';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    line += width;
  }
  return out;
}

}  // namespace corvane
