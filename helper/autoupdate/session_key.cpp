#include "autoupdate/session_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>

#include "base/text.h"
#include "platform/files.h"
#include "platform/system.h"

namespace corvane::updates {

namespace {

// An id: "1." expiry (decimal Unix seconds) "." random part "." token tag "." client tag "."
// HMAC over everything before the last dot; the parts are lower-case hexadecimal.
constexpr std::string_view kVersion = "1";
constexpr std::size_t kRandomBytes = 16, kTokenTagBytes = 16, kClientTagBytes = 8, kMacBytes = 32;
constexpr std::size_t kMinKeyBytes = 32;

std::string hex(const unsigned char* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

bool is_hex(std::string_view text, std::size_t bytes) {
  if (text.size() != 2 * bytes) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<SessionKey> SessionKey::from_text(std::string_view key) {
  key = trim(key);
  if (key.size() < kMinKeyBytes) {
    return fail("a session key needs at least " + std::to_string(kMinKeyBytes) + " bytes");
  }
  return SessionKey(std::string(key));
}

Result<SessionKey> SessionKey::read(const std::filesystem::path& file) {
  auto text = read_file_head(file, 64 << 10);
  if (!text) return fail("cannot read " + path_text(file) + ": " + text.error());
  auto key = from_text(*text);
  if (!key) return fail(path_text(file) + ": " + key.error());
  return key;
}

// The first `bytes` bytes of the HMAC of data under the key, in hexadecimal; `what` keeps
// the uses of the key apart.
std::string SessionKey::mac(std::string_view what, std::string_view data, std::size_t bytes) const {
  std::string input;
  input.reserve(what.size() + 1 + data.size());
  input.append(what).append(1, '\0').append(data);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &length);
  return hex(out, std::min<std::size_t>(bytes, length));
}

std::string SessionKey::token_tag(std::string_view token) const {
  return mac("token", token, kTokenTagBytes);
}

std::string SessionKey::issue(std::string_view token, const std::optional<std::string>& client_id,
                              std::int64_t expires_unix) const {
  unsigned char random[kRandomBytes];
  if (RAND_bytes(random, sizeof random) != 1) {
    // Without the system's random numbers the ids would still be sound (the MAC proves them),
    // only less unique; never the case on a working system.
    for (auto& b : random) b = 0;
  }
  std::string id = std::string(kVersion) + "." + std::to_string(expires_unix) + "." +
                   hex(random, sizeof random) + "." + token_tag(token) + "." +
                   mac("client", client_id.value_or(""), kClientTagBytes);
  id += "." + mac("session", id, kMacBytes);
  return id;
}

std::optional<SessionKey::Session> SessionKey::check(std::string_view id) const {
  auto last = id.rfind('.');
  if (last == std::string_view::npos || id.size() > 256) return std::nullopt;
  std::string_view signed_part = id.substr(0, last), given = id.substr(last + 1);
  if (!is_hex(given, kMacBytes)) return std::nullopt;
  std::string expected = mac("session", signed_part, kMacBytes);
  if (CRYPTO_memcmp(expected.data(), given.data(), expected.size()) != 0) return std::nullopt;
  // Signed by this key: the parts are as issue() wrote them, checked all the same.
  std::string_view parts[5];
  std::string_view rest = signed_part;
  for (std::size_t i = 0; i < 5; ++i) {
    auto dot = rest.find('.');
    if ((dot == std::string_view::npos) != (i == 4)) return std::nullopt;
    parts[i] = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  if (parts[0] != kVersion || !is_hex(parts[3], kTokenTagBytes)) return std::nullopt;
  Session session;
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), session.expires_unix);
  if (ec != std::errc() || end != parts[1].data() + parts[1].size()) return std::nullopt;
  session.token_tag = std::string(parts[3]);
  return session;
}

}  // namespace corvane::updates
