#include "peers/mesh_server.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string_view>

#include "peers/protocol.h"

namespace wrenlet::peers {

namespace {

// Reads a map of field name -> list of texts as peers send it; a single text counts as a list of
// one, and entries of other types are dropped.
MeshQuery query_fields(const nlohmann::json& j) {
  MeshQuery out;
  if (!j.is_object()) return out;
  for (const auto& [key, value] : j.items()) {
    if (value.is_string()) {
      out[key].push_back(value.get<std::string>());
    } else if (value.is_array()) {
      for (const auto& v : value)
        if (v.is_string()) out[key].push_back(v.get<std::string>());
    }
  }
  return out;
}

// The only headers an answer to a peer carries. The browser's cookie and security headers stay
// off the mesh: the destination hash is public, so a cookie sent to peers would hand anyone a
// token the gateway accepts.
constexpr std::string_view kPeerHeaders[] = {"Access-Control-Allow-Origin", SHARING_HEADER};

// What every request but the site list gets: the status and a word, nothing of the owner's page
// frame, template or site name.
MeshAnswer mesh_refusal() {
  MeshAnswer refusal;
  refusal.status = 403;
  refusal.content_type = "text/plain; charset=utf-8";
  refusal.body = "Forbidden";
  return refusal;
}

}  // namespace

MeshAnswer answer_mesh_request(const rns::Bytes& packed_data, const SiteListAnswer& site_list,
                               const RequesterCheck& check, const std::optional<rns::Bytes>& requester) {
  nlohmann::json data;  // null: absent data
  if (!packed_data.empty()) {
    try {
      // Bounds size, count and nesting before the JSON library builds a value for each element.
      rns::msgpack_check(packed_data, MESH_REQUEST_LIMITS);
      data = nlohmann::json::from_msgpack(packed_data, true, false);
    } catch (const std::exception&) {
      data = nlohmann::json::value_t::discarded;
    }
  }
  if (!data.is_object() || data.value("method", nlohmann::json()) != "GET" ||
      data.value("path", nlohmann::json()) != SITE_LIST_PATH)
    return mesh_refusal();
  const MeshQuery query = data.contains("query") ? query_fields(data["query"]) : MeshQuery();
  const Requester who = check ? check(requester, query) : Requester::kAnyone;
  // The site-list answer alone, never the owner's page dispatcher: a peer gets no CSRF token, no
  // cookie and none of the headers meant for the owner's browser.
  MeshAnswer answer = site_list(query, who == Requester::kFriend);
  if (who == Requester::kStranger && answer.status == 403) answer.headers.emplace_back(SHARING_HEADER, FRIENDS_ONLY);
  return answer;
}

rns::Bytes pack_mesh_answer(const MeshAnswer& answer) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (std::string_view name : kPeerHeaders) {
    auto header = std::find_if(answer.headers.begin(), answer.headers.end(),
                               [&](const auto& item) { return item.first == name; });
    if (header != answer.headers.end()) headers[std::string(name)] = header->second;
  }
  nlohmann::ordered_json map = {{"status", answer.status},
                                {"content_type", answer.content_type},
                                {"body", answer.body},
                                {"headers", headers}};
  std::vector<std::uint8_t> packed = nlohmann::ordered_json::to_msgpack(map);
  return rns::Bytes(packed.begin(), packed.end());
}

rns::RequestHandler mesh_request_handler(SiteListAnswer site_list, RequesterCheck check) {
  return [site_list = std::move(site_list),
          check = std::move(check)](const rns::RequestContext& request) -> std::optional<rns::Bytes> {
    std::optional<rns::Bytes> requester;
    if (request.remote_identity) requester = request.remote_identity->hash();
    return pack_mesh_answer(answer_mesh_request(request.data, site_list, check, requester));
  };
}

void serve_site_list(rns::Destination& destination, SiteListAnswer site_list, RequesterCheck check) {
  destination.register_request_handler(REQUEST_PATH, mesh_request_handler(std::move(site_list), std::move(check)),
                                       rns::RequestPolicy::AllowAll);
}

}  // namespace wrenlet::peers
