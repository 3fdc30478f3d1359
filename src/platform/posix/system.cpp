// posix backend: environment, names, error texts, files. May use POSIX and Linux headers.
#include "platform/system.h"

#include <cstring>

namespace corvane {

std::string system_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

}  // namespace corvane
