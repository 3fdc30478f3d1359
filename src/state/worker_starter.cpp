#include "state/worker_starter.h"

#include <exception>
#include <system_error>
#include <utility>

#include "platform/system.h"
#include "platform/threads.h"

namespace corvane {

Result<void> start_worker(const WorkerStarter& starter, std::function<void()> body) {
  constexpr const char* kFailed = "Failed to start a worker thread: ";
  try {
    if (starter) {
      starter(std::move(body));
    } else {
      start_detached_thread(std::move(body));
    }
    return {};
  } catch (const std::system_error& e) {
    return fail(kFailed + error_code_text(e.code()));
  } catch (const std::exception& e) {
    return fail(kFailed + std::string(e.what()));
  }
}

}  // namespace corvane
