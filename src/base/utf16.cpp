/*
 * Converts text between UTF-16 and UTF-8 by way of code points, leaving the UTF-8 side to the
 * functions of base/text.h. The two little-endian functions only pack or unpack byte pairs around
 * the code-unit functions, so surrogates are handled in one place. Malformed input is not reported
 * as an error; it turns into U+FFFD.
 */
#include "base/utf16.h"

#include "base/text.h"

namespace corvane {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (is_high_surrogate(u) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      // append_utf8 writes U+FFFD for a lone surrogate.
      append_utf8(out, u);
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char32_t c : utf8_to_utf32(text)) {
    if (c >= 0x10000) {
      // Leaves 20 bits to split in two halves: U+1F600 gives 0xF600, hence D83D and DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string utf16le_to_utf8(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  std::string out = utf16_to_utf8(units);
  if (bytes.size() % 2 != 0) append_utf8(out, kReplacement);
  return out;
}

std::string utf8_to_utf16le(std::string_view text) {
  std::string out;
  for (char16_t u : utf8_to_utf16(text)) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

}  // namespace corvane
