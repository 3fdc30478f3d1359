#pragma once

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace corvane::updates {

// The helper's output: each line ends with CR LF and is flushed at once, on standard output
// and, when asked, in a UTF-8 file as well (errors writing the file are ignored). A line has
// at most kShownTextMaxBytes bytes before its CR LF; a longer one is cut between two
// characters and ends in "…".
class HelperOutput {
 public:
  HelperOutput() = default;
  ~HelperOutput();
  HelperOutput(const HelperOutput&) = delete;
  HelperOutput& operator=(const HelperOutput&) = delete;

  // False when the file cannot be created; output then goes to standard output only.
  bool open_copy(const std::filesystem::path& file);
  void line(std::string_view text);
  // Lines that belong together (an event's status and progress) go out in one write.
  void lines(std::initializer_list<std::string_view> texts);
  void close();

 private:
  std::FILE* copy_ = nullptr;
};

}  // namespace corvane::updates
