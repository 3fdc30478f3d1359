#pragma once
// UTF-16 text: the form Windows keeps strings in, and the little-endian bytes of registry
// exports and wire formats.

#include <string>
#include <string_view>

namespace corvane {

// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);
// UTF-8 to UTF-16; invalid bytes are read lossily (each maximal invalid subsequence is one
// U+FFFD), code points above U+FFFF become surrogate pairs.
std::u16string utf8_to_utf16(std::string_view text);

// The same for UTF-16LE bytes. An odd last byte is half a code unit and becomes U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);
std::string utf8_to_utf16le(std::string_view text);

}  // namespace corvane
