#pragma once

namespace corvane {

// The result of an update step that did not fail.
struct UpdateOutcome {
  enum class Kind { UpToDate, Updated };
  Kind kind = Kind::UpToDate;
  unsigned count = 0;  // files updated, for Updated

  static UpdateOutcome up_to_date() { return {}; }
  static UpdateOutcome updated(unsigned n) { return {Kind::Updated, n}; }
  bool operator==(const UpdateOutcome&) const = default;
};

}  // namespace corvane
