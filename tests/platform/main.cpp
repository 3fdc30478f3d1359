/*
 * Hands the process to a child mode before GoogleTest is set up, or else runs the tests; a mode
 * receives just the arguments after its name.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/child_modes.h"

int main(int argc, char** argv) {
  if (std::getenv("CORVANE_PLATFORM_CHILD") && argc >= 2) {
    auto& modes = corvane::test::child_modes();
    auto it = modes.find(argv[1]);
    if (it == modes.end()) {
      std::fprintf(stderr, "unknown child mode %s\n", argv[1]);
      return 99;
    }
    return it->second(std::vector<std::string>(argv + 2, argv + argc));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
