// posix backend: desktop entries for the shortcuts and the session's autostart, the icon in
// the user's icon theme, the applications folder's MIME cache and the user's default
// applications list. May use POSIX and Linux headers.
#include "platform/shortcuts.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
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

fs::path applications_folder() { return posix::data_home() / "applications"; }

fs::path menu_folder(const ShortcutSet& set) { return applications_folder() / set.group; }

// The id under which the desktop knows the start menu entry: its path below
// "applications" with "/" turned into "-".
std::string menu_entry_id(const ShortcutSet& set) {
  // Must stay in step with the path that menu_folder and create_shortcuts build: the group "games"
  // and the name "Play" give applications/games/Play.desktop, whose id is "games-Play.desktop".
  return set.group + "-" + set.name + ".desktop";
}

// The icon goes by the name of the start menu entry, in the theme every desktop falls back to.
std::string icon_name(const ShortcutSet& set) { return set.group + "-" + set.name; }

fs::path icon_theme_folder() { return posix::data_home() / "icons" / "hicolor"; }

// Writes the set's pictures into the icon theme; true when at least one is there.
bool install_icons(const ShortcutSet& set) {
  bool any = false;
  for (const ShortcutIcon& icon : set.icons) {
    if (icon.side <= 0 || icon.png.empty()) continue;
    const std::string size = std::to_string(icon.side) + "x" + std::to_string(icon.side);
    const fs::path file = icon_theme_folder() / size / "apps" / (icon_name(set) + ".png");
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (write_file_replacing(file, icon.png)) any = true;
  }
  return any;
}

// Removes the icon in every size; the theme's folders stay, other programs' icons live there.
void remove_icons(const ShortcutSet& set) {
  std::error_code ec;
  fs::directory_iterator it(icon_theme_folder(), ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove(it->path() / "apps" / (icon_name(set) + ".png"), ignored);
  }
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The MIME types a desktop entry declares, as the cache lists them: none for a hidden entry,
// and only names of the form "type/subtype".
std::vector<std::string> declared_types(std::string_view text) {
  std::vector<std::string> types;
  bool in_entry = false, hidden = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = trim_blanks(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (!in_entry || eq == std::string_view::npos) continue;
    const std::string_view key = trim_blanks(line.substr(0, eq));
    const std::string_view value = trim_blanks(line.substr(eq + 1));
    if (key == "Hidden") hidden = value == "true";
    if (key != "MimeType") continue;
    types.clear();
    for (std::string_view rest = value; !rest.empty();) {
      const auto semi = rest.find(';');
      const std::string_view type = trim_blanks(rest.substr(0, semi));
      const auto slash = type.find('/');
      if (slash != std::string_view::npos && slash > 0 && slash + 1 < type.size() &&
          type.find_first_of(" \t/", slash + 1) == std::string_view::npos)
        types.emplace_back(type);
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  if (hidden) types.clear();
  return types;
}

// The lines update-desktop-database writes: for each type, the ids of the entries below the
// folder that open it (the path below the folder with "/" turned into "-").
void write_mime_cache(const fs::path& folder) {
  std::map<std::string, std::vector<std::string>> by_type;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->path().extension() != ".desktop" || !it->is_regular_file(ignored)) continue;
    auto text = read_whole_file(it->path());
    if (!text) continue;
    std::string id = it->path().lexically_relative(folder).generic_string();
    std::replace(id.begin(), id.end(), '/', '-');
    for (std::string& type : declared_types(*text)) by_type[std::move(type)].push_back(id);
  }
  std::string cache = "[MIME Cache]\n";
  for (auto& [type, ids] : by_type) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    cache += type + "=";
    for (const auto& id : ids) cache += id + ";";
    cache += "\n";
  }
  (void)write_file_replacing(folder / "mimeinfo.cache", cache);
}

// GIO and xdg-mime learn which entries open a type from the folder's cache, not from the
// entries themselves: update-desktop-database makes it where it is installed, otherwise it
// is written here the same way.
void update_mime_cache() {
  const fs::path folder = applications_folder();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  ChildOptions options;
  options.program = "update-desktop-database";
  options.arguments = {"-q", utf8_lossy(folder.native())};
  options.empty_stdin = true;
  options.discard_output = true;
  if (auto code = run_and_wait(options); code && *code == 0) return;
  write_mime_cache(folder);
}

// Best effort: no failure is reported to the caller. The mode is set after the file is in place,
// and only when the write succeeded.
void write_entry(const fs::path& file, const std::string& text, mode_t mode) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (write_file_replacing(file, text)) ::chmod(file.c_str(), mode);
}

std::string shortcut_entry(const ShortcutSet& set, bool with_icon) {
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + entry_string(set.name) + "\n";
  text += "Exec=" + exec_line(set.target, {}) + " %f\n";
  text += "Path=" + entry_string(utf8_lossy(set.working_dir.native())) + "\n";
  if (with_icon) text += "Icon=" + entry_string(icon_name(set)) + "\n";
  text += "StartupWMClass=" + entry_string(set.app_id) + "\n";
  if (!set.document_types.empty()) {
    text += "MimeType=";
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

}  // namespace

void create_shortcuts(const ShortcutSet& set) {
  const std::string text = shortcut_entry(set, install_icons(set));
  // File managers start a desktop entry on the desktop only when it is executable.
  write_entry(desktop_folder() / (set.name + ".desktop"), text, 0755);
  write_entry(menu_folder(set) / (set.name + ".desktop"), text, 0644);
  update_mime_cache();
}

void remove_shortcuts(const ShortcutSet& set) {
  std::error_code ec;
  fs::remove(desktop_folder() / (set.name + ".desktop"), ec);
  fs::remove_all(menu_folder(set), ec);
  remove_icons(set);
  update_mime_cache();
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

void add_session_autostart(const ShortcutSet& set, const std::string& name,
                           const std::vector<std::string>& arguments) {
  std::string text = "[Desktop Entry]\nType=Application\nName=" + entry_string(name) +
                     "\nExec=" + exec_line(set.target, arguments) + "\n";
  if (!set.icons.empty()) text += "Icon=" + entry_string(icon_name(set)) + "\n";
  write_entry(posix::config_home() / "autostart" / (name + ".desktop"), text, 0644);
}

void remove_session_autostart(const std::string& name) {
  std::error_code ec;
  // The file name is derived from the name alone, so it has to be the one given to
  // add_session_autostart.
  fs::remove(posix::config_home() / "autostart" / (name + ".desktop"), ec);
}

}  // namespace corvane
