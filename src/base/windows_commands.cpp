#include "base/windows_commands.h"

#include <charconv>

namespace corvane {

namespace {
bool blank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

std::vector<std::string> split_windows_command_line(std::string_view s) {
  std::vector<std::string> args;
  if (s.empty()) return args;
  std::size_t i = 0;

  // The program name takes no escapes: a path may end in a backslash.
  std::string program;
  if (s[0] == '"') {
    for (i = 1; i < s.size() && s[i] != '"'; ++i) program.push_back(s[i]);
    if (i < s.size()) ++i;
  } else {
    for (; i < s.size() && !blank(s[i]); ++i) program.push_back(s[i]);
  }
  args.push_back(std::move(program));

  while (i < s.size() && blank(s[i])) ++i;
  if (i >= s.size()) return args;

  std::string current;
  int quotes = 0;  // 1 inside quotes
  std::size_t backslashes = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (blank(c) && quotes == 0) {
      current.append(backslashes, '\\');
      backslashes = 0;
      args.push_back(std::move(current));
      current.clear();
      while (i + 1 < s.size() && blank(s[i + 1])) ++i;
      if (i + 1 >= s.size()) return args;
    } else if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      current.append(backslashes / 2, '\\');
      if (backslashes % 2 == 0) {
        ++quotes;
      } else {
        current.push_back('"');
      }
      backslashes = 0;
      // A run of quotes: every third one is literal, as in the system's own parser.
      while (i + 1 < s.size() && s[i + 1] == '"') {
        ++i;
        if (++quotes == 3) {
          current.push_back('"');
          quotes = 0;
        }
      }
      if (quotes == 2) quotes = 0;
    } else {
      current.append(backslashes, '\\');
      backslashes = 0;
      current.push_back(c);
    }
  }
  current.append(backslashes, '\\');
  args.push_back(std::move(current));
  return args;
}

std::string quote_windows_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote must not escape it.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string join_windows_command_line(std::string_view program,
                                      const std::vector<std::string>& arguments) {
  // The program name is read without escapes, so it is only ever wrapped in quotes.
  std::string line = "\"" + std::string(program) + "\"";
  for (const auto& a : arguments) line += " " + quote_windows_argument(a);
  return line;
}

std::string powershell_quote(std::string_view text) {
  // PowerShell also ends a single-quoted string at the typographic single quotes
  // U+2018-U+201B; doubling each of them keeps a name like "O’Brien" inside the literal.
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'') {
      out += "''";
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      std::string quote_char(text.substr(i, 3));
      out += quote_char + quote_char;
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

std::string exit_status_text(std::uint32_t code) {
  if ((code & 0x80000000u) == 0) return "exit code: " + std::to_string(code);
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, code, 16);
  (void)ec;
  return "exit code: 0x" + std::string(digits, end);
}

std::vector<std::string> taskkill_arguments(std::uint32_t pid, bool forced) {
  std::vector<std::string> args;
  if (forced) args.push_back("/F");
  args.push_back("/PID");
  args.push_back(std::to_string(pid));
  return args;
}

std::string elevated_taskkill_command(std::uint32_t pid) {
  return "Start-Process taskkill -ArgumentList '/F','/PID','" + std::to_string(pid) +
         "' -Verb RunAs -WindowStyle Hidden -Wait";
}

}  // namespace corvane
