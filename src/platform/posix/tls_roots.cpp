// posix backend: the system's root certificates. OpenSSL reads them from its own default
// paths, so nothing is handed over here.
#include "platform/tls_roots.h"

namespace corvane {

std::vector<std::string> system_root_certificates() { return {}; }

}  // namespace corvane
