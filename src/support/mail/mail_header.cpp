#include "support/mail/mail_header.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "base/text.h"
#include "support/mail/mail_domain.h"
#include "support/mail/mime_encoding.h"

namespace corvane {

namespace {

constexpr std::size_t kFoldedLineChars = 78;
// "=?utf-8?b?" and "?=" around 56 base64 digits make a word of 68 characters, which fits
// a line behind the longest header name used here ("Reply-To: ").
constexpr std::size_t kEncodedWordBytes = 42;
constexpr std::size_t kParameterSectionChars = 48;
// Longer words go encoded, so that folding can keep lines within 78 characters.
constexpr std::size_t kPlainWordChars = 68;

std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

// The UTF-8 characters of the text, in order.
std::vector<std::string_view> utf8_characters(std::string_view text) {
  std::vector<std::string_view> characters;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = utf8_sequence_length(static_cast<unsigned char>(text[pos]));
    length = std::min(length, text.size() - pos);
    characters.push_back(text.substr(pos, length));
    pos += length;
  }
  return characters;
}

// The text in pieces of at most `max_bytes`, each ending between two UTF-8 characters,
// and after a space where the piece has one.
std::vector<std::string_view> utf8_pieces(std::string_view text, std::size_t max_bytes) {
  std::vector<std::string_view> pieces;
  while (text.size() > max_bytes) {
    std::size_t cut = 0;
    for (std::string_view c : utf8_characters(text)) {
      std::size_t end = static_cast<std::size_t>(c.data() - text.data()) + c.size();
      if (end > max_bytes) break;
      cut = end;
    }
    std::size_t space = text.substr(0, cut).rfind(' ');
    if (space != std::string_view::npos && space > 0) cut = space + 1;
    if (cut == 0) cut = std::min(text.size(), max_bytes);  // never stalls
    pieces.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  if (!text.empty()) pieces.push_back(text);
  return pieces;
}

bool is_plain_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return text.find("=?") == std::string_view::npos;
}

bool is_plain_word(std::string_view word) {
  return word.size() <= kPlainWordChars && is_plain_ascii(word);
}

bool has_only_plain_words(std::string_view text) {
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = std::min(text.find(' ', pos), text.size());
    if (!is_plain_word(text.substr(pos, end - pos))) return false;
    pos = end + 1;
  }
  return true;
}

bool is_atom_text(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ') {
      if (text[i - 1] == ' ') return false;
      continue;
    }
    if (!std::isalnum(c) && std::strchr("!#$%&'*+-/=?^_`{|}~", c) == nullptr) return false;
  }
  return true;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// RFC 2231 attribute characters stay, every other byte is percent-encoded.
std::string attribute_encoded(std::string_view text) { return percent_encoded(text, "!#$&+-.^_`|~"); }

}  // namespace

std::string encoded_words(std::string_view text) {
  std::string out;
  for (std::string_view piece : utf8_pieces(text, kEncodedWordBytes)) {
    if (!out.empty()) out += ' ';
    out += "=?utf-8?b?" + base64(piece) + "?=";
  }
  return out;
}

namespace {

// The text split at spaces; words that `plain` accepts stay as they are, each run of the
// others becomes encoded words. A space between two encoded words is dropped by readers,
// so the spaces inside a run are encoded with it.
template <class Plain>
std::string mixed_words(std::string_view text, Plain plain) {
  std::vector<std::string> out;
  std::string run;
  bool in_run = false;
  auto flush = [&] {
    if (in_run) out.push_back(encoded_words(run));
    run.clear();
    in_run = false;
  };
  std::size_t pos = 0;
  while (true) {
    std::size_t end = std::min(text.find(' ', pos), text.size());
    std::string_view word = text.substr(pos, end - pos);
    if (word.empty() ? in_run : !plain(word)) {
      if (in_run) run += ' ';
      run += word;
      in_run = true;
    } else {
      flush();
      out.emplace_back(word);
    }
    if (end == text.size()) break;
    pos = end + 1;
  }
  flush();
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) joined += (i ? " " : "") + out[i];
  return joined;
}

}  // namespace

std::string unstructured_value(std::string_view text) { return mixed_words(text, is_plain_word); }

std::string mailbox_value(const Mailbox& mailbox) {
  const std::string& name = mailbox.display_name;
  if (name.empty()) return mailbox.address;
  std::string phrase;
  if (has_only_plain_words(name))
    phrase = is_atom_text(name) ? name : quoted(name);
  else
    phrase = mixed_words(
        name, [](std::string_view word) { return is_atom_text(word) && is_plain_word(word); });
  return phrase + " <" + mailbox.address + ">";
}

std::string content_type_with_name(std::string_view type, std::string_view file_name) {
  std::string name = is_plain_ascii(file_name) ? std::string(file_name) : encoded_words(file_name);
  return std::string(type) + "; name=" + quoted(name);
}

std::string attachment_disposition(std::string_view file_name) {
  if (is_plain_ascii(file_name)) return "attachment; filename=" + quoted(file_name);
  std::vector<std::string> sections(1);
  for (std::string_view c : utf8_characters(file_name)) {
    std::string encoded = attribute_encoded(c);
    if (sections.back().size() + encoded.size() > kParameterSectionChars) sections.emplace_back();
    sections.back() += encoded;
  }
  if (sections.size() == 1) return "attachment; filename*=utf-8''" + sections[0];
  std::string out = "attachment";
  for (std::size_t i = 0; i < sections.size(); ++i)
    out += "; filename*" + std::to_string(i) + "*=" + (i == 0 ? "utf-8''" : "") + sections[i];
  return out;
}

std::string header_line(std::string_view name, std::string_view value) {
  std::string out(name);
  out += ": ";
  std::size_t line = out.size();
  std::size_t pos = 0;
  while (pos < value.size()) {
    // Each step takes one piece that starts at a space (or the value's start) and runs to
    // the next space; a fold goes in front of that space.
    std::size_t next = value.find(' ', pos + 1);
    if (next == std::string_view::npos) next = value.size();
    std::size_t length = next - pos;
    bool has_text = value.find_first_not_of(' ', pos) < next;
    if (value[pos] == ' ' && has_text && line > name.size() + 2 &&
        line + length > kFoldedLineChars) {
      out += "\r\n";
      line = 0;
    }
    out.append(value, pos, length);
    line += length;
    pos = next;
  }
  return out + "\r\n";
}

std::string mail_date(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  static const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto seconds = floor<std::chrono::seconds>(time);
  auto days = floor<std::chrono::days>(seconds);
  year_month_day date{days};
  hh_mm_ss clock{seconds - days};
  auto two = [](long n) { return (n < 10 ? "0" : "") + std::to_string(n); };
  return std::string(weekdays[weekday{days}.c_encoding()]) + ", " +
         std::to_string(static_cast<unsigned>(date.day())) + " " +
         months[static_cast<unsigned>(date.month()) - 1] + " " +
         std::to_string(static_cast<int>(date.year())) + " " + two(clock.hours().count()) + ":" +
         two(clock.minutes().count()) + ":" + two(clock.seconds().count()) + " +0000";
}

namespace {

// The right side of a message identifier: a dot-atom of ASCII characters, or a domain literal
// without blanks or backslashes; short enough to keep the header line well within its limit.
bool fits_id_right(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  if (domain.front() == '[') {
    if (domain.size() < 3 || domain.back() != ']') return false;
    for (unsigned char c : domain.substr(1, domain.size() - 2))
      if (c < 33 || c > 126 || c == '[' || c == ']' || c == '\\') return false;
    return true;
  }
  bool after_dot = true;
  for (unsigned char c : domain) {
    if (c == '.') {
      if (after_dot) return false;
      after_dot = true;
      continue;
    }
    if (c >= 0x80 || !(std::isalnum(c) || std::strchr("!#$%&'*+-/=?^_`{|}~", c))) return false;
    after_dot = false;
  }
  return !after_dot;
}

}  // namespace

std::string new_message_id(std::string_view address) {
  std::random_device random;
  std::string bytes;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t n = random();
    bytes.append(reinterpret_cast<const char*>(&n), sizeof n);
  }
  const std::string ascii = ascii_mail_address(address);
  const std::size_t at = ascii.rfind('@');
  std::string domain = at == std::string::npos ? "" : ascii.substr(at + 1);
  if (!fits_id_right(domain)) domain = "localhost";
  return "<" + hex_lower(bytes) + "@" + domain + ">";
}

}  // namespace corvane
