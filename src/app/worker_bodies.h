#pragma once

#include "app/launcher_app.h"

namespace corvane {

// The real thread bodies of the launch pipeline, client control, update check, server
// prober and news fetch.
WorkerBodies default_worker_bodies();

}  // namespace corvane
