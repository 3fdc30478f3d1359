#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "app/app_id.h"
#include "app/launcher_app.h"
#include "app/startup.h"
#include "app/worker_bodies.h"
#include "install/client_config.h"
#include "install/uninstall.h"
#include "platform/dialogs.h"
#include "platform/instance.h"
#include "platform/system.h"
#include "platform/window.h"
#include "ui/window.h"

int main(int argc, char** argv) {
  using namespace corvane;

  std::vector<std::string> client_args = program_arguments(argc, argv);
  const std::filesystem::path install_dir =
      choose_install_dir(own_executable_path(), default_install_dir());

  // Uninstalling must work while another launcher of the installation runs, so it comes
  // before the single-instance check. It reports nothing.
  if (has_switch(client_args, "-uninstall")) {
    uninstall_installation(install_dir);
    return 0;
  }

  const std::string app_id = app_user_model_id(install_dir);
  set_process_identity(app_id);
  const bool start_minimized = has_switch(client_args, "-minimized");

  std::optional<SingleInstanceLock> instance = claim_single_instance(app_id);
  if (!instance) {
    if (!start_minimized) signal_running_instance(app_id);
    return 0;
  }

  LauncherStart start;
  start.install_dir = install_dir;
  start.client_args = std::move(client_args);
  start.start_minimized = start_minimized;
  if (auto event = create_activation_event(app_id)) start.activation_event.emplace(std::move(*event));

  WindowOptions options;
  options.title = display_title(install_dir);
  options.app_id = app_id;

  Result<void> ran = run_launcher_window(options, std::move(start), default_worker_bodies());
  // Workers are never joined; ending without static destructors keeps a thread that is still
  // running (one the window started before it failed, too) from meeting torn-down globals.
  const int code = ran ? 0 : 1;
  if (!ran) {
    std::cerr << "Error: " << ran.error() << std::endl;
    show_error_box(options.title, startup_error_text(ran.error()));
  }
  instance.reset();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
