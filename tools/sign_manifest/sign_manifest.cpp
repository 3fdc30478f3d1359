// corvane-sign-manifest KEYFILE manifest.json
//   writes manifest.json.sig beside the manifest: the detached Ed25519 signature (64 bytes)
//   over the manifest's exact bytes, made with KEYFILE, a PEM private key as
//   `openssl genpkey -algorithm ed25519` writes it. Sign again after every change.
// corvane-sign-manifest --public-key KEYFILE
//   prints the key's public half as the 64 hexadecimal digits of CORVANE_MANIFEST_PUBLIC_KEY.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/system.h"
#include "update/manifest_signature.h"

namespace {

int usage() {
  std::fputs(
      "usage: corvane-sign-manifest KEYFILE manifest.json\n"
      "       corvane-sign-manifest --public-key KEYFILE\n",
      stderr);
  return 2;
}

int complain(const std::string& message) {
  std::fprintf(stderr, "corvane-sign-manifest: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc != 3) return usage();
  const bool public_key_only = std::string_view(argv[1]) == "--public-key";
  const std::filesystem::path key_file = public_key_only ? argv[2] : argv[1];
  auto key = read_whole_file(key_file);
  if (!key) return complain("cannot read " + path_text(key_file) + ": " + key.error());

  if (public_key_only) {
    auto hex = ed25519_public_key_hex(*key);
    if (!hex) return complain(path_text(key_file) + ": " + hex.error());
    std::printf("%s\n", hex->c_str());
    return 0;
  }

  const std::filesystem::path manifest = argv[2];
  auto bytes = read_whole_file(manifest);
  if (!bytes) return complain("cannot read " + path_text(manifest) + ": " + bytes.error());
  auto signature = ed25519_sign(*key, *bytes);
  if (!signature) return complain(path_text(key_file) + ": " + signature.error());
  std::filesystem::path out = manifest;
  out += ".sig";
  if (auto written = write_file_replacing(out, *signature); !written) {
    return complain("cannot write " + path_text(out) + ": " + written.error());
  }
  return 0;
}
