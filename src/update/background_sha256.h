#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace corvane {

// SHA-256 of a body that arrives in pieces, kept off the receiving thread once the body is
// large: the first `inline_bytes` are hashed at once (a small file costs no thread), later
// pieces are copied to a hashing thread of its own, so receiving and hashing overlap. Pieces
// the receiver has already written to a file that the hasher can read back are not copied:
// the hasher reads them from there. At most a few pieces wait for the hasher; beyond that,
// adding waits until one is done.
class BackgroundSha256 {
 public:
  static constexpr std::size_t kDefaultInlineBytes = std::size_t{1} << 20;

  explicit BackgroundSha256(std::size_t inline_bytes = kDefaultInlineBytes);
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  // Reads back bytes written to the file at an offset (the number read, 0 at its end).
  using Reader = std::function<Result<std::size_t>(std::span<char> out, std::uint64_t offset)>;
  // Set once, before the first piece that names where it was written.
  void read_back_with(Reader read);

  // The next piece of the body; `written_at`: it is also in the reader's file at that offset.
  void update(std::span<const char> data, std::optional<std::uint64_t> written_at = std::nullopt);
  // 64 lower-case hexadecimal digits of everything added, once the hasher has caught up; the
  // object is spent afterwards.
  std::string hex_digest();
  // After hex_digest: a piece could not be read back, so the digest is not the body's.
  bool read_failed() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane
