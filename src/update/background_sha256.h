#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace corvane {

// SHA-256 of a body that arrives in pieces, kept off the receiving thread once the body is
// large: the first `inline_bytes` are hashed at once (a small file costs no thread), later
// pieces are copied to a hashing thread of its own, so receiving and hashing overlap. At most
// a few pieces wait for the hasher; beyond that, adding waits until one is done.
class BackgroundSha256 {
 public:
  static constexpr std::size_t kDefaultInlineBytes = std::size_t{1} << 20;

  explicit BackgroundSha256(std::size_t inline_bytes = kDefaultInlineBytes);
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  void update(std::span<const char> data);
  // 64 lower-case hexadecimal digits of everything added, once the hasher has caught up; the
  // object is spent afterwards.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane
