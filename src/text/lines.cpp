/*
 * Buffers incoming bytes and cuts them into lines at LF. start_ marks the first byte not yet
 * handed out, so taking a line only moves that index, and feed later removes the consumed front.
 */
#include "text/lines.h"

namespace corvane {
namespace {

std::string without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

void LineReader::feed(std::string_view bytes) {
  // Drop consumed lines now and then so the buffer does not grow with the stream.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> LineReader::next() {
  const std::size_t lf = buffer_.find('\n', start_);
  if (lf == std::string::npos) return std::nullopt;
  std::string line = without_cr(std::string_view(buffer_).substr(start_, lf - start_));
  start_ = lf + 1;
  return line;
}

// Call repeatedly until it returns nothing: complete lines come first, then the rest.
std::optional<std::string> LineReader::finish() {
  if (auto line = next()) return line;
  if (start_ >= buffer_.size()) return std::nullopt;
  std::string rest = without_cr(std::string_view(buffer_).substr(start_));
  start_ = buffer_.size();
  return rest;
}

// "a\r\nb" gives "a" and "b"; "a\n" gives just "a", and empty text gives no lines.
std::vector<std::string> split_lines(std::string_view text) {
  LineReader reader;
  reader.feed(text);
  std::vector<std::string> lines;
  while (auto line = reader.finish()) lines.push_back(std::move(*line));
  return lines;
}

}  // namespace corvane
