#pragma once

#include <optional>
#include <string>

namespace corvane {

// The clipboard's text as UTF-8; absent when there is none or its owner does not hand it
// over within a few seconds. Text that the launcher's own window put on the clipboard is
// served by that window's thread: read it there (the window toolkit's clipboard call), not
// through this, which would wait for that same thread.
std::optional<std::string> read_clipboard_text();

}  // namespace corvane
