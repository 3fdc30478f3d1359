#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Text from outside made fit for one line of a log: every control character (C0, DEL, C1, the
// Unicode line and paragraph separators) becomes an escape such as "\n", "\x1b" or "\u2028",
// every byte that is not part of valid UTF-8 becomes "\xNN", and a backslash becomes "\\", so
// no input can end a line early or pass for another escape.
std::string log_escaped(std::string_view text);

}  // namespace corvane
