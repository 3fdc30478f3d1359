#pragma once

#include <functional>

namespace corvane {

// Runs body on a thread of its own that nobody joins, and returns at once. Throws
// std::system_error when no thread can be had, as std::thread does; an exception that escapes
// body ends the process, as with std::thread.
//
// On Windows the thread is the system's own rather than a detached std::thread: there a new
// std::thread can fail to ever begin while a detached one is ending (seen under load, one
// start in a few thousand), which would leave a worker that never runs.
void start_detached_thread(std::function<void()> body);

}  // namespace corvane
