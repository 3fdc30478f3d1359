// posix backend: file dialogs and the error box, shown by zenity in a process of its own.
// May use POSIX and Linux headers.
#include "platform/dialogs.h"

#include <cstdlib>

#include "platform/posix/posix_util.h"
#include "platform/process.h"

namespace corvane {

namespace {

// zenity's output without the line feed it ends with; absent when the user cancelled or
// zenity could not run.
std::optional<std::string> run_zenity(std::vector<std::string> arguments) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!posix::have_display() && !(wayland && *wayland)) return std::nullopt;
  ChildOptions options;
  options.program = "zenity";
  options.arguments = std::move(arguments);
  options.capture_stdout = true;
  auto child = start_child(options);
  if (!child) return std::nullopt;
  std::string out;
  char buf[4096];
  long n;
  while ((n = child->read_some(buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  child->close_output();
  auto code = child->wait();
  if (!code || *code != 0) return std::nullopt;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string filter_argument(const FileFilter& filter) {
  return "--file-filter=" + filter.name + " | " + filter.pattern;
}

std::optional<std::filesystem::path> chosen_path(const std::optional<std::string>& out) {
  if (!out || out->empty()) return std::nullopt;
  return std::filesystem::path(*out);
}

}  // namespace

std::optional<std::filesystem::path> save_file_dialog(const std::string& title,
                                                      const std::string& default_name,
                                                      const FileFilter& filter) {
  // zenity resolves a bare name against its working directory; start in the home folder.
  std::filesystem::path suggested = default_name;
  if (suggested.is_relative()) suggested = posix::home_directory() / suggested;
  return chosen_path(
      run_zenity({"--file-selection", "--save", "--confirm-overwrite", "--title=" + title,
                  "--filename=" + suggested.string(), filter_argument(filter)}));
}

std::optional<std::filesystem::path> open_file_dialog(const std::string& title,
                                                      const FileFilter& filter) {
  return chosen_path(run_zenity({"--file-selection", "--title=" + title, filter_argument(filter)}));
}

void show_error_box(const std::string& caption, const std::string& text) {
  // --no-markup: the text is shown as written, not read as Pango markup.
  (void)run_zenity({"--error", "--no-markup", "--title=" + caption, "--text=" + text});
}

}  // namespace corvane
