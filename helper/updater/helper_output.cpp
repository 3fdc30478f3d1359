#include "helper_output.h"

#include <string>

#include "base/text.h"
#include "platform/files.h"

namespace corvane::updates {

HelperOutput::~HelperOutput() { close(); }

bool HelperOutput::open_copy(const std::filesystem::path& file) {
  close();
  copy_ = open_file(file, "wb");
  return copy_ != nullptr;
}

void HelperOutput::line(std::string_view text) { lines({text}); }

void HelperOutput::lines(std::initializer_list<std::string_view> texts) {
  std::string all;
  for (std::string_view text : texts) {
    // One event is one line: a line break inside a text from the service must not start a
    // protocol line of its own, and the launcher stops reading at the first invalid UTF-8.
    std::string full = utf8_lossy(text);
    for (char& c : full) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    // A text from the service can be of any length; the launcher shows the line.
    all += bound_text(full);
    all += "\r\n";
  }
  std::fwrite(all.data(), 1, all.size(), stdout);
  std::fflush(stdout);
  if (copy_) {
    std::fwrite(all.data(), 1, all.size(), copy_);
    std::fflush(copy_);
  }
}

void HelperOutput::close() {
  if (copy_) std::fclose(copy_);
  copy_ = nullptr;
}

}  // namespace corvane::updates
