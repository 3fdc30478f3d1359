/*
 * Escapes text for a log line by walking it one UTF-8 sequence at a time. utf8_sequence judges the
 * front of the remaining text, and log_escaped then copies the sequence, or writes an escape, and
 * drops those bytes.
 */
#include "base/log_text.h"

#include <cstdint>

namespace corvane {

namespace {

const char kHex[] = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// Length of the valid UTF-8 sequence at the start of text and its code point; 0 when the
// first byte starts none (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence(std::string_view text, char32_t& code) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = b(0);
  // The lead byte's high bits give the length; a stray continuation byte such as 0x80 matches no
  // pattern and gives 0.
  std::size_t length = lead < 0x80             ? 1
                       : (lead & 0xE0) == 0xC0 ? 2
                       : (lead & 0xF0) == 0xE0 ? 3
                       : (lead & 0xF8) == 0xF0 ? 4
                                               : 0;
  if (length == 0 || length > text.size()) return 0;
  code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t i = 1; i < length; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (b(i) & 0x3F);
  }
  // Smallest code point allowed per length. The bytes C0 80 decode to 0, which is below 0x80, so
  // this overlong form is refused.
  static const char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string log_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t code = 0;
    std::size_t length = utf8_sequence(text, code);
    if (length == 0) {
      append_byte_escape(out, static_cast<unsigned char>(text[0]));
      // Only one byte is dropped, so valid text right after a bad byte is still recognised.
      text.remove_prefix(1);
      continue;
    }
    if (code == '\\') {
      out += "\\\\";
    } else if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code == '\t') {
      out += "\\t";
    } else if (code < 0x20 || code == 0x7F) {
      append_byte_escape(out, static_cast<unsigned char>(code));
    } else if ((code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029) {
      out += "\\u";
      // Four hex digits, highest first: 0x2028 gives 2, 0, 2, 8.
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace corvane
