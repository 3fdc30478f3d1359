#include "app/setup_actions.h"

#include <utility>

#include "app/app_id.h"
#include "app/window_icon.h"
#include "install/client_config.h"
#include "install/registration.h"
#include "install/uninstall.h"
#include "launch/client_process.h"
#include "platform/clipboard.h"

namespace corvane {

namespace {

// The title is derived from the installation directory and sent again after each action that
// changes what is installed there.
void send_title(const LauncherApp& app, const Ui& ui) {
  ui.command({WindowCommand::Kind::Title, display_title(app.install_dir), false});
}

}  // namespace

// Refills both fields from the configuration on disk, so keys typed earlier but not saved are
// replaced.
void open_keys_dialog(LauncherApp& app) {
  app.keys_dialog.open = true;
  app.keys_dialog.error.reset();
  ServiceKeys keys = scan_update_keys(app.install_dir / "Corvane.exe.config");
  app.keys_dialog.address = std::move(keys.url);
  app.keys_dialog.token = std::move(keys.token);
}

void paste_keys_from_email(LauncherApp& app, KeyForm form, const ClipboardReader& read) {
  // An unset reader falls back to the system clipboard. The call below goes to the overload that
  // works on single fields, given those of the chosen form.
  const ClipboardReader reader = read ? read : ClipboardReader(read_clipboard_text);
  if (form == KeyForm::Setup)
    paste_keys_from_email(app.setup.address, app.setup.token, app.setup.error, reader);
  else
    paste_keys_from_email(app.keys_dialog.address, app.keys_dialog.token, app.keys_dialog.error,
                          reader);
}

void read_keys_from_config_file(LauncherApp& app, KeyForm form, const ConfigFileChooser& choose) {
  const ConfigFileChooser chooser = choose ? choose : ConfigFileChooser(choose_config_file);
  if (form == KeyForm::Setup)
    read_keys_from_config_file(app.setup.address, app.setup.token, app.setup.error, chooser);
  else
    read_keys_from_config_file(app.keys_dialog.address, app.keys_dialog.token,
                               app.keys_dialog.error, chooser);
}

void install_and_launch(LauncherApp& app, const Ui& ui) {
  SetupForm& form = app.setup;
  if (auto missing = missing_keys_message(form.address, form.token)) {
    form.error = std::move(missing);
    return;
  }
  form.error.reset();
  if (auto written = write_client_config(app.install_dir, form.address, form.token); !written) {
    form.error = written.error();
    return;
  }
  app.is_demo = is_demo_install(app.install_dir);
  send_title(app, ui);
  register_installation(app.install_dir, form.start_with_windows,
                        app_user_model_id(app.install_dir), desktop_icons());
  // The form stays until the run's first status write changes the phase.
  start_launch_run(app.workers, app.status, app.install_dir, app.client_args, ui);
}

void update_and_connect(LauncherApp& app, const Ui& ui) {
  KeysDialog& dialog = app.keys_dialog;
  if (auto missing = missing_keys_message(dialog.address, dialog.token)) {
    dialog.error = std::move(missing);
    return;
  }
  // The client is closed before its configuration is replaced. If it cannot be closed, the file
  // stays as it was and the dialog keeps its input.
  if (auto closed = close_running_client(app.install_dir); !closed) {
    dialog.error = closed.error();
    return;
  }
  if (auto written = write_client_config(app.install_dir, dialog.address, dialog.token); !written) {
    dialog.error = written.error();
    return;
  }
  sync_client_config(app.install_dir);
  app.is_demo = is_demo_install(app.install_dir);
  send_title(app, ui);
  // Reached only after the last step that can report an error, so a failed attempt leaves the
  // dialog open for another try.
  dialog.open = false;
  dialog.error.reset();
  start_launch_run(app.workers, app.status, app.install_dir, app.client_args, ui);
}

// Nothing is removed unless the client could be closed first.
void confirm_uninstall(LauncherApp& app, const Ui& ui) {
  if (auto closed = close_running_client(app.install_dir); !closed) {
    app.uninstall_dialog.error = closed.error();
    return;
  }
  uninstall_installation(app.install_dir);
  send_title(app, ui);
  close_uninstall_dialog(app.uninstall_dialog);
  app.is_demo = false;
  app.setup.address.clear();
  app.setup.token.clear();
  app.setup.error.reset();
  {
    // No worker follows an uninstall, so the phase is set here. Progress and update count are
    // reset as well, or values of an earlier run would linger in the record.
    StatusLock lock(*app.status);
    if (!lock.poisoned()) {
      lock->phase = LaunchPhase::NeedsSetup;
      lock->title = "First-Time Setup";
      lock->detail = "Corvane Desktop has been uninstalled.";
      lock->progress.reset();
      lock->updates_available = 0;
    }
  }
  // Requested after the lock is released; the next frame picks up the setup phase.
  ui.repaint();
}

}  // namespace corvane
