// win32 backend: the single-instance mutex and the auto-reset activation event, both named in
// the session's Local\ namespace. May use Windows headers.
#include "platform/instance.h"

#include "platform/win32/win32_util.h"

#include <string>

namespace corvane {

namespace {

std::wstring object_name(std::string_view app_id, const char* suffix) {
  return L"Local\\" + win32::widen(app_id) + win32::widen(suffix);
}

}  // namespace

struct SingleInstanceLock::State {
  win32::Handle mutex;
};

SingleInstanceLock::SingleInstanceLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
SingleInstanceLock::SingleInstanceLock(SingleInstanceLock&&) noexcept = default;
SingleInstanceLock::~SingleInstanceLock() = default;

std::optional<SingleInstanceLock> claim_single_instance(std::string_view app_id) {
  auto state = std::make_unique<SingleInstanceLock::State>();
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, object_name(app_id, ".SingleInstance").c_str());
  DWORD error = ::GetLastError();
  state->mutex.reset(mutex);
  // The object existed already: another launcher of this installation holds it open.
  if (mutex && error == ERROR_ALREADY_EXISTS) return std::nullopt;
  return SingleInstanceLock(std::move(state));
}

struct ActivationEvent::State {
  win32::Handle event;
};

ActivationEvent::ActivationEvent(std::unique_ptr<State> state) : state_(std::move(state)) {}
ActivationEvent::ActivationEvent(ActivationEvent&&) noexcept = default;
ActivationEvent::~ActivationEvent() = default;

bool ActivationEvent::wait() {
  return ::WaitForSingleObject(state_->event.get(), INFINITE) == WAIT_OBJECT_0;
}

bool ActivationEvent::take_pending() {
  return ::WaitForSingleObject(state_->event.get(), 0) == WAIT_OBJECT_0;
}

std::optional<ActivationEvent> create_activation_event(std::string_view app_id) {
  // Auto-reset: one wait takes one signal, and signals while nobody waits collapse into one.
  HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, object_name(app_id, ".Activate").c_str());
  if (!event) return std::nullopt;
  auto state = std::make_unique<ActivationEvent::State>();
  state->event.reset(event);
  return ActivationEvent(std::move(state));
}

bool signal_activation_event(std::string_view app_id) {
  win32::Handle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, object_name(app_id, ".Activate").c_str()));
  return event && ::SetEvent(event.get());
}

}  // namespace corvane
