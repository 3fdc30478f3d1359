#pragma once

#include <string>
#include <vector>

namespace corvane {

// The root certificates (DER) that a program must hand to its TLS library itself, because
// the library does not check the system's store on its own: the Windows root store. Empty
// where the library reads the system's trust itself (OpenSSL's default paths).
std::vector<std::string> system_root_certificates();

}  // namespace corvane
