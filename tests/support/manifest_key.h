#pragma once
// An Ed25519 key for signing test manifests, made by openssl as a deployment makes its own.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/test_support.h"
#include "update/manifest_signature.h"

namespace corvane::test {

struct TestKey {
  TempDir dir;
  std::filesystem::path pem = dir / "key.pem";
  std::string public_hex;

  TestKey() {
    const auto made =
        run_program({"openssl", "genpkey", "-algorithm", "ed25519", "-out", pem.string()});
    if (made.exit_code != 0) throw std::runtime_error("openssl genpkey: " + made.err);
    public_hex = ed25519_public_key_hex(read_file(pem)).value();
  }
  std::string sign(std::string_view bytes) const {
    return ed25519_sign(read_file(pem), bytes).value();
  }
};

}  // namespace corvane::test
