/*
 * Computes SHA-256 digests as hex text through OpenSSL, for data in memory, for a file read in
 * blocks, or piece by piece with a Sha256 object. Pieces go to update() in order, then
 * hex_digest() is called once, as it finalises the context.
 */
#include "update/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "platform/files.h"
#include "base/text.h"

namespace corvane {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    // Freed by hand because the destructor does not run when a constructor throws; a null context
    // is accepted.
    EVP_MD_CTX_free(state_->ctx);
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(std::span<const char> data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &length);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string sha256_hex(std::string_view data) {
  Sha256 sha;
  sha.update(data);
  return sha.hex_digest();
}

std::optional<std::string> sha256_file_hex(const std::filesystem::path& file,
                                           std::size_t read_size) {
  std::FILE* f = open_file(file, "rb");
  if (!f) return std::nullopt;
  // Reads go straight into our buffer; stdio's own buffer would only add a copy.
  std::setvbuf(f, nullptr, _IONBF, 0);
  // A size of 0 is raised to 1: fread of no bytes returns 0, which would pass for the end of the
  // file.
  std::vector<char> buffer(read_size == 0 ? 1 : read_size);
  Sha256 sha;
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) sha.update({buffer.data(), n});
  // fread returns 0 at the end and on error alike; ferror tells them apart and must be asked
  // before fclose.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return sha.hex_digest();
}

bool digest_matches(std::string_view computed_hex, std::string_view expected_hex) {
  return iequals(trim(computed_hex), trim(expected_hex));
}

}  // namespace corvane
