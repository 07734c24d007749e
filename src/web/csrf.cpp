#include "web/csrf.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "storage/db.h"

namespace wrenlet::web {

namespace {

constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kMacSize = 16;  // HMAC-SHA256 cut to 128 bits, as RFC 2104 allows

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// HMAC-SHA256 set up once per thread for the last key used: every page makes a token and every
// form post checks one, and setting the MAC up from scratch each time (fetching the algorithms,
// hashing the key's padded blocks) costs more than the rest of a small page. Initialising the
// context again without a key starts a new MAC under the key already set.
class KeyedMac {
 public:
  explicit KeyedMac(std::string_view key) : key_(key) {
    static EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // An empty key is still a key: it must not read as "keep the key already set".
    static const unsigned char no_bytes = 0;
    const auto* bytes = key.empty() ? &no_bytes : reinterpret_cast<const unsigned char*>(key.data());
    ctx_ = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    if (!ctx_ || !EVP_MAC_init(ctx_, bytes, key.size(), params)) {
      EVP_MAC_CTX_free(ctx_);
      throw std::runtime_error("HMAC-SHA256 failed");
    }
  }
  ~KeyedMac() {
    EVP_MAC_CTX_free(ctx_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }
  KeyedMac(const KeyedMac&) = delete;
  KeyedMac& operator=(const KeyedMac&) = delete;

  bool is_for(std::string_view key) const {
    return key.size() == key_.size() && CRYPTO_memcmp(key.data(), key_.data(), key.size()) == 0;
  }

  // The 32-byte MAC of message.
  void mac(std::string_view message, unsigned char out[32]) {
    std::size_t len = 0;
    if (!EVP_MAC_init(ctx_, nullptr, 0, nullptr) ||
        !EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(message.data()), message.size()) ||
        !EVP_MAC_final(ctx_, out, &len, 32) || len != 32) {
      throw std::runtime_error("HMAC-SHA256 failed");
    }
  }

 private:
  std::string key_;
  EVP_MAC_CTX* ctx_ = nullptr;
};

KeyedMac& keyed_mac(std::string_view key) {
  thread_local std::unique_ptr<KeyedMac> keyed;
  if (!keyed || !keyed->is_for(key)) keyed = std::make_unique<KeyedMac>(key);
  return *keyed;
}

// The MAC of a nonce written in hex, itself in hex.
std::string mac_hex(std::string_view nonce_hex, std::string_view secret) {
  unsigned char mac[32];
  keyed_mac(secret).mac(nonce_hex, mac);
  return hex(std::string_view(reinterpret_cast<const char*>(mac), kMacSize));
}

bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& file) {
  throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

// The file's content when it holds exactly kCsrfSecretSize bytes; empty when it is missing or
// holds anything else. Anything but a regular file there is an error.
std::string read_secret(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    fail("cannot open", file);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("not a regular file: " + file.string());
  }
  std::string secret(kCsrfSecretSize + 1, '\0');
  std::size_t got = 0;
  while (got < secret.size()) {
    ssize_t n = ::read(fd, secret.data() + got, secret.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      fail("cannot read", file);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A secret others could read is still the secret; it is made private again.
  if (got == kCsrfSecretSize && (st.st_mode & 077)) ::fchmod(fd, 0600);
  ::close(fd);
  if (got != kCsrfSecretSize) return {};
  secret.resize(kCsrfSecretSize);
  return secret;
}

// Writes secret to file so that a reader finds either no file, the old file or the whole new one.
void write_secret(const std::filesystem::path& file, const std::string& secret) {
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::path temp = file;
  temp += ".tmp";
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail("cannot create", temp);
  std::size_t put = 0;
  while (put < secret.size()) {
    ssize_t n = ::write(fd, secret.data() + put, secret.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      errno = saved;
      fail("cannot write", temp);
    }
    put += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    errno = saved;
    fail("cannot sync", temp);
  }
  ::close(fd);
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    fail("cannot rename to", file);
  }
  // The rename itself reaches the disk only with its directory.
  if (int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

std::string load_csrf_secret(const std::filesystem::path& file) {
  std::string secret = read_secret(file);
  if (!secret.empty()) return secret;
  secret = random_bytes(kCsrfSecretSize);
  write_secret(file, secret);
  return secret;
}

const std::string& csrf_secret() {
  // Initialised once, under the lock the language keeps for function-local statics; a failed
  // load is tried again by the next caller.
  static const std::string secret = load_csrf_secret(storage::data_dir() / "csrf_secret");
  return secret;
}

// A token's random part, taken from a block drawn from the secure source per thread: each page
// makes a token, and one draw per token costs more than the MAC. Bytes are handed out once.
std::string token_nonce() {
  thread_local unsigned char block[64 * kNonceSize];
  thread_local std::size_t used = sizeof block;
  if (used + kNonceSize > sizeof block) {
    if (RAND_bytes(block, static_cast<int>(sizeof block)) != 1) throw std::runtime_error("secure random source failed");
    used = 0;
  }
  std::string nonce(reinterpret_cast<const char*>(block + used), kNonceSize);
  OPENSSL_cleanse(block + used, kNonceSize);
  used += kNonceSize;
  return nonce;
}

std::string make_csrf_token(std::string_view secret) {
  std::string nonce = hex(token_nonce());
  return nonce + mac_hex(nonce, secret);
}

bool is_csrf_token_of(std::string_view token, std::string_view secret) {
  if (token.size() != 2 * (kNonceSize + kMacSize) || !is_lower_hex(token)) return false;
  std::string expected = mac_hex(token.substr(0, 2 * kNonceSize), secret);
  return CRYPTO_memcmp(expected.data(), token.data() + 2 * kNonceSize, expected.size()) == 0;
}

}  // namespace wrenlet::web
