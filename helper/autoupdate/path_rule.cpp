/*
 * Turns a path sent as text into a full path below the root. The text is first judged by its form
 * and cut into components; the path joined from them is then compared with the root once more.
 * Only after both checks is the target itself looked at (Read) or its directory created (Write).
 */
#include "autoupdate/path_rule.h"

#include <string>
#include <vector>

#include "base/text.h"
#include "platform/system.h"

namespace corvane::updates {

namespace fs = std::filesystem;

Result<fs::path> resolve_in_root(const fs::path& root, std::string_view relative_path,
                                 PathUse use) {
  if (trim(path_text(root)).empty()) return fail("Root directory cannot be empty.");
  if (trim(relative_path).empty()) return fail(kOutsideRootMessage);
  std::string path(relative_path);
  // One separator from here on, so that "//server/x" meets the same test as "\\server\x".
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  // A NUL would cut the name short at the system call, naming another file than was checked.
  if (path.starts_with("\\\\") || path.find(':') != std::string::npos ||
      path.find('\0') != std::string::npos) {
    return fail(kOutsideRootMessage);
  }
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == ".." || part == ".") return fail(kOutsideRootMessage);
    // Empty parts vanish: "bin//a.dll" gives "bin" and "a.dll", while a lone "\" leaves no
    // component and is refused below.
    if (!part.empty()) components.push_back(std::move(part));
    start = end + 1;
  }
  if (components.empty()) return fail(kOutsideRootMessage);

  std::error_code ec;
  fs::path root_full = fs::absolute(root, ec).lexically_normal();
  if (ec) return fail(kOutsideRootMessage);
  fs::path full = root_full;
  for (const auto& part : components) full /= path_from_text(part);
  full = full.lexically_normal();
  const char separator = static_cast<char>(fs::path::preferred_separator);
  std::string root_text = ascii_lower(path_text(root_full));
  // Without the closing separator a root "/app" would also match "/application/a.dll".
  if (!root_text.empty() && root_text.back() != separator) root_text += separator;
  std::string full_text = ascii_lower(path_text(full));
  if (!full_text.starts_with(root_text) || full_text.size() <= root_text.size()) {
    return fail(kOutsideRootMessage);
  }

  if (use == PathUse::Read) {
    // A directory is not a file: deleting one would take whatever lies inside with it.
    auto status = fs::status(full, ec);
    // A status that cannot be read counts as missing too.
    if (!fs::exists(status) || fs::is_directory(status)) return fail(missing_file_message(full));
  } else if (use == PathUse::Write) {
    fs::create_directories(full.parent_path(), ec);
  }
  return full;
}

std::string missing_file_message(const fs::path& full) {
  return "Unable to locate file '" + path_text(full) + "'";
}

}  // namespace corvane::updates
