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
