#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct Mailbox {
  std::string display_name;  // UTF-8, line breaks removed; empty when none was given
  std::string address;       // exactly as written between the angle brackets
};

// Reads exactly one mailbox: "display name <address>", "<address>" or a bare address.
// The display name may hold words, quoted strings and comments (which are dropped);
// commas, dots and at signs count as part of a word. Group syntax (":" ";"), stray angle
// brackets, control characters and anything after the address make it no mailbox.
// The address is a dot-atom or quoted local part, optionally followed by "@" and a
// dot-atom or bracketed domain; non-ASCII UTF-8 counts as an ordinary character.
std::optional<Mailbox> parse_mailbox(std::string_view text);

// True when `address` is one whole address as parse_mailbox accepts it.
bool is_mail_address(std::string_view address);

}  // namespace corvane
