// posix backend: calendar times in the local zone and in UTC. May use POSIX headers.
#include "platform/time.h"

namespace corvane {

std::tm local_time(std::time_t when) {
  std::tm out{};
  ::localtime_r(&when, &out);
  return out;
}

std::tm utc_time(std::time_t when) {
  std::tm out{};
  ::gmtime_r(&when, &out);
  return out;
}

}  // namespace corvane
