/*
 * Creates, loads, saves and uses identities. The factory functions set the private keys first,
 * where there are any, and then call set_public, which stores the public key and derives the hash
 * from it. An identity made from a public key alone has null private pointers, so it can validate
 * signatures while private_key and sign throw.
 */
#include "rns/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace rns {

Bytes full_hash(BytesView data) { return crypto::sha256(data); }

Bytes truncated_hash(BytesView data) {
  Bytes h = full_hash(data);
  h.resize(kTruncatedHashLength);
  return h;
}

Bytes random_hash() { return truncated_hash(crypto::random_bytes(kTruncatedHashLength)); }

void Identity::set_public(Bytes pub) {
  public_key_ = std::move(pub);
  hash_ = truncated_hash(public_key_);
}

Identity Identity::generate() {
  Identity id;
  // The key classes hold a unique_ptr and cannot be copied; keeping them in a shared_ptr lets an
  // Identity be copied, with the copies sharing the same key objects.
  id.encryption_private_key_ = std::make_shared<crypto::X25519PrivateKey>(crypto::X25519PrivateKey::generate());
  id.signing_private_ = std::make_shared<crypto::Ed25519PrivateKey>(crypto::Ed25519PrivateKey::generate());
  id.set_public(concat(id.encryption_private_key_->public_bytes(), id.signing_private_->public_bytes()));
  return id;
}

Identity Identity::from_private_key(BytesView prv) {
  if (prv.size() != kKeySize) throw std::invalid_argument("identity private key must be 64 bytes");
  Identity id;
  id.encryption_private_key_ = std::make_shared<crypto::X25519PrivateKey>(crypto::X25519PrivateKey::from_bytes(prv.first(32)));
  id.signing_private_ = std::make_shared<crypto::Ed25519PrivateKey>(crypto::Ed25519PrivateKey::from_bytes(prv.subspan(32)));
  // The public halves are computed from the private ones, so the saved form needs only 64 bytes
  // and the two cannot disagree.
  id.set_public(concat(id.encryption_private_key_->public_bytes(), id.signing_private_->public_bytes()));
  return id;
}

Identity Identity::from_public_key(BytesView pub) {
  if (pub.size() != kKeySize) throw std::invalid_argument("identity public key must be 64 bytes");
  Identity id;
  id.set_public(Bytes(pub.begin(), pub.end()));
  return id;
}

Identity Identity::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Could not read identity file " + path.string());
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    return from_private_key(data);
  } catch (const std::invalid_argument& e) {
    // A file of the wrong size, say 63 bytes, fails as std::invalid_argument inside; it is
    // rethrown so that callers see one exception type, with the path in its text.
    throw std::runtime_error("Invalid identity file " + path.string() + ": " + e.what());
  }
}

void Identity::to_file(const std::filesystem::path& path) const {
  Bytes prv = private_key();
  const std::string failure = "Could not write identity file " + path.string();
  // A crash must leave either the old file or the new one, never a part of either: the keys go to
  // a temporary file beside it, reach the disk, and only then take the file's name; the
  // directory is synced so that the new name survives too. The file holds the private keys: it
  // is created readable by its owner only, never wider.
  std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp replaces the X characters in tmp itself, so from here on tmp holds the real name that
  // the cleanup and the rename need.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(failure);
  // Usable only while fd is open; the steps after the close unlink the temporary file on their own
  // so that the descriptor is not closed twice.
  auto fail = [&] {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::runtime_error(failure);
  };
  if (::fchmod(fd, 0600) != 0) fail();
  std::size_t off = 0;
  while (off < prv.size()) {
    // write may accept fewer bytes than it is given, so the loop goes on from off until all 64 are
    // written.
    ssize_t n = ::write(fd, prv.data() + off, prv.size() - off);
    if (n <= 0) fail();
    off += static_cast<std::size_t>(n);
  }
  // Has to come before the rename, or a crash could leave the new name on a file whose contents
  // never reached the disk.
  if (::fsync(fd) != 0) fail();
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error(failure);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error(failure);
  }
  // The rename has already happened, so a failure from here on throws although path already names
  // the new file.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) throw std::runtime_error(failure);
  // The result is kept so that the directory is closed before any throw.
  int rc = ::fsync(dfd);
  ::close(dfd);
  if (rc != 0) throw std::runtime_error(failure);
}

Bytes Identity::private_key() const {
  if (!has_private_key()) throw std::logic_error("identity holds no private key");
  return concat(encryption_private_key_->private_bytes(), signing_private_->private_bytes());
}

Bytes Identity::sign(BytesView message) const {
  if (!signing_private_) throw std::logic_error("identity holds no private key");
  return signing_private_->sign(message);
}

bool Identity::validate(BytesView signature, BytesView message) const {
  return crypto::ed25519_verify(signing_public(), signature, message);
}

}  // namespace rns
