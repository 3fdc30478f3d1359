#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

// SHA-256 through OpenSSL's EVP interface (which uses the processor's SHA instructions).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const char> data);
  // 64 lower-case hexadecimal digits; the object is spent afterwards.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view data);

// Digest of a whole file read in pieces of `read_size` bytes; nothing when the file cannot
// be opened or a read fails.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& file,
                                           std::size_t read_size = 32768);

// A computed digest against a given one: surrounding white space ignored, letter case too.
bool digest_matches(std::string_view computed_hex, std::string_view expected_hex);

}  // namespace corvane
