/*
 * Decodes, trims, compares and encodes text held as UTF-8 bytes. decode_at is the common base: the
 * trims, the validity check and the conversions step through the text by the length it reports,
 * which is at least 1, so they always advance. Case handling touches ASCII letters only and leaves
 * other bytes alone. The trims return views into the caller's bytes, which must stay alive; the
 * conversions build new strings.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>

namespace corvane {
namespace {

struct Decoded {
  char32_t code = 0;
  std::size_t length = 0;  // bytes taken; at least 1
  bool valid = false;
};

// Decodes one code point at `i`. An invalid sequence takes its maximal subpart (the lead
// byte and the continuation bytes that could still have been valid), which becomes one U+FFFD.
Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t code = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms; like stray continuation
  // bytes they end in the last branch as one invalid byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code = b0 & 0x0F;
    // A smaller second byte would encode a value below 0x800, which belongs in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t taken = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + taken >= s.size()) return {0xFFFD, taken, false};
    const auto b = static_cast<std::uint8_t>(s[i + taken]);
    const std::uint8_t min = k == 0 ? lo : 0x80;
    const std::uint8_t max = k == 0 ? hi : 0xBF;
    // The offending byte is not consumed, as it may start the next character: E2 82 41 gives an
    // invalid result of length 2, and 41 is then read as "A".
    if (b < min || b > max) return {0xFFFD, taken, false};
    code = (code << 6) | (b & 0x3F);
    ++taken;
  }
  return {code, taken, true};
}

// Start of the code point that ends at `end` (exclusive), or end - 1 when the bytes before
// do not form one valid sequence ending exactly there.
std::size_t start_of_last(std::string_view s, std::size_t end) {
  // A sequence has at most four bytes, so the search back stops there. The caller must pass an end
  // above 0. For "a" followed by E2 82 AC and end 4, it skips AC and 82, finds the lead at 1, and
  // 1 + 3 equals 4, so it returns 1.
  const std::size_t floor = end >= 4 ? end - 4 : 0;
  for (std::size_t i = end - 1;; --i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) {
      const Decoded d = decode_at(s, i);
      if (d.valid && i + d.length == end) return i;
      return end - 1;
    }
    if (i == floor) return end - 1;
  }
}

}  // namespace

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range U+2000 to U+200A; the zero-width space U+200B is not counted.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_at(text, i);
    // An invalid sequence is not a space, so trimming stops there and damaged bytes are kept.
    if (!d.valid || !is_unicode_space(d.code)) break;
    i += d.length;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // For a broken ending this is end - 1, whose byte decodes as invalid and stops the loop.
    const std::size_t start = start_of_last(text, end);
    const Decoded d = decode_at(text, start);
    if (!d.valid || start + d.length != end || !is_unicode_space(d.code)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

// Works by plain range checks, so the result does not depend on the locale, and bytes of
// multi-byte characters pass unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many bytes from b as a has. Letters
  // outside ASCII must match byte for byte.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

bool iends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

// Tries each position in turn and returns a byte offset. An empty needle is found at 0, even in
// empty text.
std::size_t ifind(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (iequals(text.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

bool icontains(std::string_view text, std::string_view needle) {
  return ifind(text, needle) != std::string_view::npos;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form and are replaced, so the output stays
  // valid. As an example of the branches below, U+20AC takes three bytes: E2 82 AC.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Replaces each invalid sequence with one U+FFFD: "a", FF, "b" becomes "a", EF BF BD, "b".
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Copy runs of valid text in one go; most input is valid.
    std::size_t run = i;
    Decoded d{};
    while (run < bytes.size()) {
      d = decode_at(bytes, run);
      if (!d.valid) break;
      run += d.length;
    }
    out.append(bytes.substr(i, run - i));
    // Reaching the end means no invalid sequence stopped the run, so no replacement is due.
    // Otherwise d still describes the bad sequence, and its length says how much to skip.
    if (run >= bytes.size()) break;
    out += "\xEF\xBF\xBD";
    i = run + d.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::u32string utf8_to_utf32(std::string_view bytes) {
  std::u32string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    // For an invalid sequence the code is already U+FFFD, so no separate case is needed.
    out += d.code;
    i += d.length;
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // char may be signed; without the conversion a byte such as 0xFF could become a negative
    // index.
    const auto b = static_cast<std::uint8_t>(c);
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::string percent_encoded(std::string_view text, std::string_view kept) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<std::uint8_t>(c);
    const bool alnum = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    // Bytes are judged singly, so a two-byte character becomes two escapes: C3 A9 gives %C3%A9. A
    // zero byte is encoded even when kept contains one.
    if (alnum || (b != 0 && kept.find(c) != std::string_view::npos)) {
      out += c;
    } else {
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 0x0F];
    }
  }
  return out;
}

std::string bound_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // "…"
  // Leaves room for the three bytes of the ellipsis: a limit of 8 cuts at 5. With a limit of 3 or
  // less nothing of the text remains, only the ellipsis.
  std::size_t cut = max_bytes > kEllipsis.size() ? max_bytes - kEllipsis.size() : 0;
  // Back to the start of the character that the cut would split (UTF-8 continuation bytes
  // are 10xxxxxx); at most three steps for valid text.
  for (int steps = 0;
       cut > 0 && steps < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++steps) {
    --cut;
  }
  return std::string(text.substr(0, cut)) + std::string(kEllipsis);
}

}  // namespace corvane
