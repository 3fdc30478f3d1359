// win32 backend: the certificates of the Windows root store. May use Windows headers.
#include <windows.h>
#include <wincrypt.h>

#include "platform/tls_roots.h"

namespace corvane {

std::vector<std::string> system_root_certificates() {
  std::vector<std::string> certificates;
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!roots) return certificates;
  for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(roots, nullptr); cert;
       cert = ::CertEnumCertificatesInStore(roots, cert)) {
    certificates.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded),
                              cert->cbCertEncoded);
  }
  ::CertCloseStore(roots, 0);
  return certificates;
}

}  // namespace corvane
