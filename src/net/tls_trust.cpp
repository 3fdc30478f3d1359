/*
 * Sets up certificate checking on a curl handle, with roots either from the file named in the
 * environment or from the system store. The environment is looked at on every call, while the
 * system's roots are converted to PEM once and kept for the life of the process.
 */
#include "net/tls_trust.h"

#include <openssl/evp.h>

#include <string>

#include "platform/system.h"
#include "platform/tls_roots.h"

namespace corvane {
namespace {

// The system's root certificates as one PEM text, read once: curl verifies against it itself.
const std::string& system_roots_pem() {
  static const std::string pem = [] {
    std::string text;
    for (const std::string& der : system_root_certificates()) {
      // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
      // NUL. For 1000 bytes that is 4 * 334 + 1 = 1337; the returned length, 1336, leaves the NUL
      // out.
      std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
      const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                         reinterpret_cast<const unsigned char*>(der.data()),
                                         static_cast<int>(der.size()));
      base64.resize(static_cast<std::size_t>(length));
      text += "-----BEGIN CERTIFICATE-----\n";
      for (std::size_t at = 0; at < base64.size(); at += 64) text += base64.substr(at, 64) + "\n";
      text += "-----END CERTIFICATE-----\n";
    }
    return text;
  }();
  return pem;
}

}  // namespace

void apply_tls_trust(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (auto file = environment_variable("SSL_CERT_FILE"); file && !file->empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, file->c_str());
    // Clears curl's default certificate directory, which would otherwise add its roots to those of
    // the file.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    return;
  }
  const std::string& pem = system_roots_pem();
  // Without system roots curl keeps its own default trust; verification stays on.
  if (pem.empty()) return;
  // NOCOPY makes curl read this memory during the transfer, which works because the string is
  // static and never changes.
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
}

}  // namespace corvane
