#pragma once

#include <memory>
#include <optional>
#include <string_view>

namespace corvane {

// Held for the whole life of the first launcher of an installation.
class SingleInstanceLock {
 public:
  struct State;
  explicit SingleInstanceLock(std::unique_ptr<State> state);
  SingleInstanceLock(SingleInstanceLock&&) noexcept;
  ~SingleInstanceLock();

 private:
  std::unique_ptr<State> state_;
};

// Claims the single-instance object named by app_id. Absent when another launcher of the
// same installation holds it. A failure for any other reason counts as first instance
// (returns a lock that holds nothing).
std::optional<SingleInstanceLock> claim_single_instance(std::string_view app_id);

// The first instance's activation channel: later starts signal it; several quick
// signals may collapse into one wake-up.
class ActivationEvent {
 public:
  struct State;
  explicit ActivationEvent(std::unique_ptr<State> state);
  ActivationEvent(ActivationEvent&&) noexcept;
  ~ActivationEvent();
  // Blocks until signalled (true) or the channel fails (false).
  bool wait();
  // Without blocking: true when signals came since the last wait, which it takes.
  bool take_pending();

 private:
  std::unique_ptr<State> state_;
};

std::optional<ActivationEvent> create_activation_event(std::string_view app_id);

// One attempt to signal the running instance's activation event.
bool signal_activation_event(std::string_view app_id);

}  // namespace corvane
