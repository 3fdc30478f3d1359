#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane {

// A detached Ed25519 signature is these raw bytes, nothing around them.
inline constexpr std::size_t kEd25519SignatureSize = 64;

// True when `signature` is a valid Ed25519 signature of exactly `message` under the public
// key given as 64 hexadecimal digits. A malformed key or signature is simply not valid.
bool ed25519_signature_valid(std::string_view public_key_hex, std::string_view message,
                             std::string_view signature);

// Signs `message` with a PEM private key as `openssl genpkey -algorithm ed25519` writes it.
Result<std::string> ed25519_sign(std::string_view private_key_pem, std::string_view message);

// The public half of such a private key, as 64 lower-case hexadecimal digits.
Result<std::string> ed25519_public_key_hex(std::string_view private_key_pem);

}  // namespace corvane
