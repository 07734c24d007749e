// The symmetric token that protects link traffic: AES-256-CBC under the second half of a
// 64-byte key, authenticated by HMAC-SHA256 under the first half.
// Wire form: IV (16) | ciphertext (PKCS#7 padded) | HMAC (32) over IV and ciphertext.
#pragma once

#include <optional>

#include "rns/bytes.h"

namespace rns::crypto {

class Token {
 public:
  static constexpr std::size_t kOverhead = 48;  // IV and HMAC, padding not counted

  // Throws std::invalid_argument unless key is 64 bytes.
  explicit Token(BytesView key);

  Bytes encrypt(BytesView plaintext) const;
  // The plaintext, or nothing when the HMAC, length or padding is wrong.
  std::optional<Bytes> decrypt(BytesView token) const;

 private:
  Bytes signing_key_;
  Bytes encryption_key_;
};

}  // namespace rns::crypto
