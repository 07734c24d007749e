// Answering peers over the mesh: the handler the announced destination runs for each request on
// REQUEST_PATH. Only a request for the site list is passed on, to the site-list answer the caller
// provides; everything else gets a bare refusal, and an answer carries only the headers meant for
// peers. The client side is mesh_client; both follow peers/protocol.h.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rns/bytes.h"
#include "rns/destination.h"
#include "rns/request.h"

namespace wrenlet::peers {

// A request's query fields as a peer sends them: field name -> texts.
using MeshQuery = std::map<std::string, std::vector<std::string>>;

// An answer before it is packed for the peer.
struct MeshAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // all the answer's headers, by name
};

// Builds the site-list answer for a peer's query (the owner's site-list handler). from_friend: the
// requester proved an identity on the owner's friends list.
using SiteListAnswer = std::function<MeshAnswer(const MeshQuery& query, bool from_friend)>;

// Who asks for the site list, as far as sharing with friends only cares.
enum class Requester {
  kAnyone,    // sharing is not friends only: who asks makes no difference
  kFriend,    // an identity on the friends list
  kStranger,  // unidentified, or not on the friends list
};
// Tells who asks, from the identity hash the requester proved on its link (nothing when it did not
// identify) and its query; it may remember a stranger as asking.
using RequesterCheck = std::function<Requester(const std::optional<rns::Bytes>& identity_hash, const MeshQuery& query)>;

// The answer to a peer's request data (packed msgpack; empty or nil when absent): only a map with
// method "GET" and path SITE_LIST_PATH reaches site_list, with the map's query; everything else
// gets a bare 403 with the text "Forbidden", without site_list being called. check (when given)
// is asked about requester first; a stranger's refusal carries SHARING_HEADER.
MeshAnswer answer_mesh_request(const rns::Bytes& packed_data, const SiteListAnswer& site_list,
                               const RequesterCheck& check = {},
                               const std::optional<rns::Bytes>& requester = std::nullopt);

// The response record for the peer as a msgpack map (status, content_type, body, headers), whose
// headers are only those meant for peers (the site list's CORS header), never a cookie.
rns::Bytes pack_mesh_answer(const MeshAnswer& answer);

// The request handler for the destination: answer_mesh_request for the identity the requester
// proved on its link, packed with pack_mesh_answer.
rns::RequestHandler mesh_request_handler(SiteListAnswer site_list, RequesterCheck check = {});

// Registers mesh_request_handler on destination's REQUEST_PATH. Every peer reaches it: who may
// have the list is decided by check and site_list, so that a refused one is told why.
void serve_site_list(rns::Destination& destination, SiteListAnswer site_list, RequesterCheck check = {});

}  // namespace wrenlet::peers
