#include "install/uninstall.h"

namespace corvane {

// Registration and file removal come with the installation module; until then an uninstall
// leaves everything in place and reports success.
Result<void> uninstall_installation(const std::filesystem::path& install_dir) {
  (void)install_dir;
  return {};
}

}  // namespace corvane
