#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::updates {

// Session ids that carry their own proof: an id names its expiry, a tag of the token that
// opened it and a tag of the client id, and ends with an HMAC-SHA256 over all of that under a
// key the service instances share. Any instance holding the key accepts a session another one
// opened, without asking it: a helper whose connection moves to another instance of a fleet
// keeps its session.
class SessionKey {
 public:
  // The key is the file's content without the white space at both ends; it must be at least
  // 32 bytes (for example `openssl rand -hex 32`).
  static Result<SessionKey> read(const std::filesystem::path& file);
  static Result<SessionKey> from_text(std::string_view key);

  // A new id (with a random part of its own) that expires at the given Unix time.
  std::string issue(std::string_view token, const std::optional<std::string>& client_id,
                    std::int64_t expires_unix) const;

  struct Session {
    std::int64_t expires_unix = 0;
    std::string token_tag;
  };
  // What the id says, when this key signed it; whether it has expired is the caller's to judge.
  std::optional<Session> check(std::string_view id) const;
  // The tag an id carries for a token: keyed, so an id tells nothing about the token itself.
  std::string token_tag(std::string_view token) const;

 private:
  explicit SessionKey(std::string key) : key_(std::move(key)) {}
  std::string mac(std::string_view what, std::string_view data, std::size_t bytes) const;
  std::string key_;
};

}  // namespace corvane::updates
