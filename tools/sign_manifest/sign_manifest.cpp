// corvane-sign-manifest [--expires-in DAYS] KEYFILE manifest.json
//   writes manifest.json.sig beside the manifest: the detached Ed25519 signature (64 bytes)
//   over the manifest's exact bytes, made with KEYFILE, a PEM private key as
//   `openssl genpkey -algorithm ed25519` writes it. Sign again after every change.
//   --expires-in first sets the manifest's "expires" to DAYS days from now (the manifest is
//   written anew, indented by two spaces), so that a copy replayed later is refused.
//   A manifest the launcher would refuse whatever its signature is not signed.
// corvane-sign-manifest --public-key KEYFILE
//   prints the key's public half as the 64 hexadecimal digits of CORVANE_MANIFEST_PUBLIC_KEY.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/system.h"
#include "update/manifest_signature.h"
#include "update/manifest_trust.h"
#include "update/update_manifest.h"

namespace {

// Long enough for any release cycle; an expiry further out protects nothing.
constexpr int kMaxDays = 3650;

int usage() {
  std::fputs(
      "usage: corvane-sign-manifest [--expires-in DAYS] KEYFILE manifest.json\n"
      "       corvane-sign-manifest --public-key KEYFILE\n",
      stderr);
  return 2;
}

int complain(const std::string& message) {
  std::fprintf(stderr, "corvane-sign-manifest: %s\n", message.c_str());
  return 1;
}

// What in the manifest the launcher would turn down before it looked at the signature.
std::string refusal(std::string_view bytes) {
  using namespace corvane;
  auto manifest = parse_update_manifest(bytes);
  if (!manifest) return manifest.error();
  if (!compare_versions(manifest->version, manifest->version)) {
    return "the version \"" + manifest->version + "\" is not a dotted number such as 2.0.1";
  }
  if (manifest->expires && !parse_utc_time(*manifest->expires)) {
    return "the expiry \"" + *manifest->expires + "\" is not a time such as 2027-01-31T00:00:00Z";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::optional<int> expires_in;
  if (args.size() == 4 && args[0] == "--expires-in") {
    int days = 0;
    const std::string_view text = args[1];
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), days);
    if (error != std::errc() || end != text.data() + text.size() || days < 1 || days > kMaxDays) {
      return complain("--expires-in takes a whole number of days from 1 to " +
                      std::to_string(kMaxDays) + ", not \"" + std::string(text) + "\"");
    }
    expires_in = days;
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 2) return usage();
  const bool public_key_only = args[0] == "--public-key";
  if (public_key_only && expires_in) return usage();
  const std::filesystem::path key_file = public_key_only ? args[1] : args[0];
  auto key = read_whole_file(key_file);
  if (!key) return complain("cannot read " + path_text(key_file) + ": " + key.error());

  if (public_key_only) {
    auto hex = ed25519_public_key_hex(*key);
    if (!hex) return complain(path_text(key_file) + ": " + hex.error());
    std::printf("%s\n", hex->c_str());
    return 0;
  }

  const std::filesystem::path manifest = args[1];
  auto bytes = read_whole_file(manifest);
  if (!bytes) return complain("cannot read " + path_text(manifest) + ": " + bytes.error());
  if (std::string why = refusal(*bytes); !why.empty()) {
    return complain(path_text(manifest) + " would be refused: " + why);
  }
  if (expires_in) {
    using namespace std::chrono;
    const auto until = floor<seconds>(system_clock::now()) + days(*expires_in);
    auto rewritten = with_manifest_expiry(*bytes, format_utc_time(until));
    if (!rewritten) return complain(path_text(manifest) + ": " + rewritten.error());
    bytes = std::move(*rewritten);
  }
  // Signed before the manifest is written: a key that cannot sign leaves the file as it was.
  auto signature = ed25519_sign(*key, *bytes);
  if (!signature) return complain(path_text(key_file) + ": " + signature.error());
  if (expires_in) {
    if (auto written = write_file_replacing(manifest, *bytes); !written) {
      return complain("cannot write " + path_text(manifest) + ": " + written.error());
    }
  }
  std::filesystem::path out = manifest;
  out += ".sig";
  if (auto written = write_file_replacing(out, *signature); !written) {
    return complain("cannot write " + path_text(out) + ": " + written.error());
  }
  return 0;
}
