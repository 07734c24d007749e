#include "peers/mesh_client.h"

#include <gtest/gtest.h>

#include "rns/transport.h"

namespace wrenlet::peers {
namespace {

std::string sites_json(std::size_t n) {
  std::string s = "{\"name\": \"x\", \"sites\": [";
  for (std::size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + "{\"url\": \"u\"}";
  return s + "]}";
}

TEST(SiteListParseTest, ReadsAListAndRefusesWhatIsNoBoundedList) {
  nlohmann::json list = parse_site_list("{\"name\": \"Caf\\u00e9\", \"sites\": [{\"tags\": [\"a\"]}], \"all_urls\": []}");
  EXPECT_EQ(list["name"], "Caf\u00e9");
  EXPECT_EQ(list["sites"][0]["tags"][0], "a");
  EXPECT_EQ(parse_site_list(sites_json(MAX_SITES))["sites"].size(), MAX_SITES);
  // Brackets inside strings do not count towards the depth.
  EXPECT_NO_THROW(parse_site_list("{\"name\": \"" + std::string(100, '[') + "\\\"{{{\", \"sites\": []}"));

  struct Case {
    const char* what;
    std::string body;
  };
  std::string deep = std::string(MAX_SITE_LIST_DEPTH, '[') + std::string(MAX_SITE_LIST_DEPTH, ']');
  EXPECT_NO_THROW(parse_site_list("{\"sites\": " + deep.substr(1, deep.size() - 2) + "}"));
  std::string too_deep = "{\"sites\": " + deep + "}";
  std::string huge = "{\"name\": \"" + std::string(MAX_SITE_LIST_BYTES, 'a') + "\"}";
  for (const auto& c : {Case{"not JSON", "<html>500</html>"}, Case{"empty", ""}, Case{"truncated", "{\"sites\": ["},
                        Case{"an array", "[1, 2]"}, Case{"text", "\"sites\""}, Case{"too deep", too_deep},
                        Case{"too many sites", sites_json(MAX_SITES + 1)}, Case{"too large", huge}}) {
    try {
      parse_site_list(c.body);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const SharingDisabledError&) {
      ADD_FAILURE() << c.what << " taken for a refusal";
    } catch (const ConnectionError&) {
    }
  }
}

rns::Bytes packed(const nlohmann::json& response) {
  std::vector<std::uint8_t> b = nlohmann::json::to_msgpack(response);
  return rns::Bytes(b.begin(), b.end());
}

nlohmann::json answer(nlohmann::json status, nlohmann::json body) {
  return {{"status", std::move(status)}, {"content_type", "application/json"}, {"body", std::move(body)},
          {"headers", nlohmann::json::object()}};
}

TEST(SiteListResponseTest, StatusDecidesBetweenListRefusalAndFailure) {
  nlohmann::json list = read_site_list_response(packed(answer(200, "{\"name\": \"n\", \"sites\": []}")));
  EXPECT_EQ(list, nlohmann::json({{"name", "n"}, {"sites", nlohmann::json::array()}}));
  // A refusal is a refusal whatever its body says.
  EXPECT_THROW(read_site_list_response(packed(answer(403, "<h1>403</h1>"))), SharingDisabledError);

  rns::Bytes nested(100000, 0x91);  // arrays of one array, far deeper than any reader should follow
  nested.push_back(0xc0);
  rns::Bytes truncated = packed(answer(200, "{}"));
  truncated.pop_back();
  struct Case {
    const char* what;
    rns::Bytes response;
    const char* text;  // nullptr: any text
  };
  for (const auto& c :
       {Case{"status 500", packed(answer(500, "{}")), "Remote returned status 500"},
        Case{"status 302", packed(answer(302, "")), "Remote returned status 302"},
        Case{"status as text", packed(answer("200", "{}")), nullptr},
        Case{"no status", packed({{"body", "{}"}}), nullptr},
        Case{"not a map", packed(nlohmann::json::array({200, "{}"})), nullptr},
        Case{"nil", rns::Bytes{0xc0}, nullptr},
        Case{"empty", rns::Bytes{}, nullptr},
        Case{"truncated", truncated, nullptr},
        Case{"trailing bytes", [] { auto b = packed(answer(200, "{}")); b.push_back(0xc0); return b; }(), nullptr},
        Case{"deep nesting", nested, nullptr},
        Case{"body not text", packed(answer(200, nlohmann::json::object())), nullptr},
        Case{"body not JSON", packed(answer(200, "<html></html>")), nullptr},
        Case{"body past the bound", packed(answer(200, std::string(MAX_SITE_LIST_BYTES + 1, ' '))), nullptr}}) {
    try {
      read_site_list_response(c.response);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const SharingDisabledError&) {
      ADD_FAILURE() << c.what << " taken for a refusal";
    } catch (const ConnectionError& e) {
      if (c.text) {
        EXPECT_STREQ(e.what(), c.text) << c.what;
      }
    }
  }
}

TEST(FetchTest, MalformedHashesFailAsConnectionFailuresAtOnce) {
  rns::Transport transport;
  for (const char* hash : {"", "xyz", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef00",
                           "0123456789abcdef0123456789abcdeg"}) {
    try {
      fetch_remote_sites(transport, hash, "");
      ADD_FAILURE() << hash << " was fetched";
    } catch (const ConnectionError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid destination hash ") + hash);
    }
  }
}

}  // namespace
}  // namespace wrenlet::peers
