#include "platform/threads.h"

#include <windows.h>

#include <process.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

namespace corvane {

namespace {

unsigned __stdcall run_body(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return 0;
}

}  // namespace

void start_detached_thread(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  // _beginthreadex rather than CreateThread: the C runtime's per-thread state is set up and
  // freed with the thread.
  const uintptr_t thread = ::_beginthreadex(nullptr, 0, run_body, owned.get(), 0, nullptr);
  if (thread == 0) throw std::system_error(errno, std::generic_category(), "_beginthreadex");
  owned.release();
  ::CloseHandle(reinterpret_cast<HANDLE>(thread));
}

}  // namespace corvane
