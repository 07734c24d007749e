/*
 * Checks the CSRF token and the secret file behind it. The token tests pass secrets in directly:
 * they make tokens, alter them, and recompute the MAC half independently to compare. The file
 * tests work under a temporary home, first putting the path into some state (missing, damaged, too
 * widely readable, not a regular file), then calling load_csrf_secret and looking at both the
 * returned bytes and what is left on disk. One of them joins the halves by checking that a token
 * made before a reload still passes after it.
 */
#include "web/csrf.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace wrenlet::web {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the random bytes unchanged. A missing or empty file both give an empty string,
// so callers check the secret's size separately.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(CsrfToken, OnlyTokensMadeUnderTheSecretPass) {
  const std::string secret(kCsrfSecretSize, 's');
  const std::string token = make_csrf_token(secret);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_TRUE(is_csrf_token_of(token, secret));
  EXPECT_NE(make_csrf_token(secret), token) << "every token has a random value of its own";
  // A set drops duplicates, so 300 entries means that no two of the 32-digit random parts were
  // equal.
  std::set<std::string> nonces;
  for (int i = 0; i < 300; ++i) nonces.insert(make_csrf_token(secret).substr(0, 32));
  EXPECT_EQ(nonces.size(), 300u) << "random parts repeat across draws from the secure source";

  // Changes one digit and always to a different one: 'f' becomes '0', anything else becomes 'f'.
  // The copy stays 64 lower-case hex digits, so only the MAC comparison can refuse it. Positions 0
  // and 31 are the ends of the random part, 32 and 63 those of the MAC.
  auto flipped = [&](std::size_t at) {
    std::string t = token;
    t[at] = t[at] == 'f' ? '0' : 'f';
    return t;
  };
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string token;
    const char* why;
  };
  // A token whose digits are all decimal has no upper-case form that differs, so that case falls
  // back to a leading Z.
  for (const auto& c : {Case{flipped(0), "random part changed"}, Case{flipped(31), "random part changed"},
                        Case{flipped(32), "MAC changed"}, Case{flipped(63), "MAC changed"},
                        Case{token.substr(0, 63), "short"}, Case{token + "0", "long"}, Case{"", "empty"},
                        Case{std::string(64, 'a'), "any hex"}, Case{token.substr(0, 32) + token.substr(0, 32), "no MAC"},
                        Case{upper == token ? "Z" + token.substr(1) : upper, "upper case"},
                        Case{token.substr(0, 63) + "g", "not hex"},
                        Case{make_csrf_token(std::string(kCsrfSecretSize, 't')), "another instance's"}}) {
    EXPECT_FALSE(is_csrf_token_of(c.token, secret)) << c.why << ": " << c.token;
  }
}

// The token's MAC is HMAC-SHA256 of its hex nonce, cut to 16 bytes: checked against the library's
// one-shot HMAC for keys shorter than, as long as and longer than SHA-256's block, taken in turns
// on one thread (the keyed state is kept per thread and key) and on a second thread.
TEST(CsrfToken, MacIsHmacSha256OfTheNonce) {
  auto one_shot = [](const std::string& key, const std::string& nonce) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(nonce.data()),
         nonce.size(), mac, &len);
    std::string out;
    static const char* hex = "0123456789abcdef";
    // 16 bytes give 32 hex digits, high nibble first: byte 0x9c becomes "9c".
    for (unsigned i = 0; i < 16; ++i) {
      out += hex[mac[i] >> 4];
      out += hex[mac[i] & 15];
    }
    return out;
  };
  // HMAC hashes a key longer than the 64-byte block first, so 64 and 65 fall on either side of
  // that step.
  std::vector<std::string> keys = {"", "k", std::string(kCsrfSecretSize, '\x9c'), std::string(64, 'b'),
                                   std::string(65, 'c'), std::string(200, '\0')};
  auto check_all = [&] {
    // The second round returns to each key after the others have been used, so state left over
    // from another key would show as a wrong MAC.
    for (int round = 0; round < 2; ++round) {
      for (const auto& key : keys) {
        const std::string token = make_csrf_token(key);
        EXPECT_EQ(token.substr(32), one_shot(key, token.substr(0, 32))) << "key of " << key.size() << " bytes";
        EXPECT_TRUE(is_csrf_token_of(token, key));
      }
    }
  };
  check_all();
  std::thread other(check_all);
  other.join();
}

class CsrfSecretFile : public ::testing::Test {
 protected:
  // Must stay the first member: members are built in order, and dir reads HOME when it is
  // initialised.
  wrenlet::testing::TempHome home;
  fs::path dir = fs::path(std::getenv("HOME")) / ".wrenlet";
  fs::path file = dir / "csrf_secret";
};

TEST_F(CsrfSecretFile, CreatedPrivateOnceAndKept) {
  const std::string secret = load_csrf_secret(file);
  EXPECT_EQ(secret.size(), kCsrfSecretSize);
  ASSERT_TRUE(fs::exists(file)) << "the data directory is made when missing";
  EXPECT_EQ(read_all(file), secret);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary file is left";

  // The next start reads the same secret, so tokens handed out before still pass.
  const std::string token = make_csrf_token(secret);
  EXPECT_EQ(load_csrf_secret(file), secret);
  EXPECT_TRUE(is_csrf_token_of(token, load_csrf_secret(file)));
  EXPECT_NE(load_csrf_secret(dir / "elsewhere"), secret);
}

TEST_F(CsrfSecretFile, ADamagedFileIsReplacedAndAWideOneMadePrivate) {
  fs::create_directories(dir);
  // Empty, one byte short and one byte long: only the exact size counts as a secret.
  for (const std::string& damaged : {std::string(), std::string(kCsrfSecretSize - 1, 'x'), std::string(kCsrfSecretSize + 1, 'x')}) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the load.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;
    const std::string secret = load_csrf_secret(file);
    EXPECT_EQ(secret.size(), kCsrfSecretSize);
    EXPECT_EQ(read_all(file), secret) << damaged.size();
  }
  const std::string kept(kCsrfSecretSize, 'k');
  std::ofstream(file, std::ios::binary | std::ios::trunc) << kept;
  fs::permissions(file, fs::perms(0644));
  EXPECT_EQ(load_csrf_secret(file), kept);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(CsrfSecretFile, ASymlinkADirectoryOrAPipeIsAnError) {
  fs::create_directories(dir);
  // The target holds a secret of the right size, so the refusal is due to the link and not to the
  // content.
  std::ofstream(dir / "target", std::ios::binary) << std::string(kCsrfSecretSize, 'k');
  fs::create_symlink(dir / "target", file);
  EXPECT_THROW(load_csrf_secret(file), std::exception);
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_THROW(load_csrf_secret(file), std::exception);
  fs::remove(file);
  // Opening a pipe for reading normally blocks until a writer appears, so a regression here could
  // hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_THROW(load_csrf_secret(file), std::exception) << "and it does not wait for a writer";
}

}  // namespace
}  // namespace wrenlet::web
