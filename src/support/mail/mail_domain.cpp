/*
 * Turns the domain of a mail address into ASCII. ascii_mail_address splits the domain at its dots
 * and passes each label to ascii_label, which returns ASCII labels as they are and lower-cases,
 * encodes and prefixes the others. punycode writes a label's ASCII characters first, then the
 * positions and values of the rest as base-36 numbers of varying length.
 */
#include "support/mail/mail_domain.h"

#include <cstdint>

#include "base/text.h"

namespace corvane {

namespace {

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;

char digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); }

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

std::string ascii_label(std::string_view label) {
  bool ascii = true;
  for (unsigned char c : label) ascii = ascii && c < 0x80;
  if (ascii) return std::string(label);
  std::u32string points;
  for (char32_t c : utf8_to_utf32(label))
    points += c < 0x80 ? static_cast<char32_t>(ascii_lower(static_cast<char>(c))) : c;
  return "xn--" + punycode(points);
}

}  // namespace

std::string punycode(const std::u32string& label) {
  std::string out;
  for (char32_t c : label)
    if (c < 0x80) out += static_cast<char>(c);
  std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out += '-';
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < label.size()) {
    std::uint32_t m = 0x10ffff;
    for (char32_t c : label)
      if (c >= n && c < m) m = c;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : label) {
      if (c < n) ++delta;
      if (c != n) continue;
      // For "bücher" delta is (252 - 128) * 6 + 1 = 745 here; the digits 10, 21 and 0 add "kva",
      // so the result is "bcher-kva".
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        // A digit below t ends the number.
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

std::string ascii_mail_address(std::string_view address) {
  std::size_t at = address.rfind('@');
  // When the address ends in a quote, its last at sign is inside a quoted local part, as in "a@b"
  // with the quotes, so there is no domain to convert.
  if (at == std::string_view::npos || address.substr(at + 1).starts_with('[') ||
      (!address.empty() && address.back() == '"'))
    return std::string(address);
  std::string out(address.substr(0, at + 1));
  std::string_view domain = address.substr(at + 1);
  // The <= lets an empty last label through, which keeps a trailing dot.
  for (std::size_t pos = 0; pos <= domain.size();) {
    std::size_t end = std::min(domain.find('.', pos), domain.size());
    if (pos > 0) out += '.';
    out += ascii_label(domain.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

}  // namespace corvane
