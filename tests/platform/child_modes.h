#pragma once
// The platform tests re-run their own binary as a child: with CORVANE_PLATFORM_CHILD set,
// main() runs the mode named by the first argument instead of the tests.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace corvane::test {

using ChildMode = std::function<int(const std::vector<std::string>& args)>;

inline std::map<std::string, ChildMode>& child_modes() {
  static std::map<std::string, ChildMode> modes;
  return modes;
}

struct RegisterChildMode {
  RegisterChildMode(const std::string& name, ChildMode mode) {
    child_modes()[name] = std::move(mode);
  }
};

}  // namespace corvane::test
