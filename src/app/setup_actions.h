#pragma once
// What the setup form, the keys dialog and the uninstall confirmation do to the running
// application. All of it runs on the UI thread, inside the frame that handled the click,
// and blocks it while files are written and a running client is closed.

#include "app/launcher_app.h"
#include "install/setup_forms.h"
#include "state/ui.h"

namespace corvane {

// Which form's fields an operation fills.
enum class KeyForm { Setup, KeysDialog };

// Opens the keys dialog with the installed keys (nothing typed before survives).
void open_keys_dialog(LauncherApp& app);

// "Paste From Email" and "Read Config File" on the fields of `form`. An empty reader reads
// the platform clipboard, an empty chooser shows the open dialog.
void paste_keys_from_email(LauncherApp& app, KeyForm form, const ClipboardReader& read = {});
void read_keys_from_config_file(LauncherApp& app, KeyForm form,
                                const ConfigFileChooser& choose = {});

// "Install & Launch": writes the configuration, registers the installation and starts a
// launch run. A blank field or a failed write leaves the message under the form.
void install_and_launch(LauncherApp& app, const Ui& ui);

// "Update & Connect": closes a running client, writes the new keys, copies them for the
// client and starts a launch run. A failure leaves the message in the dialog, which stays.
void update_and_connect(LauncherApp& app, const Ui& ui);

// The uninstall confirmation's "Uninstall": closes the client (its failure stays in the
// dialog and nothing is removed), uninstalls and shows the setup form again.
void confirm_uninstall(LauncherApp& app, const Ui& ui);

}  // namespace corvane
