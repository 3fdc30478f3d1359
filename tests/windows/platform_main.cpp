// The Windows platform tests re-run their own program as a child: with CORVANE_PLATFORM_CHILD
// set, the mode named by the first argument runs instead of the tests. The arguments come from
// the Unicode command line, as the launcher reads its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/child_modes.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  if (std::getenv("CORVANE_PLATFORM_CHILD") && argc >= 2) {
    auto args = corvane::program_arguments(argc, argv);
    auto& modes = corvane::test::child_modes();
    auto it = modes.find(args.at(0));
    if (it == modes.end()) {
      std::fprintf(stderr, "unknown child mode %s\n", args.at(0).c_str());
      return 99;
    }
    return it->second(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  // The children the tests start run a mode.
  ::_putenv_s("CORVANE_PLATFORM_CHILD", "1");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
