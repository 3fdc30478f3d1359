#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Splits a byte stream into lines as it arrives. A line ends at LF; a CR just before the LF
// is dropped. Bytes after the last LF form a final line only when the stream is finished.
class LineReader {
 public:
  void feed(std::string_view bytes);
  // The next complete line, if any.
  std::optional<std::string> next();
  // At end of stream: the unterminated rest (when not empty), after all complete lines.
  std::optional<std::string> finish();

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

// Every line of a whole text (a trailing line without LF included).
std::vector<std::string> split_lines(std::string_view text);

}  // namespace corvane
