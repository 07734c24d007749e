// The cryptographic primitives the mesh protocol is built from, over OpenSSL 3: SHA-256,
// HMAC-SHA256, HKDF, AES-256-CBC with PKCS#7 padding, X25519 key agreement and Ed25519
// signatures, and the system's secure random source.
#pragma once

#include <memory>

#include "rns/bytes.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace rns::crypto {

Bytes sha256(BytesView data);
Bytes hmac_sha256(BytesView key, BytesView data);
// RFC 5869 with HMAC-SHA256; an empty salt stands for 32 zero bytes. Empty input key material
// is allowed; throws std::invalid_argument when length is 0.
Bytes hkdf_sha256(std::size_t length, BytesView input_key, BytesView salt, BytesView info = {});
Bytes random_bytes(std::size_t n);

// AES-256-CBC with PKCS#7 padding. decrypt throws std::runtime_error on bad padding or length.
Bytes aes256_cbc_encrypt(BytesView key, BytesView iv, BytesView plaintext);
Bytes aes256_cbc_decrypt(BytesView key, BytesView iv, BytesView ciphertext);

// Equality that does not stop at the first difference.
bool constant_time_equal(BytesView a, BytesView b);

// An OpenSSL key, freed with the object.
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// An X25519 private key (32 raw bytes).
class X25519PrivateKey {
 public:
  static X25519PrivateKey generate();
  // Throws std::invalid_argument unless raw is 32 bytes.
  static X25519PrivateKey from_bytes(BytesView raw);
  Bytes private_bytes() const;
  Bytes public_bytes() const;
  // The shared secret with a peer's 32-byte public key; throws on an invalid key.
  Bytes exchange(BytesView peer_public) const;

 private:
  PkeyPtr key_;
};

// An Ed25519 private key (its 32-byte seed).
class Ed25519PrivateKey {
 public:
  static Ed25519PrivateKey generate();
  static Ed25519PrivateKey from_bytes(BytesView raw);
  Bytes private_bytes() const;
  Bytes public_bytes() const;
  Bytes sign(BytesView message) const;

 private:
  PkeyPtr key_;
};

// Whether signature (64 bytes) is public_key's (32 bytes) signature of message.
bool ed25519_verify(BytesView public_key, BytesView signature, BytesView message);

}  // namespace rns::crypto
