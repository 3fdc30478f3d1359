#include "app/worker_bodies.h"

#include <utility>

#include "app/tray.h"
#include "launch/client_process.h"
#include "launch/launch_pipeline.h"
#include "support/news/news_feed.h"
#include "support/servers/server_status.h"
#include "update/helper_runner.h"

namespace corvane {

WorkerBodies default_worker_bodies() {
  WorkerBodies w;
  // The arguments arrive by value and are moved on, so the run borrows nothing from the caller,
  // whose own variables may be gone before it ends.
  w.launch_run = [](StatusHandle status, std::filesystem::path install_dir,
                    std::vector<std::string> client_args, Ui ui) {
    run_launch_pipeline(std::move(status), std::move(install_dir), std::move(client_args),
                        std::move(ui));
  };
  w.restart_run = [](StatusHandle status, std::filesystem::path install_dir,
                     std::vector<std::string> client_args, Ui ui) {
    run_restart_and_update(std::move(status), std::move(install_dir), std::move(client_args),
                           std::move(ui));
  };
  w.skip_launch = launch_client;
  w.running_poll = poll_client_running;
  w.update_check = check_updates_in_background;
  w.server_targets = build_server_targets;
  w.server_probe = run_server_probe;
  w.news_fetch = fetch_news;
  w.client_running = is_client_running;
  w.tray = default_tray_services();
  return w;
}

}  // namespace corvane
