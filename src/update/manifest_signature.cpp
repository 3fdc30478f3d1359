/*
 * Checks and makes raw Ed25519 signatures through OpenSSL's EVP interface, and derives a public
 * key in hex from a private one. Verification starts from hex text and answers with a bool, so
 * malformed input and a wrong signature look alike to the caller; the other two operations start
 * from PEM text and return a reason on failure. OpenSSL objects sit in unique_ptr, so early
 * returns release them.
 */
#include "update/manifest_signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>

#include "base/text.h"

namespace corvane {
namespace {

constexpr std::size_t kPublicKeySize = 32;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// Returns -1 for a non-digit, because 0 is a valid value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "1f" becomes the byte 1 * 16 + 15 = 31. An odd length gives none, but empty text gives an empty
// string, which the caller's size check refuses.
std::optional<std::string> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_value(hex[i]), low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

Result<Key> read_private_key(std::string_view pem) {
  // Declared before the BIO and so destroyed after it: the BIO reads from this buffer without
  // copying it.
  const std::string copy(pem);  // BIO_new_mem_buf takes an int length and a stable buffer
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(copy.data(), static_cast<int>(copy.size())), &BIO_free);
  if (!bio) return fail("out of memory");
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail("the key file holds no private key in PEM form");
  // PEM can hold other kinds of key, such as RSA, which would parse just as well.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return fail("the key is not an Ed25519 key");
  return key;
}

}  // namespace

bool ed25519_signature_valid(std::string_view public_key_hex, std::string_view message,
                             std::string_view signature) {
  const std::optional<std::string> raw = decode_hex(trim(public_key_hex));
  if (!raw || raw->size() != kPublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(*raw), raw->size()));
  Context ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // Ed25519 hashes the message itself: no digest is named, and the whole message goes in one
  // call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative number for other
  // errors; taken as a bool, a negative result would pass as valid.
  return EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(message),
                          message.size()) == 1;
}

Result<std::string> ed25519_sign(std::string_view private_key_pem, std::string_view message) {
  auto key = read_private_key(private_key_pem);
  if (!key) return fail(key.error());
  Context ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return fail("the key cannot sign");
  }
  std::string signature(kEd25519SignatureSize, '\0');
  // Goes in as the room in the buffer and comes back as the number of bytes written, hence the
  // check after the call.
  std::size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     bytes_of(message), message.size()) != 1 ||
      length != kEd25519SignatureSize) {
    return fail("signing failed");
  }
  return signature;
}

Result<std::string> ed25519_public_key_hex(std::string_view private_key_pem) {
  auto key = read_private_key(private_key_pem);
  if (!key) return fail(key.error());
  std::string raw(kPublicKeySize, '\0');
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(raw.data()),
                                  &length) != 1 ||
      length != kPublicKeySize) {
    return fail("the public key cannot be read");
  }
  return hex_lower(raw);
}

}  // namespace corvane
