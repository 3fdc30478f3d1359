#include "app/worker_bodies.h"

#include "launch/client_process.h"
#include "launch/launch_pipeline.h"
#include "support/news_feed.h"
#include "support/server_status.h"
#include "update/helper_runner.h"

namespace corvane {

WorkerBodies default_worker_bodies() {
  WorkerBodies w;
  w.launch_run = run_launch_pipeline;
  w.restart_run = run_restart_and_update;
  w.skip_launch = launch_client;
  w.running_poll = poll_client_running;
  w.update_check = check_updates_in_background;
  w.server_targets = build_server_targets;
  w.server_probe = run_server_probe;
  w.news_fetch = fetch_news;
  w.client_running = is_client_running;
  return w;
}

}  // namespace corvane
