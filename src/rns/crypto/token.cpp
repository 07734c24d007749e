/*
 * Encrypts and authenticates byte strings by growing one buffer from IV to ciphertext to HMAC, and
 * on the way back checks the HMAC before the cipher runs.
 */
#include "rns/crypto/token.h"

#include <stdexcept>

#include "rns/crypto/primitives.h"

namespace rns::crypto {

Token::Token(BytesView key) {
  if (key.size() != 64) throw std::invalid_argument("token key must be 64 bytes");
  signing_key_.assign(key.begin(), key.begin() + 32);
  encryption_key_.assign(key.begin() + 32, key.end());
}

Bytes Token::encrypt(BytesView plaintext) const {
  Bytes out = random_bytes(16);
  // out holds just the 16-byte IV at this point, which is exactly the size the cipher accepts.
  append(out, aes256_cbc_encrypt(encryption_key_, out, plaintext));
  append(out, hmac_sha256(signing_key_, out));
  return out;
}

std::optional<Bytes> Token::decrypt(BytesView token) const {
  // The smallest token holds one cipher block.
  if (token.size() < 16 + 16 + 32) return std::nullopt;
  BytesView signed_part = token.first(token.size() - 32);
  if (!constant_time_equal(hmac_sha256(signing_key_, signed_part), token.last(32))) return std::nullopt;
  try {
    return aes256_cbc_decrypt(encryption_key_, token.first(16), signed_part.subspan(16));
  } catch (const std::exception&) {
    // Bad length or padding looks the same to the caller as a wrong HMAC.
    return std::nullopt;
  }
}

}  // namespace rns::crypto
