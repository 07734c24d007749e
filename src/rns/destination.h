// Destinations: the addressable end points of the mesh. A destination's name is the app name
// and its aspects joined by dots; its name hash is the first 10 bytes of SHA-256 over that name,
// and its hash the first 16 bytes of SHA-256 over the name hash followed by the identity hash
// (plain destinations have no identity and hash the name hash alone).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rns/bytes.h"
#include "rns/identity.h"
#include "rns/packet.h"

namespace rns {

enum class Direction { In, Out };

// "app.aspect1.aspect2"; throws std::invalid_argument when a part contains a dot.
std::string expand_name(const std::string& app_name, const std::vector<std::string>& aspects);
// 10 bytes.
Bytes name_hash(const std::string& app_name, const std::vector<std::string>& aspects);
// 16 bytes, for a destination owned by the identity with this 16-byte hash. Throws
// std::invalid_argument for any other length, the empty one included: an identity hash that
// went missing must not silently address a plain destination instead.
Bytes destination_hash(BytesView identity_hash, const std::string& app_name, const std::vector<std::string>& aspects);
// 16 bytes, for a plain destination (no identity: the name hash alone).
Bytes plain_destination_hash(const std::string& app_name, const std::vector<std::string>& aspects);

// What a request handler is given. data is the packed request data (msgpack; a packed nil when
// the requester sent none).
struct RequestContext {
  std::string path;
  Bytes data;
  Bytes request_id;
  Bytes link_id;
  std::optional<Identity> remote_identity;  // the requester's, when it identified its link
  double requested_at = 0;
};

// Returns the packed response (msgpack), or nothing to send no response.
using RequestHandler = std::function<std::optional<Bytes>(const RequestContext&)>;
// Told when the initiator of a link to the destination has proven its identity (once per link).
using RemoteIdentifiedCallback = std::function<void(const Bytes& link_id, const Identity& identity)>;

enum class RequestPolicy { AllowNone, AllowAll, AllowList };

class Destination {
 public:
  // REQUIRES: identity present unless type is Plain. Throws std::invalid_argument on bad names.
  Destination(std::optional<Identity> identity, Direction direction, DestinationType type, std::string app_name,
              std::vector<std::string> aspects);

  const Bytes& hash() const { return hash_; }
  std::string hexhash() const { return to_hex(hash_); }
  const Bytes& name_hash() const { return name_hash_; }
  const std::optional<Identity>& identity() const { return identity_; }
  Direction direction() const { return direction_; }
  DestinationType type() const { return type_; }

  // Registers handler for request path; replaces an earlier one for the same path.
  // Throws std::invalid_argument on an empty path.
  void register_request_handler(const std::string& path, RequestHandler handler, RequestPolicy policy,
                                std::vector<Bytes> allowed_identity_hashes = {});
  bool deregister_request_handler(const std::string& path);

  struct HandlerEntry {
    std::string path;
    RequestHandler handler;
    RequestPolicy policy;
    std::vector<Bytes> allowed;
  };
  // The handler registered for a 16-byte path hash, or nullptr.
  const HandlerEntry* find_handler(BytesView path_hash) const;
  bool has_request_handlers() const { return !handlers_.empty(); }

  // Called (on the handler thread, without the stack lock) when a link's initiator identifies
  // itself. Set it before the destination is registered.
  void set_remote_identified_callback(RemoteIdentifiedCallback callback) { remote_identified_ = std::move(callback); }
  const RemoteIdentifiedCallback& remote_identified_callback() const { return remote_identified_; }

  // The announce packet's data: public key, name hash, random hash (5 random bytes and the
  // 5-byte big-endian time), signature, app data. REQUIRES: an inbound single destination.
  Bytes announce_data(BytesView app_data = {}) const;

 private:
  std::optional<Identity> identity_;
  Direction direction_;
  DestinationType type_;
  Bytes hash_;
  Bytes name_hash_;
  std::map<Bytes, HandlerEntry> handlers_;
  RemoteIdentifiedCallback remote_identified_;
};

}  // namespace rns
