// A mesh identity: an X25519 key for key agreement and an Ed25519 key for signatures. Its public
// key is the 32 X25519 bytes followed by the 32 Ed25519 bytes; its hash is the first 16 bytes of
// SHA-256 over that public key. The saved form is the two 32-byte private keys in the same order.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "rns/bytes.h"
#include "rns/crypto/primitives.h"

namespace rns {

inline constexpr std::size_t kKeySize = 64;           // public or private key bytes
inline constexpr std::size_t kHashLength = 32;        // full hash bytes
inline constexpr std::size_t kTruncatedHashLength = 16;
inline constexpr std::size_t kNameHashLength = 10;
inline constexpr std::size_t kSignatureLength = 64;

// SHA-256 of data.
Bytes full_hash(BytesView data);
// The first 16 bytes of full_hash.
Bytes truncated_hash(BytesView data);
// 16 random bytes hashed, as the protocol's random hashes are made.
Bytes random_hash();

class Identity {
 public:
  // A fresh identity with new keys.
  static Identity generate();
  // From the 64-byte saved form; throws std::invalid_argument on bad material.
  static Identity from_private_key(BytesView prv);
  // Public half only (for peers); throws std::invalid_argument unless 64 valid bytes.
  static Identity from_public_key(BytesView pub);
  // Loads a saved identity file; throws std::runtime_error if it cannot be read or is invalid.
  static Identity from_file(const std::filesystem::path& path);

  // Writes the saved form to path, readable by the owner only, replacing any file there at once
  // (through a synced temporary file in the same directory, renamed over it), so that a crash
  // leaves the old file or the new one whole. Throws std::runtime_error on failure.
  void to_file(const std::filesystem::path& path) const;

  bool has_private_key() const { return encryption_private_key_ != nullptr; }
  // 64 bytes; REQUIRES: has_private_key().
  Bytes private_key() const;
  const Bytes& public_key() const { return public_key_; }
  const Bytes& hash() const { return hash_; }
  std::string hexhash() const { return to_hex(hash_); }
  // The X25519 half of the public key.
  BytesView encryption_public() const { return BytesView(public_key_).first(32); }
  // The Ed25519 half of the public key.
  BytesView signing_public() const { return BytesView(public_key_).subspan(32); }

  // REQUIRES: has_private_key().
  Bytes sign(BytesView message) const;
  bool validate(BytesView signature, BytesView message) const;

 private:
  Identity() = default;
  void set_public(Bytes pub);

  std::shared_ptr<crypto::X25519PrivateKey> encryption_private_key_;
  std::shared_ptr<crypto::Ed25519PrivateKey> signing_private_;
  Bytes public_key_;
  Bytes hash_;
};

}  // namespace rns
