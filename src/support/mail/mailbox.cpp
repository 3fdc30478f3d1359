/*
 * Parses a mailbox by moving a shared position over the text. parse_mailbox checks the UTF-8
 * first, since is_atext accepts every byte from 0x80 up, then tries the trimmed text as a bare
 * address and after that as a phrase with an angle address. is_mail_address runs one reader for
 * the local part and one for the domain; on success these leave pos just past what they read.
 */
#include "support/mail/mailbox.h"

#include <cctype>
#include <cstring>

#include "base/text.h"

namespace corvane {

namespace {

bool is_atext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8, validated as a whole before parsing
  if (std::isalnum(c)) return true;
  // strchr also finds the terminating NUL, so without the test for 0 a NUL byte would count as
  // atom text.
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool is_line_break(char c) { return c == '\r' || c == '\n'; }
bool is_space(char c) { return c == ' ' || c == '\t' || is_line_break(c); }
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// One or more atoms joined by single dots, from `pos`; true when at least one atom was read.
bool read_dot_atom(std::string_view text, std::size_t& pos) {
  std::size_t start = pos;
  while (true) {
    std::size_t atom = pos;
    while (pos < text.size() && is_atext(static_cast<unsigned char>(text[pos]))) ++pos;
    // No character was read: the text is empty, or a dot leads or is doubled, as in "a..b".
    if (pos == atom) {
      pos = start;
      return false;
    }
    // A dot at the very end is not consumed: "a." returns true with pos on the dot, and
    // is_mail_address then rejects it because neither the end nor an at sign follows.
    if (pos + 1 < text.size() && text[pos] == '.') {
      ++pos;
      continue;
    }
    return true;
  }
}

// A quoted local part from the opening quote; the quote characters stay in the address.
bool read_quoted_local_part(std::string_view text, std::size_t& pos) {
  ++pos;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\') {
      // The backslash and the character behind it are skipped as a pair, so an escaped quote does
      // not end the local part.
      if (pos + 1 >= text.size() || is_control(static_cast<unsigned char>(text[pos + 1])))
        return false;
      pos += 2;
      continue;
    }
    if (is_control(c) && c != '\t') return false;
    ++pos;
  }
  return false;
}

bool read_domain_literal(std::string_view text, std::size_t& pos) {
  ++pos;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == ']') {
      ++pos;
      return true;
    }
    if (c < 0x21 || c > 0x7e || c == '[' || c == '\\') return false;
    ++pos;
  }
  return false;
}

// The display name in front of "<", or nothing when the text is not a phrase followed by
// an angle address. `pos` ends on the "<".
std::optional<std::string> read_phrase(std::string_view text, std::size_t& pos) {
  std::string name;
  bool separated = false;  // white space or a comment since the last word
  auto add = [&](char c) {
    // Blanks and comments between words become one space, written only when the next character
    // arrives, so unquoted ones never lead or trail: "A"  (x) B gives A B.
    if (separated && !name.empty()) name += ' ';
    separated = false;
    name += c;
  };
  while (pos < text.size()) {
    char c = text[pos];
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '<') return name;
    // A break alone does not separate words; the blank that starts a folded line does.
    if (is_line_break(c)) {  // removed, as unfolding does
      ++pos;
    } else if (c == ' ' || c == '\t') {
      separated = true;
      ++pos;
    } else if (c == '"') {
      ++pos;
      bool closed = false;
      while (pos < text.size() && !closed) {
        char q = text[pos++];
        if (q == '"') {
          closed = true;
        } else if (q == '\\') {
          if (pos >= text.size() || is_control(static_cast<unsigned char>(text[pos])))
            return std::nullopt;
          add(text[pos++]);
        } else if (is_line_break(q)) {
        } else if (is_control(static_cast<unsigned char>(q)) && q != '\t') {
          return std::nullopt;
        } else {
          add(q);
        }
      }
      if (!closed) return std::nullopt;
    } else if (c == '(') {
      int depth = 0;
      // The first pass reads the opening parenthesis, so depth is 1 before it is tested. Nested
      // comments raise it, and a backslash skips the next character, so an escaped parenthesis
      // does not count.
      do {
        char k = text[pos++];
        if (k == '(') ++depth;
        if (k == ')') --depth;
        if (k == '\\') ++pos;
        if (depth > 0 && pos >= text.size()) return std::nullopt;
      } while (depth > 0);
      separated = true;
    } else if (is_atext(u) || c == '.' || c == ',' || c == '@') {
      add(c);
      ++pos;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_mail_address(std::string_view address) {
  std::size_t pos = 0;
  bool local = !address.empty() && address[0] == '"' ? read_quoted_local_part(address, pos)
                                                     : read_dot_atom(address, pos);
  if (!local) return false;
  if (pos == address.size()) return true;  // a local mailbox, as "postmaster"
  if (address[pos] != '@') return false;
  ++pos;
  bool domain = pos < address.size() && address[pos] == '[' ? read_domain_literal(address, pos)
                                                            : read_dot_atom(address, pos);
  return domain && pos == address.size();
}

std::optional<Mailbox> parse_mailbox(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::size_t first = 0;
  while (first < text.size() && is_space(text[first])) ++first;
  std::size_t last = text.size();
  while (last > first && is_space(text[last - 1])) --last;
  std::string_view bare = text.substr(first, last - first);
  // The bare form has to be tried by itself: read_phrase would take the at sign as part of a name
  // and, finding no "<", return nothing.
  if (is_mail_address(bare)) return Mailbox{"", std::string(bare)};

  std::size_t pos = first;
  auto name = read_phrase(text, pos);
  if (!name) return std::nullopt;
  std::size_t close = text.find('>', pos);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view address = text.substr(pos + 1, close - pos - 1);
  if (!is_mail_address(address)) return std::nullopt;
  for (std::size_t i = close + 1; i < text.size(); ++i)
    if (!is_space(text[i])) return std::nullopt;
  return Mailbox{std::move(*name), std::string(address)};
}

}  // namespace corvane
