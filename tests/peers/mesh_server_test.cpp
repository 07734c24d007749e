// The mesh server: which peer requests reach the site-list answer, how their query is read, and
// what of an answer goes back to the peer.
#include "peers/mesh_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "peers/protocol.h"

namespace wrenlet::peers {
namespace {

rns::Bytes packed(const nlohmann::json& j) {
  auto v = nlohmann::json::to_msgpack(j);
  return rns::Bytes(v.begin(), v.end());
}

// A site-list answer that records the queries it was asked and answers with the owner's kind of
// headers, cookie included.
struct RecordingSiteList {
  std::vector<MeshQuery> queries;
  // The returned function holds a pointer to this struct, so the struct must outlive it. Functions
  // from separate calls append to the same list.
  SiteListAnswer answer() {
    return [this](const MeshQuery& query, bool) {
      queries.push_back(query);
      // Only Access-Control-Allow-Origin may come back to a peer; the other two are here to be
      // filtered out.
      return MeshAnswer{200, "application/json", "{\"sites\": []}",
                        {{"Set-Cookie", "session=secret"},
                         {"Access-Control-Allow-Origin", "*"},
                         {"Content-Security-Policy", "default-src 'self'"}}};
    };
  }
};

// An acceptable request. Tests copy it and change one thing, so a different outcome has one cause.
nlohmann::json site_list_request() {
  return {{"method", "GET"}, {"path", SITE_LIST_PATH}, {"query", nlohmann::json::object()},
          {"body", nlohmann::json::object()}, {"gateway_host", ""}};
}

TEST(MeshServerTest, OnlyGetOfTheSiteListReachesTheSiteList) {
  RecordingSiteList site_list;
  nlohmann::json base = site_list_request();
  auto refused = [](const MeshAnswer& r) {
    return r.status == 403 && r.content_type == "text/plain; charset=utf-8" && r.body == "Forbidden" &&
           r.headers.empty();
  };
  struct Case {
    const char* what;
    rns::Bytes data;
  };
  nlohmann::json root = base, post = base, missing_path = base;
  root["path"] = "/";
  post["method"] = "POST";
  missing_path.erase("path");
  // The site-list request with extra fields beyond the bounds: still GET "/api/sites", but refused.
  nlohmann::json many = base, large = base;
  // Many values in few bytes: an empty string takes one byte in msgpack, so this request stays far
  // smaller than the large one and is refused for its number of values.
  many["query"]["since"] = std::vector<std::string>(300, "");
  large["body"]["note"] = std::string(9000, 'x');
  // Array header 0xdd with the 32-bit count 0x03938700, which is 60,000,000, followed by only 1000
  // empty strings (0xa0). A reader that reserved room by the count would allocate for elements
  // that never arrive.
  rns::Bytes bomb{0xdd, 0x03, 0x93, 0x87, 0x00};
  bomb.resize(bomb.size() + 1000, 0xa0);
  // The deep case is 300 one-element arrays (0x91), each opening the next and none completed; 0xc1
  // is a byte msgpack never uses.
  for (const auto& c : {Case{"absent", {}}, Case{"nil", rns::kPackedNil}, Case{"GET /", packed(root)},
                        Case{"POST", packed(post)}, Case{"no path", packed(missing_path)},
                        Case{"a list", packed(nlohmann::json::array({1, 2}))}, Case{"garbage", rns::Bytes{0xc1, 0x00}},
                        Case{"deep", rns::Bytes(300, 0x91)}, Case{"60 million empty strings", bomb},
                        Case{"too many values", packed(many)}, Case{"too large", packed(large)}})
    EXPECT_TRUE(refused(answer_mesh_request(c.data, site_list.answer()))) << c.what;
  // The refusals alone would not show that the answer function was left uncalled; the empty list
  // does.
  EXPECT_TRUE(site_list.queries.empty());

  // The unchanged request passes, so the refusals above come from the changes and not from the
  // base.
  EXPECT_EQ(answer_mesh_request(packed(base), site_list.answer()).status, 200);
  ASSERT_EQ(site_list.queries.size(), 1u);
  EXPECT_TRUE(site_list.queries[0].empty());
}

TEST(MeshServerTest, QueryFieldsAreReadAsListsOfTexts) {
  struct Case {
    const char* what;
    nlohmann::json query;
    MeshQuery read;
  };
  // A lone text becomes a list of one. A field without a single text, such as n, gets no key
  // instead of an empty list. A query that is no map reads as empty, and the request is still
  // answered.
  for (const auto& c :
       {Case{"one text", {{"since", "2024-01-01"}}, {{"since", {"2024-01-01"}}}},
        Case{"a list", {{"since", {"a", "b"}}}, {{"since", {"a", "b"}}}},
        Case{"other types dropped", {{"since", {"a", 1, nullptr, "b"}}, {"n", 5}}, {{"since", {"a", "b"}}}},
        Case{"no map", nlohmann::json::array({"since"}), {}}}) {
    RecordingSiteList site_list;
    nlohmann::json request = site_list_request();
    request["query"] = c.query;
    answer_mesh_request(packed(request), site_list.answer());
    ASSERT_EQ(site_list.queries.size(), 1u) << c.what;
    EXPECT_EQ(site_list.queries[0], c.read) << c.what;
  }
}

TEST(MeshServerTest, ThePackedAnswerCarriesOnlyThePeersHeaders) {
  RecordingSiteList site_list;
  rns::RequestHandler handler = mesh_request_handler(site_list.answer());
  rns::RequestContext ctx;
  ctx.data = packed(site_list_request());
  auto reply = handler(ctx);
  ASSERT_TRUE(reply);
  // ordered_json compares members in sequence, so this also fixes the field order of the packed
  // map; the refusal below is read as plain json, which ignores order.
  auto map = nlohmann::ordered_json::from_msgpack(*reply);
  EXPECT_EQ(map, nlohmann::ordered_json({{"status", 200},
                                         {"content_type", "application/json"},
                                         {"body", "{\"sites\": []}"},
                                         {"headers", {{"Access-Control-Allow-Origin", "*"}}}}));

  // A refusal's map has the four fields and no headers.
  nlohmann::json root = site_list_request();
  root["path"] = "/";
  ctx.data = packed(root);
  auto refusal = nlohmann::json::from_msgpack(*handler(ctx));
  EXPECT_EQ(refusal, nlohmann::json({{"status", 403},
                                     {"content_type", "text/plain; charset=utf-8"},
                                     {"body", "Forbidden"},
                                     {"headers", nlohmann::json::object()}}));
}

TEST(MeshServerTest, TheHandlerIsServedOnTheRequestPath) {
  RecordingSiteList site_list;
  rns::Destination destination(rns::Identity::generate(), rns::Direction::In, rns::DestinationType::Single, APP_NAME,
                               {ASPECT});
  serve_site_list(destination, site_list.answer());
  // Handlers are looked up by the truncated hash of their path, so the test computes the same key.
  const rns::Destination::HandlerEntry* entry =
      destination.find_handler(rns::truncated_hash(rns::to_bytes(REQUEST_PATH)));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->path, REQUEST_PATH);
  EXPECT_EQ(entry->policy, rns::RequestPolicy::AllowAll);
}

}  // namespace
}  // namespace wrenlet::peers
