// Usage: corvane-demo-setup INSTALL_DIR ADDRESS TOKEN
#include <cstdio>
#include <filesystem>

#include "install/client_config.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s INSTALL_DIR ADDRESS TOKEN\n", argv[0]);
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::error_code ignored;
  // An error here is dropped; the result of write_client_config alone decides between exit codes 0
  // and 1, while a wrong argument count gives 2.
  std::filesystem::create_directories(dir, ignored);
  auto written = corvane::write_client_config(dir, argv[2], argv[3]);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
