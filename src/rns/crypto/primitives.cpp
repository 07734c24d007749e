/*
 * Wraps OpenSSL calls as functions over byte buffers, plus two key classes that each own an
 * EVP_PKEY. Functions that need an OpenSSL context create their own and hold it in a unique_ptr,
 * so it is freed on return and on throw alike, and no context outlives a call. The X25519 and
 * Ed25519 classes share the same generate, import and export helpers, which take the key type as
 * an argument. Failures inside OpenSSL mostly surface as std::runtime_error through fail, and
 * wrongly sized keys as std::invalid_argument, but signature verification answers false instead of
 * throwing for either.
 */
#include "rns/crypto/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace rns::crypto {

// Defined here so that the header manages with a forward declaration of EVP_PKEY and needs no
// OpenSSL include.
void PkeyDeleter::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {

// This deleter and the ones after it give each OpenSSL type its own free function, so a throw
// halfway through a multi-step call leaks nothing.
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct KdfDeleter {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Being noreturn, it lets callers use a checked pointer straight after the check; fail("keygen")
// throws with the text "crypto: keygen".
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("crypto: ") + what); }

PkeyPtr generate_key(int type) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_id(type, nullptr));
  // Starting from null makes EVP_PKEY_keygen allocate the key; the PkeyPtr returned below takes
  // ownership of it.
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &key) <= 0) fail("keygen");
  return PkeyPtr(key);
}

PkeyPtr private_from_raw(int type, BytesView raw) {
  if (raw.size() != 32) throw std::invalid_argument("private key must be 32 bytes");
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size());
  if (!key) throw std::invalid_argument("invalid private key");
  return PkeyPtr(key);
}

Bytes raw_private(const PkeyPtr& key) {
  Bytes out(32);
  // len goes in as the buffer's capacity and comes back as the bytes written, so the test against
  // 32 also rejects a short result.
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), out.data(), &len) <= 0 || len != 32) fail("raw private key");
  return out;
}

Bytes raw_public(const PkeyPtr& key) {
  Bytes out(32);
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) <= 0 || len != 32) fail("raw public key");
  return out;
}

// Serves both directions, since the EVP_Cipher calls take the direction as a flag. PKCS#7 padding
// is OpenSSL's default and is left on, so encryption lengthens the data by 1 to 16 bytes.
Bytes aes_cbc(bool encrypt, BytesView key, BytesView iv, BytesView in) {
  if (key.size() != 32 || iv.size() != 16) throw std::invalid_argument("AES-256-CBC key or IV size");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
    fail("cipher init");
  // Output can exceed the input by at most one 16-byte block, so 32 spare bytes are enough: 20
  // bytes of plaintext become 32 in a buffer of 52.
  Bytes out(in.size() + 32);
  int len1 = 0, len2 = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &len1, in.data(), static_cast<int>(in.size())) != 1)
    throw std::runtime_error("AES-CBC update failed");
  // The final call writes behind what the update produced. Encrypting 16 bytes gives len1 = 16 and
  // a whole padding block, len2 = 16; decrypting those 32 gives 16 and then 0, because the last
  // block is held back until its padding has been checked.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + len1, &len2) != 1)
    throw std::runtime_error("AES-CBC padding invalid");
  out.resize(static_cast<std::size_t>(len1 + len2));
  return out;
}

}  // namespace

Bytes sha256(BytesView data) {
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) fail("sha256");
  return out;
}

Bytes hmac_sha256(BytesView key, BytesView data) {
  Bytes out(32);
  unsigned int len = 0;
  // An empty view may carry a null pointer, so an empty key is given this address instead; its
  // length stays 0 and the byte is not used as key material.
  static const std::uint8_t kEmpty = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            out.data(), &len))
    fail("hmac");
  return out;
}

Bytes hkdf_sha256(std::size_t length, BytesView input_key, BytesView salt, BytesView info) {
  if (length == 0) throw std::invalid_argument("HKDF output length 0");
  // Must outlive the derive call, because s and the parameter built from it only point at this
  // buffer.
  Bytes zero_salt(32, 0);
  BytesView s = salt.empty() ? BytesView(zero_salt) : salt;
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) fail("HKDF fetch");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) fail("HKDF ctx");
  char digest[] = "SHA256";
  // Room for the digest, key, salt, optional info and the end marker. The entries store pointers,
  // not copies, so everything they refer to has to stay alive until EVP_KDF_derive returns.
  OSSL_PARAM params[5];
  int n = 0;
  // The length 0 tells OpenSSL to measure the string itself. digest is a writable array because
  // the constructor takes a non-const char pointer.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // Empty key material is valid HKDF input (RFC 5869 puts no lower bound on it), but OpenSSL
  // takes a null pointer for a missing key, so an empty key must still point somewhere.
  std::uint8_t no_key = 0;
  std::uint8_t* key = input_key.empty() ? &no_key : const_cast<std::uint8_t*>(input_key.data());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key, input_key.size());
  // The const_cast only satisfies the parameter type; the derivation reads the salt and does not
  // write to it.
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(s.data()), s.size());
  if (!info.empty())
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  // n is 3 here without info and 4 with it; the end marker has to follow the last entry used,
  // since OpenSSL reads the array up to it.
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  // No mode is set, so OpenSSL runs its default, extract followed by expand. HKDF can yield at
  // most 255 digests, 8160 bytes for SHA-256, and a longer request ends in fail.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) fail("HKDF derive");
  return out;
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) fail("random");
  return out;
}

Bytes aes256_cbc_encrypt(BytesView key, BytesView iv, BytesView plaintext) { return aes_cbc(true, key, iv, plaintext); }
Bytes aes256_cbc_decrypt(BytesView key, BytesView iv, BytesView ciphertext) {
  // Padding makes every valid ciphertext a whole, nonzero number of blocks, so 0 or 17 bytes are
  // refused before any cipher work, with the same exception type as bad padding.
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) throw std::runtime_error("AES-CBC ciphertext length");
  return aes_cbc(false, key, iv, ciphertext);
}

bool constant_time_equal(BytesView a, BytesView b) {
  // The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both sides. Only
  // the contents are compared in constant time; a length mismatch returns at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

X25519PrivateKey X25519PrivateKey::generate() {
  X25519PrivateKey k;
  k.key_ = generate_key(EVP_PKEY_X25519);
  return k;
}
X25519PrivateKey X25519PrivateKey::from_bytes(BytesView raw) {
  X25519PrivateKey k;
  k.key_ = private_from_raw(EVP_PKEY_X25519, raw);
  return k;
}
Bytes X25519PrivateKey::private_bytes() const { return raw_private(key_); }
Bytes X25519PrivateKey::public_bytes() const { return raw_public(key_); }

Bytes X25519PrivateKey::exchange(BytesView peer_public) const {
  if (peer_public.size() != 32) throw std::invalid_argument("X25519 public key must be 32 bytes");
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!peer) throw std::invalid_argument("invalid X25519 public key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0)
    fail("X25519 derive init");
  Bytes out(32);
  std::size_t len = out.size();
  // Throws std::invalid_argument rather than calling fail because the peer's key can be the cause:
  // OpenSSL refuses an exchange whose shared secret comes out as all zeros.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != 32) throw std::invalid_argument("X25519 exchange");
  return out;
}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
  Ed25519PrivateKey k;
  k.key_ = generate_key(EVP_PKEY_ED25519);
  return k;
}
Ed25519PrivateKey Ed25519PrivateKey::from_bytes(BytesView raw) {
  Ed25519PrivateKey k;
  k.key_ = private_from_raw(EVP_PKEY_ED25519, raw);
  return k;
}
Bytes Ed25519PrivateKey::private_bytes() const { return raw_private(key_); }
Bytes Ed25519PrivateKey::public_bytes() const { return raw_public(key_); }

Bytes Ed25519PrivateKey::sign(BytesView message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; for the same reason the
  // message goes through the one-shot EVP_DigestSign, not piecewise updates.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) fail("sign init");
  Bytes sig(64);
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64) fail("sign");
  return sig;
}

bool ed25519_verify(BytesView public_key, BytesView signature, BytesView message) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  PkeyPtr pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!pub) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pub.get()) != 1) return false;
  // Compared with 1 exactly, since OpenSSL may report errors as negative values, which would
  // otherwise count as true.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace rns::crypto
