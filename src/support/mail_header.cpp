/*
 * Builds values and lines for mail headers. The value functions test text with is_plain_ascii and
 * either keep it, quoted where needed, or cut it with utf8_pieces and encode each piece. They
 * return values without folds; header_line then puts the name in front, folds at spaces and ends
 * the line. The spaces left between encoded words and between parameters are therefore the places
 * where a long value can be folded.
 */
#include "support/mail_header.h"

#include <cstring>
#include <vector>

#include "support/mime_encoding.h"

namespace corvane {

namespace {

constexpr std::size_t kFoldedLineChars = 78;
// "=?utf-8?b?" and "?=" around at most 60 base64 digits make a word of 72 characters.
constexpr std::size_t kEncodedWordBytes = 45;
// Counted after encoding, where one byte can become three characters, so a section takes at most
// 60 / 3 = 20 bytes of the name.
constexpr std::size_t kParameterSectionChars = 60;

// Judges by the lead byte alone; a stray continuation byte counts as one character, so a scan
// still moves on.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

// The text in pieces of at most `max_bytes`, each ending between two UTF-8 characters.
std::vector<std::string_view> utf8_pieces(std::string_view text, std::size_t max_bytes) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = utf8_sequence_length(static_cast<unsigned char>(text[pos]));
    length = std::min(length, text.size() - pos);
    // Closes the piece before a character that would not fit: with a limit of 45, fifteen 3-byte
    // characters fill a piece and the sixteenth starts the next.
    if (pos + length - start > max_bytes) {
      pieces.push_back(text.substr(start, pos - start));
      start = pos;
    }
    pos += length;
  }
  if (pos > start) pieces.push_back(text.substr(start, pos - start));
  return pieces;
}

bool is_plain_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  // ASCII text with "=?" is encoded too, as a reader could take it for an encoded word.
  return text.find("=?") == std::string_view::npos;
}

bool is_atom_text(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ') {
      // i is at least 1 here, because a leading space was refused above. Refusing a double space
      // makes mailbox_value quote the name.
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
std::string percent_encoded(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string encoded_words(std::string_view text) {
  std::string out;
  for (std::string_view piece : utf8_pieces(text, kEncodedWordBytes)) {
    if (!out.empty()) out += ' ';
    out += "=?utf-8?b?" + base64(piece) + "?=";
  }
  return out;
}

std::string unstructured_value(std::string_view text) {
  return is_plain_ascii(text) ? std::string(text) : encoded_words(text);
}

std::string mailbox_value(const Mailbox& mailbox) {
  const std::string& name = mailbox.display_name;
  if (name.empty()) return mailbox.address;
  // Sales Team stays as it is, "Sales, East" gets quotes because of the comma, and Büro becomes an
  // encoded word.
  std::string phrase = !is_plain_ascii(name) ? encoded_words(name)
                       : is_atom_text(name)  ? name
                                             : quoted(name);
  return phrase + " <" + mailbox.address + ">";
}

std::string content_type_with_name(std::string_view type, std::string_view file_name) {
  std::string name = is_plain_ascii(file_name) ? std::string(file_name)
                                               : encoded_words(file_name);
  return std::string(type) + "; name=" + quoted(name);
}

std::string attachment_disposition(std::string_view file_name) {
  if (is_plain_ascii(file_name)) return "attachment; filename=" + quoted(file_name);
  std::vector<std::string> sections;
  for (std::string_view piece : utf8_pieces(file_name, kParameterSectionChars / 3))
    sections.push_back(percent_encoded(piece));
  // There is at least one section, since an empty file name counts as plain ASCII and has already
  // returned.
  if (sections.size() == 1) return "attachment; filename*=utf-8''" + sections[0];
  std::string out = "attachment";
  // Sections are numbered from 0 and only the first names the charset: filename*0*=utf-8''...,
  // then filename*1*=...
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
    // A piece of only a space gets no fold, so in a run of spaces just the last one, which has
    // text behind it, can start a new line.
    bool has_text = value.find_first_not_of(' ', pos) < next;
    // Comparing with the name's length prevents a fold straight after the header name, which would
    // leave the first line without any of the value.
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
  // floor also rounds down for times before 1970, where a cast would round towards zero; the time
  // of day therefore stays between 0 and 24 hours.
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

}  // namespace corvane
