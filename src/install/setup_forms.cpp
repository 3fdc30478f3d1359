#include "install/setup_forms.h"

#include <array>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "install/client_config.h"
#include "platform/dialogs.h"
#include "platform/system.h"

namespace corvane {

namespace {

constexpr const char* kClipboardNotFound = "Could not find server URL & token in clipboard.";
constexpr const char* kInvalidConfigFile = "Invalid Corvane config file.";
constexpr const char* kMissingKeys = "Please enter both Internet Address and Token.";

// Control characters end a word as blanks do: no address or token holds one, and pasted
// mail may carry them (a NUL from a clipboard, escape sequences).
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_word_separator(char32_t c) {
  return is_unicode_space(c) || is_control(c) || c == U'"' || c == U'<' || c == U'>';
}

bool is_edge_punctuation(char c) { return c == ',' || c == '.' || c == ';'; }

// The words of the text, without their leading and trailing commas, full stops and
// semicolons; empty words are dropped.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  auto finish = [&] {
    // The view points into word, so the trimmed text has to be copied into the list before word is
    // cleared for the next one.
    std::string_view w = word;
    while (!w.empty() && is_edge_punctuation(w.front())) w.remove_prefix(1);
    while (!w.empty() && is_edge_punctuation(w.back())) w.remove_suffix(1);
    if (!w.empty()) words.emplace_back(w);
    word.clear();
  };
  for (char32_t c : utf8_to_utf32(text)) {
    if (is_word_separator(c)) {
      finish();
    } else {
      append_utf8(word, c);
    }
  }
  // The last word usually has no separator after it and would be lost without this call.
  finish();
  return words;
}

bool is_url_word(std::string_view word) {
  for (std::string_view scheme : {"gtcp://", "tcp://", "http://", "https://"})
    if (istarts_with(word, scheme)) return true;
  return false;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The token in its braced form when the word is a GUID, bare or in braces.
std::optional<std::string> token_of_word(std::string_view word) {
  std::string_view core = word;
  while (!core.empty() && core.front() == '{') core.remove_prefix(1);
  while (!core.empty() && core.back() == '}') core.remove_suffix(1);
  // The groups start at positions 0, 9, 14, 19 and 24 and the last one ends at 36: 32 hex digits
  // and four hyphens, with any outer braces already taken off.
  constexpr std::array<std::size_t, 5> group_sizes{8, 4, 4, 4, 12};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < group_sizes.size(); ++i) {
    const std::size_t end = pos + group_sizes[i];
    if (end > core.size()) return std::nullopt;
    for (std::size_t j = pos; j < end; ++j)
      if (!is_hex_digit(core[j])) return std::nullopt;
    const bool last = i + 1 == group_sizes.size();
    if (last ? end != core.size() : core[end] != '-') return std::nullopt;
    pos = end + 1;
  }
  // One pair of braces whatever the word had: "{{id}" or a lone "{id" would not be an
  // installation token the service knows.
  return "{" + std::string(core) + "}";
}

}  // namespace

FoundKeys find_keys_in_text(std::string_view text) {
  FoundKeys found;
  for (const std::string& word : words_of(text)) {
    // Each slot is filled once, so a further link lower down in a mail cannot replace the first
    // address. URL and token may come in either order.
    if (!found.url && is_url_word(word)) found.url = normalize_update_url(word);
    if (!found.token) found.token = token_of_word(word);
    if (found.url && found.token) break;
  }
  return found;
}

void paste_keys_from_email(std::string& address, std::string& token,
                           std::optional<std::string>& error, const ClipboardReader& read) {
  // Calling an empty std::function would throw, so a missing reader is treated like an unreadable
  // clipboard.
  const std::optional<std::string> text = read ? read() : std::nullopt;
  if (!text) return;
  FoundKeys found = find_keys_in_text(*text);
  // Nothing is moved into the fields until both parts are known; otherwise a new address could end
  // up beside the token of another service.
  if (!found.url || !found.token) {
    error = kClipboardNotFound;
    return;
  }
  address = std::move(*found.url);
  token = std::move(*found.token);
  error.reset();
}

void read_keys_from_config_file(std::string& address, std::string& token,
                                std::optional<std::string>& error,
                                const ConfigFileChooser& choose) {
  const std::optional<std::filesystem::path> path = choose ? choose() : std::nullopt;
  // Cancelling also leaves an earlier error message on display, since nothing has been corrected.
  if (!path) return;
  std::optional<ServiceKeys> keys = read_update_keys(*path);
  if (!keys) {
    error = kInvalidConfigFile;
    return;
  }
  address = std::move(keys->url);
  token = std::move(keys->token);
  error.reset();
}

std::optional<std::filesystem::path> choose_config_file() {
  return open_file_dialog("Read Config File", FileFilter{"Corvane Config", "*.config"});
}

// Only blankness is tested here; the form of the address and token is not.
std::optional<std::string> missing_keys_message(std::string_view address, std::string_view token) {
  if (is_blank(address) || is_blank(token)) return std::string(kMissingKeys);
  return std::nullopt;
}

bool demo_keys_offered(const SetupForm& form) {
  return is_blank(form.address) && is_blank(form.token);
}

// Overwrites both fields without looking at them. demo_keys_offered is the test that nothing typed
// would be lost.
void use_demo_keys(SetupForm& form) {
  ServiceKeys demo = demo_service_keys();
  form.address = std::move(demo.url);
  form.token = std::move(demo.token);
  form.error.reset();
}

// One of the names is enough, so a directory left with just its configuration still counts. A path
// that cannot be examined counts as absent, because the error code is dropped.
bool existing_install(const std::filesystem::path& install_dir) {
  for (const char* name : {"Corvane.exe.config", "CorvaneClient.exe", "Corvane.exe"}) {
    std::error_code ec;
    if (std::filesystem::exists(install_dir / name, ec)) return true;
  }
  return false;
}

void close_keys_dialog(KeysDialog& dialog) {
  dialog.open = false;
  dialog.error.reset();
}

// Clearing the error keeps the message of an earlier failed attempt from showing when the dialog
// opens again.
void open_uninstall_dialog(UninstallDialog& dialog) {
  dialog.open = true;
  dialog.error.reset();
}

void close_uninstall_dialog(UninstallDialog& dialog) {
  dialog.open = false;
  dialog.error.reset();
}

std::string keys_dialog_intro(bool is_demo) {
  if (is_demo)
    return "Enter your company or community Address and Token to switch from the Demo "
           "installation to your own service.";
  return "Enter your Internet Address and Installation Token to connect to your Corvane service.";
}

std::string uninstall_question(const std::filesystem::path& install_dir) {
  return "Remove Corvane Desktop from " + path_text(install_dir) +
         ", including Desktop & Start Menu shortcuts and Windows uninstall entries?";
}

}  // namespace corvane
