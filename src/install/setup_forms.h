#pragma once
// The First-Time Setup form, the "Update Installation Keys" dialog and the uninstall
// confirmation: their state and the operations that do not need the running application.
// The window draws the fields and calls these; the actions that write the configuration,
// close the client and start a launch run are in app/setup_actions.h.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The setup form, the main window's content while no configuration exists.
struct SetupForm {
  std::string address;               // "Address:" field
  std::string token;                 // "Token:   " field
  bool start_with_windows = false;   // "Start with Windows (minimized to tray)"
  std::optional<std::string> error;  // red line under the form
};

// The keys dialog of an existing installation.
struct KeysDialog {
  bool open = false;
  std::string address;
  std::string token;
  std::optional<std::string> error;  // red line in the dialog
};

// The uninstall confirmation.
struct UninstallDialog {
  bool open = false;
  std::optional<std::string> error;  // red line in the dialog
};

// What an invitation e-mail yields: the first URL-like word (normalised) and the first
// token-shaped word (braced), each absent when the text has none.
struct FoundKeys {
  std::optional<std::string> url;
  std::optional<std::string> token;
  bool operator==(const FoundKeys&) const = default;
};
FoundKeys find_keys_in_text(std::string_view text);

// The clipboard as text; absent when it cannot be read.
using ClipboardReader = std::function<std::optional<std::string>()>;
// The configuration file the user picks; absent when cancelled.
using ConfigFileChooser = std::function<std::optional<std::filesystem::path>()>;

// "Paste From Email" on the three fields of either form. An unreadable clipboard changes
// nothing; a text without both a URL and a token only sets the error.
void paste_keys_from_email(std::string& address, std::string& token,
                           std::optional<std::string>& error, const ClipboardReader& read);

// "Read Config File" on the three fields of either form. The URL is taken as the file has
// it; writing the configuration normalises it.
void read_keys_from_config_file(std::string& address, std::string& token,
                                std::optional<std::string>& error, const ConfigFileChooser& choose);
// The platform's open dialog with the one filter "Corvane Config" for "*.config".
std::optional<std::filesystem::path> choose_config_file();

// The message of a confirm with a blank address or token, or none when both are given.
std::optional<std::string> missing_keys_message(std::string_view address, std::string_view token);

// "Use Demo Keys" is offered while both setup fields are blank.
bool demo_keys_offered(const SetupForm& form);
void use_demo_keys(SetupForm& form);

// True when the directory holds "Corvane.exe.config", "CorvaneClient.exe" or "Corvane.exe":
// the setup form then offers "Uninstall".
bool existing_install(const std::filesystem::path& install_dir);

// "Cancel" or closing a dialog's window; the keys dialog keeps its field contents.
void close_keys_dialog(KeysDialog& dialog);
void open_uninstall_dialog(UninstallDialog& dialog);
void close_uninstall_dialog(UninstallDialog& dialog);

// The keys dialog's explanatory line, which depends on whether the demo service is in use.
std::string keys_dialog_intro(bool is_demo);
// The uninstall confirmation's question.
std::string uninstall_question(const std::filesystem::path& install_dir);

}  // namespace corvane
