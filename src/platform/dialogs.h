#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

struct FileFilter {
  std::string name;     // "ZIP archive"
  std::string pattern;  // "*.zip"
};

// Modal file dialogs; absent when the user cancels or no dialog could be shown.
std::optional<std::filesystem::path> save_file_dialog(const std::string& title,
                                                      const std::string& default_name,
                                                      const FileFilter& filter);
std::optional<std::filesystem::path> open_file_dialog(const std::string& title,
                                                      const FileFilter& filter);

// An error box with no owner window; also written to standard error by the caller.
void show_error_box(const std::string& caption, const std::string& text);

}  // namespace corvane
