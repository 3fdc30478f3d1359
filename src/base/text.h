#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Removes Unicode White_Space from both ends of UTF-8 text. Bytes that are not valid UTF-8
// are never taken for white space.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// True when the text is empty after trimming.
bool is_blank(std::string_view text);

// ASCII case folding: only A-Z and a-z change; every other byte (UTF-8 included) stays.
char ascii_lower(char c);
char ascii_upper(char c);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);
bool iends_with(std::string_view text, std::string_view suffix);
bool icontains(std::string_view text, std::string_view needle);
// Position of the first match ignoring ASCII case, or npos.
std::size_t ifind(std::string_view text, std::string_view needle);

// Decodes bytes as UTF-8, replacing every maximal invalid subsequence by U+FFFD (the
// Unicode recommended practice), so the result is always valid UTF-8.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t c);
// Code points of UTF-8 text, decoded lossily.
std::u32string utf8_to_utf32(std::string_view bytes);

// The longest text from outside that the launcher keeps for showing, in bytes.
inline constexpr std::size_t kShownTextMaxBytes = 4000;

// The text itself when it has at most `max_bytes` bytes; otherwise its start, cut between
// two UTF-8 characters, followed by "…", all within `max_bytes` (at least 3).
std::string bound_text(std::string_view text, std::size_t max_bytes = kShownTextMaxBytes);

// Lower-case hexadecimal digits of each byte.
std::string hex_lower(std::string_view bytes);

// ASCII letters, digits and the characters of `kept` stay; every other byte becomes "%XX"
// (upper-case hexadecimal).
std::string percent_encoded(std::string_view text, std::string_view kept);

}  // namespace corvane
