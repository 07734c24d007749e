/*
 * Derives destination hashes from names and identities, keeps the request handlers, and builds
 * signed announce data. The constructor computes both hashes once, and announce_data later reuses
 * them. Handlers are stored under the truncated hash of their path, so registering and removing
 * take the path text while lookup takes the hash.
 */
#include "rns/destination.h"

#include <chrono>
#include <stdexcept>

namespace rns {

// Refusing dots keeps names unambiguous: the single aspect "a.b" would otherwise give the same
// name, and so the same hash, as the two aspects "a" and "b".
std::string expand_name(const std::string& app_name, const std::vector<std::string>& aspects) {
  if (app_name.find('.') != std::string::npos) throw std::invalid_argument("Dots can't be used in app names");
  std::string name = app_name;
  for (const auto& a : aspects) {
    if (a.find('.') != std::string::npos) throw std::invalid_argument("Dots can't be used in aspects");
    name += "." + a;
  }
  return name;
}

Bytes name_hash(const std::string& app_name, const std::vector<std::string>& aspects) {
  Bytes h = full_hash(to_bytes(expand_name(app_name, aspects)));
  h.resize(kNameHashLength);
  return h;
}

Bytes destination_hash(BytesView identity_hash, const std::string& app_name, const std::vector<std::string>& aspects) {
  // Any other length would address a destination no identity can own.
  if (identity_hash.size() != kTruncatedHashLength) throw std::invalid_argument("identity hash must be 16 bytes");
  Bytes material = name_hash(app_name, aspects);
  append(material, identity_hash);
  return truncated_hash(material);
}

Bytes plain_destination_hash(const std::string& app_name, const std::vector<std::string>& aspects) {
  return truncated_hash(name_hash(app_name, aspects));
}

Destination::Destination(std::optional<Identity> identity, Direction direction, DestinationType type,
                         std::string app_name, std::vector<std::string> aspects)
    : identity_(std::move(identity)), direction_(direction), type_(type) {
  if (type_ == DestinationType::Plain && identity_) throw std::invalid_argument("plain destinations hold no identity");
  if (type_ != DestinationType::Plain && !identity_) throw std::invalid_argument("destination needs an identity");
  // Qualified because the member function name_hash() hides the free function inside the class.
  name_hash_ = rns::name_hash(app_name, aspects);
  // The two checks above guarantee that an identity is missing exactly when the type is Plain, so
  // its presence alone picks the formula.
  hash_ = identity_ ? destination_hash(identity_->hash(), app_name, aspects) : plain_destination_hash(app_name, aspects);
}

void Destination::register_request_handler(const std::string& path, RequestHandler handler, RequestPolicy policy,
                                           std::vector<Bytes> allowed) {
  if (path.empty()) throw std::invalid_argument("Invalid path specified");
  if (!handler) throw std::invalid_argument("Invalid response generator specified");
  handlers_[truncated_hash(to_bytes(path))] = HandlerEntry{path, std::move(handler), policy, std::move(allowed)};
}

bool Destination::deregister_request_handler(const std::string& path) {
  return handlers_.erase(truncated_hash(to_bytes(path))) > 0;
}

// The pointer leads into the map: it survives the registration of other paths, but deregistering
// this path invalidates it and registering it again overwrites the entry in place.
const Destination::HandlerEntry* Destination::find_handler(BytesView path_hash) const {
  auto it = handlers_.find(Bytes(path_hash.begin(), path_hash.end()));
  return it == handlers_.end() ? nullptr : &it->second;
}

Bytes Destination::announce_data(BytesView app_data) const {
  if (type_ != DestinationType::Single || direction_ != Direction::In || !identity_ || !identity_->has_private_key())
    throw std::logic_error("only inbound single destinations can be announced");
  Bytes random = random_hash();
  random.resize(5);
  auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Appends the low 40 bits of the time, highest byte first: 0x0102030405 is added as 01 02 03 04
  // 05, bringing random to 10 bytes.
  for (int i = 4; i >= 0; --i) random.push_back(static_cast<std::uint8_t>(now >> (8 * i)));
  // The signature also covers the destination hash, which the returned data leaves out. The signed
  // fields keep this order, while in the data the signature sits between random and the app data.
  Bytes signed_data = hash_;
  append(signed_data, identity_->public_key());
  append(signed_data, name_hash_);
  append(signed_data, random);
  append(signed_data, app_data);
  Bytes data = identity_->public_key();
  append(data, name_hash_);
  append(data, random);
  append(data, identity_->sign(signed_data));
  append(data, app_data);
  return data;
}

}  // namespace rns
