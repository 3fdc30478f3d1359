// win32 backend: calendar times in the local zone and in UTC. May use the C runtime of Windows.
#include "platform/time.h"

namespace corvane {

std::tm local_time(std::time_t when) {
  std::tm out{};
  ::localtime_s(&out, &when);
  return out;
}

std::tm utc_time(std::time_t when) {
  std::tm out{};
  ::gmtime_s(&out, &when);
  return out;
}

}  // namespace corvane
