// bundle_bench LOG_DIR TEMP_DIR: bundles the logs of LOG_DIR into TEMP_DIR once, prints the
// archive's path and size.
#include <cstdio>

#include "support/logs/log_bundle.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bundle_bench LOG_DIR TEMP_DIR\n");
    return 2;
  }
  corvane::BundleEnvironment env;
  env.computer_name = "BENCH";
  env.temp_dir = argv[2];
  auto bundle = corvane::bundle_logs(argv[1], "", "", "", false, env);
  if (!bundle) {
    std::fprintf(stderr, "%s\n", bundle.error().c_str());
    return 1;
  }
  std::printf("%s %llu\n", bundle->archive_path.c_str(),
              static_cast<unsigned long long>(bundle->archive_size));
  return 0;
}
