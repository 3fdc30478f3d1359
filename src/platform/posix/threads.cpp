/*
 * Runs a function on its own thread, which is never joined.
 */
#include "platform/threads.h"

#include <thread>
#include <utility>

namespace corvane {

void start_detached_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace corvane
