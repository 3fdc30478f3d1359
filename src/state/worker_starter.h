#pragma once

#include <functional>

#include "base/result.h"

namespace corvane {

// Runs a worker's body on a thread of its own and returns at once; throws std::system_error
// when no thread can be started, as std::thread does. Empty: start_detached_thread. Tests
// pass their own to run bodies where and when they like, or to fail the start.
using WorkerStarter = std::function<void(std::function<void()>)>;

// Starts the body with the starter. When no thread can be had the body never runs, and the
// error says so in a message fit to show ("Failed to start a worker thread: ...").
Result<void> start_worker(const WorkerStarter& starter, std::function<void()> body);

}  // namespace corvane
