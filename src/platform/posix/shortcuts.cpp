// posix backend: desktop entries for the shortcuts and the session's autostart, and the
// user's default applications list. May use POSIX and Linux headers.
#include "platform/shortcuts.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "platform/files.h"
#include "platform/posix/posix_util.h"
#include "platform/process.h"

namespace corvane {

namespace {

namespace fs = std::filesystem;

// A value of the desktop entry "string" type: backslashes and control characters escaped,
// and a leading blank kept (readers drop the blanks after "=").
std::string entry_string(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Only a blank at index 0 needs the escape: " a b" becomes "\sa b", with the inner blank
        // left as it is.
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// An empty argument is quoted too, since a bare one would leave nothing between two separators and
// vanish from the command line. "%" is not in the list because exec_argument doubles it instead,
// quoted or not.
bool needs_exec_quotes(std::string_view arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  return arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
}

// One argument of an Exec line, before the string escaping of the whole value: quoted
// where the quoting rules need it, with the characters special inside quotes escaped, and
// every "%" doubled so that no field code is read into it.
std::string exec_argument(std::string_view arg) {
  const bool quoted = needs_exec_quotes(arg);
  std::string out = quoted ? "\"" : "";
  for (char c : arg) {
    // Each of these four characters is also in the reserved list above, so an argument that
    // contains one is always quoted and always gets its backslash.
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quoted) out += '"';
  return out;
}

// Two layers of escaping, innermost first, because a reader undoes them in the opposite order. The
// argument a\b becomes "a\\b" in quotes from exec_argument, and entry_string then doubles each
// backslash again, giving "a\\\\b" in the file.
std::string exec_line(const fs::path& program, const std::vector<std::string>& arguments) {
  std::string line = exec_argument(utf8_lossy(program.native()));
  for (const auto& a : arguments) line += " " + exec_argument(a);
  return entry_string(line);
}

// The user's desktop folder as xdg-user-dir names it, else ~/Desktop.
fs::path desktop_folder() {
  ChildOptions options;
  options.program = "xdg-user-dir";
  options.arguments = {"DESKTOP"};
  options.capture_stdout = true;
  options.empty_stdin = true;
  if (auto child = start_child(options)) {
    std::string out;
    char buf[4096];
    long n;
    // The output is read to its end before the wait; a child blocked on a full pipe would
    // otherwise never exit.
    while ((n = child->read_some(buf, sizeof buf)) > 0)
      out.append(buf, static_cast<std::size_t>(n));
    child->close_output();
    auto code = child->wait();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Only an absolute path from a run that ended with code 0 is taken. Empty or relative output
    // falls through to the default below, as does a tool that could not be started.
    if (code && *code == 0 && !out.empty() && out.front() == '/') return out;
  }
  return posix::home_directory() / "Desktop";
}

// The folder belongs to the group alone: remove_shortcuts deletes it with everything in it, so
// nothing unrelated may be stored here.
fs::path menu_folder(const ShortcutSet& set) {
  return posix::data_home() / "applications" / set.group;
}

// The id under which the desktop knows the start menu entry: its path below
// "applications" with "/" turned into "-".
std::string menu_entry_id(const ShortcutSet& set) {
  // Must stay in step with the path that menu_folder and create_shortcuts build: the group "games"
  // and the name "Play" give applications/games/Play.desktop, whose id is "games-Play.desktop".
  return set.group + "-" + set.name + ".desktop";
}

// Best effort: no failure is reported to the caller. The mode is set after the file is in place,
// and only when the write succeeded.
void write_entry(const fs::path& file, const std::string& text, mode_t mode) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (write_file_replacing(file, text)) ::chmod(file.c_str(), mode);
}

std::string shortcut_entry(const ShortcutSet& set, const std::optional<fs::path>& icon) {
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + entry_string(set.name) + "\n";
  // The field code is added after the escaping; passed through exec_argument it would become
  // "%%f", a literal text instead of the place for the opened file.
  text += "Exec=" + exec_line(set.target, {}) + " %f\n";
  text += "Path=" + entry_string(utf8_lossy(set.working_dir.native())) + "\n";
  if (icon) text += "Icon=" + entry_string(utf8_lossy(icon->native())) + "\n";
  text += "StartupWMClass=" + entry_string(set.app_id) + "\n";
  if (!set.document_types.empty()) {
    text += "MimeType=";
    // Every type is followed by ";", the last one included, as the list form of desktop entries
    // has it.
    for (const auto& type : set.document_types) text += entry_string(type) + ";";
    text += "\n";
  }
  return text;
}

// Empty items are dropped, so "a;;b;" gives a and b. A last item without a closing ";" is still
// taken.
std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> items;
  while (!value.empty()) {
    const auto semi = value.find(';');
    std::string_view item = value.substr(0, semi);
    if (!item.empty()) items.emplace_back(item);
    if (semi == std::string_view::npos) break;
    value.remove_prefix(semi + 1);
  }
  return items;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

void create_shortcuts(const ShortcutSet& set) {
  std::optional<fs::path> icon;
  if (set.icon_png) {
    fs::path file = set.working_dir / (set.name + ".png");
    // The icon path is set only once the image is on disk; otherwise the entry is written without
    // an Icon line rather than with one that points nowhere.
    if (write_file_replacing(file, *set.icon_png)) icon = file;
  }
  const std::string text = shortcut_entry(set, icon);
  // File managers start a desktop entry on the desktop only when it is executable.
  write_entry(desktop_folder() / (set.name + ".desktop"), text, 0755);
  write_entry(menu_folder(set) / (set.name + ".desktop"), text, 0644);
}

// Rebuilds the same paths as create_shortcuts from the set, so it needs the same name and group.
// The error code overload keeps an entry that is already gone from throwing.
void remove_shortcuts(const ShortcutSet& set) {
  std::error_code ec;
  fs::remove(desktop_folder() / (set.name + ".desktop"), ec);
  fs::remove_all(menu_folder(set), ec);
}

void set_default_for_documents(const ShortcutSet& set) {
  if (set.document_types.empty()) return;
  const fs::path file = posix::config_home() / "mimeapps.list";
  std::string old_text;
  if (auto bytes = read_whole_file(file)) old_text = std::move(*bytes);

  std::vector<std::string> lines;
  // Splits without inventing a line after the final newline: "a\nb\n" gives a and b. Blank lines
  // and comments are kept, so what is not edited is written back in its place.
  for (std::string_view rest = old_text; !rest.empty();) {
    const auto nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  const std::string id = menu_entry_id(set);
  auto value_for = [&](std::string_view old_value) {
    // The own entry goes first, which makes it the preferred one, and its earlier mentions are
    // dropped so that repeated calls do not pile up. With the id "games-Play.desktop", the old
    // value "viewer.desktop;games-Play.desktop;" becomes "games-Play.desktop;viewer.desktop;".
    std::string value = id + ";";
    for (const auto& item : split_list(old_value))
      if (item != id) value += item + ";";
    return value;
  };

  constexpr std::string_view group = "[Default Applications]";
  std::vector<bool> done(set.document_types.size(), false);
  std::optional<std::size_t> group_end;  // index after the group's last line with content
  bool in_group = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim_blanks(lines[i]);
    if (line.starts_with('[')) {
      in_group = line == group;
      // Counting the header itself lets a group without any entries still have a place for new
      // lines, directly below it.
      if (in_group) group_end = i + 1;
      continue;
    }
    if (!in_group) continue;
    // Blank lines do not move the end, so additions land before the gap that separates the next
    // group.
    if (!line.empty()) group_end = i + 1;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_blanks(line.substr(0, eq));
    for (std::size_t t = 0; t < set.document_types.size(); ++t) {
      if (key != set.document_types[t]) continue;
      lines[i] = std::string(key) + "=" + value_for(trim_blanks(line.substr(eq + 1)));
      done[t] = true;
    }
  }

  std::vector<std::string> added;
  for (std::size_t t = 0; t < set.document_types.size(); ++t)
    if (!done[t]) added.push_back(set.document_types[t] + "=" + value_for({}));
  if (!group_end) {
    // A blank line sets the new group off from earlier content; an empty file starts with the
    // group header directly.
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.emplace_back(group);
    group_end = lines.size();
  }
  // Inserting waits until the scan is over, so the index is still valid. With the header at 0, one
  // entry at 1, a blank at 2 and another group at 3, the end is 2 and the new lines go in front of
  // the blank.
  lines.insert(lines.begin() + static_cast<long>(*group_end), added.begin(), added.end());

  std::string text;
  for (const auto& line : lines) text += line + "\n";
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  (void)write_file_replacing(file, text);
}

void add_session_autostart(const std::string& name, const fs::path& target,
                           const std::vector<std::string>& arguments) {
  // Unlike the shortcut's Exec line, this one carries the caller's arguments and no field code,
  // because no document is opened at login.
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + entry_string(name) +
                           "\nExec=" + exec_line(target, arguments) + "\n";
  write_entry(posix::config_home() / "autostart" / (name + ".desktop"), text, 0644);
}

void remove_session_autostart(const std::string& name) {
  std::error_code ec;
  // The file name is derived from the name alone, so it has to be the one given to
  // add_session_autostart.
  fs::remove(posix::config_home() / "autostart" / (name + ".desktop"), ec);
}

}  // namespace corvane
