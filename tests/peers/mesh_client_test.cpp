/*
 * Checks how a peer's site list is read, from the packed response down to the single entry, with
 * nearly all input built in memory. parse_site_list turns text into JSON under whole-list bounds,
 * and check_site_list then drops entries that break a per-entry bound. parse_checked_site_list
 * does both in one pass, so read_both_ways runs the two routes on the same text and demands equal
 * results or equal failures. The later tests cover the step before, where the response's status
 * and sharing header choose between a list, a refusal and a connection failure, and the check of
 * the destination hash before a fetch.
 */
#include "peers/mesh_client.h"

#include <gtest/gtest.h>

#include <functional>

#include "peers/subscriptions.h"
#include "rns/transport.h"

namespace wrenlet::peers {
namespace {

// Two sites give {"name": "x", "sites": [{"url": "u"},{"url": "u"}]}. The entries have no title:
// the text serves to test the number of sites, not their content.
std::string sites_json(std::size_t n) {
  std::string s = "{\"name\": \"x\", \"sites\": [";
  for (std::size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + "{\"url\": \"u\"}";
  return s + "]}";
}

TEST(SiteListParseTest, ReadsAListAndRefusesWhatIsNoBoundedList) {
  // The doubled backslash leaves the escape in the JSON text, so the parser has to decode it; the
  // expected value below holds the character itself.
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
  // Taking one bracket off each end leaves one array fewer than the bound, and the object around
  // them fills the last level: 31 + 1 = 32 is accepted. The full text in too_deep makes 33 and
  // must fail.
  EXPECT_NO_THROW(parse_site_list("{\"sites\": " + deep.substr(1, deep.size() - 2) + "}"));
  std::string too_deep = "{\"sites\": " + deep + "}";
  // The name alone is as long as the whole text may be, so the characters around it push the text
  // past the bound.
  std::string huge = "{\"name\": \"" + std::string(MAX_SITE_LIST_BYTES, 'a') + "\"}";
  for (const auto& c : {Case{"not JSON", "<html>500</html>"}, Case{"empty", ""}, Case{"truncated", "{\"sites\": ["},
                        Case{"an array", "[1, 2]"}, Case{"text", "\"sites\""}, Case{"too deep", too_deep},
                        Case{"too many sites", sites_json(MAX_SITES + 1)}, Case{"too large", huge}}) {
    // Bad content must surface as a ConnectionError. A SharingDisabledError would tell the user
    // that the peer refused, which none of these texts says. An exception of another type leaves
    // the test body and fails it too.
    try {
      parse_site_list(c.body);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const SharingDisabledError&) {
      ADD_FAILURE() << c.what << " taken for a refusal";
    } catch (const ConnectionError&) {
    }
  }
}

void expect_same(const CheckedSiteList& a, const CheckedSiteList& b, const std::string& what) {
  EXPECT_EQ(a.name, b.name) << what;
  EXPECT_EQ(a.skipped, b.skipped) << what;
  EXPECT_EQ(a.all_urls, b.all_urls) << what;
  // Stops here on a mismatch, because the loop below indexes both lists by the length of the
  // first. ASSERT_EQ returns from this function only, so the calling test goes on.
  ASSERT_EQ(a.sites.size(), b.sites.size()) << what;
  for (std::size_t i = 0; i < a.sites.size(); ++i) {
    EXPECT_EQ(a.sites[i].url, b.sites[i].url) << what << " #" << i;
    EXPECT_EQ(a.sites[i].title, b.sites[i].title) << what << " #" << i;
    EXPECT_EQ(a.sites[i].note, b.sites[i].note) << what << " #" << i;
    EXPECT_EQ(a.sites[i].tags, b.sites[i].tags) << what << " #" << i;
  }
}

// The list read into JSON and checked, and the list checked as it is read: the same, or the
// same failure (its message) from both.
std::string failure_of(const std::function<void()>& read) {
  try {
    // Success gives an empty text. A broken whole-list bound is caught first and marked with
    // "bound: ", so the two readers must agree on the kind of failure as well as on its message.
    read();
  } catch (const ListBoundError& e) {
    return std::string("bound: ") + e.what();
  } catch (const FetchError& e) {
    return e.what();
  }
  return "";
}

// The results are compared only when both reads succeed, since a failed read assigns nothing. The
// list returned is the one read through JSON, and it is still empty if that read failed.
CheckedSiteList read_both_ways(const std::string& body, const std::string& what) {
  CheckedSiteList through_json, direct;
  std::string json_failure = failure_of([&] { through_json = check_site_list(parse_site_list(body)); });
  std::string direct_failure = failure_of([&] { direct = parse_checked_site_list(body); });
  EXPECT_EQ(json_failure, direct_failure) << what;
  if (json_failure.empty() && direct_failure.empty()) expect_same(through_json, direct, what);
  return through_json;
}

// A list of one site built from the given member texts (raw JSON), then read and checked as a
// sync reads and checks it, both ways.
CheckedSiteList read_one_site(const std::string& members) {
  // The label is cut to 200 characters because some cases hold megabytes, which would flood a
  // failure message.
  return read_both_ways("{\"name\": \"n\", \"sites\": [{" + members + "}]}", members.substr(0, 200));
}

// The count leaves out the two quotes, so quoted(MAX_TAG_BYTES) is a text exactly at its bound.
std::string quoted(std::size_t bytes, char c = 'a') { return "\"" + std::string(bytes, c) + "\""; }

// The tags are all different (t0, t1, t2 and so on), so n of them stay n even for a reader that
// merges repeats.
std::string tags_of(std::size_t n) {
  std::string tags = "[";
  for (std::size_t i = 0; i < n; ++i) tags += std::string(i ? "," : "") + "\"t" + std::to_string(i) + "\"";
  return tags + "]";
}

TEST(SiteListBoundsTest, EntriesBeyondAPerEntryBoundAreSkippedAndCounted) {
  const std::string url = "\"url\": \"https://a.example/\", ";
  struct Case {
    const char* what;
    std::string members;
    bool kept;
  };
  const std::string long_url = "\"url\": \"https://a.example/" + std::string(MAX_ADDRESS_BYTES - 20, 'p') + "\", ";
  // Titles, notes, tags and the number of tags are each tried at the bound and one past it, which
  // shows that the bound itself is still allowed. Texts of 8 << 20 characters (8 MiB) are far
  // beyond their bound but within that of the whole list, so they cost the entry and not the list.
  // Wrong types are skipped like excess length, while members the reader does not know do no harm,
  // whatever their size or shape.
  for (const auto& c : {
           Case{"plain", url + "\"title\": \"t\", \"note\": \"\", \"tags\": [\"x\"]", true},
           Case{"address at the bound", long_url + "\"title\": \"t\"", true},
           Case{"address past the bound", "\"url\": \"https://a.example/" + std::string(MAX_ADDRESS_BYTES, 'p') +
                                              "\", \"title\": \"t\"", false},
           Case{"title at the bound", url + "\"title\": " + quoted(MAX_TITLE_BYTES), true},
           Case{"title past the bound", url + "\"title\": " + quoted(MAX_TITLE_BYTES + 1), false},
           Case{"note at the bound", url + "\"title\": \"t\", \"note\": " + quoted(MAX_NOTE_BYTES), true},
           Case{"note past the bound", url + "\"title\": \"t\", \"note\": " + quoted(MAX_NOTE_BYTES + 1), false},
           // Written longer than any text may be: the reader never holds it whole, and it still counts.
           Case{"note of megabytes", url + "\"title\": \"t\", \"note\": \"\\\"" + std::string(8 << 20, 'n') + "\\\"\"",
                false},
           Case{"title of megabytes", url + "\"title\": " + quoted(8 << 20), false},
           Case{"tag at the bound", url + "\"title\": \"t\", \"tags\": [" + quoted(MAX_TAG_BYTES) + "]", true},
           Case{"tag past the bound", url + "\"title\": \"t\", \"tags\": [" + quoted(MAX_TAG_BYTES + 1) + "]", false},
           Case{"tags at the bound", url + "\"title\": \"t\", \"tags\": " + tags_of(MAX_TAGS_PER_SITE), true},
           Case{"tags past the bound", url + "\"title\": \"t\", \"tags\": " + tags_of(MAX_TAGS_PER_SITE + 1), false},
           // Bounds are on the text as decoded: an escape is one character, however it is written.
           Case{"escaped tag at the bound",
                url + "\"title\": \"t\", \"tags\": [\"" + [] {
                  std::string s;
                  // Six characters in the JSON text decode to the single byte "A". The tag is thus
                  // written six times as long as the bound and still fits it exactly.
                  for (std::size_t i = 0; i < MAX_TAG_BYTES; ++i) s += "\\u0041";
                  return s;
                }() + "\"]",
                true},
           Case{"tag not text", url + "\"title\": \"t\", \"tags\": [[\"x\"]]", false},
           Case{"tags not a list", url + "\"title\": \"t\", \"tags\": \"x\"", false},
           Case{"title an object", url + "\"title\": {\"a\": 1}", false},
           Case{"unknown members passed over", url + "\"title\": \"t\", \"extra\": [[[" + quoted(8 << 20) +
                                                   "]]], \"last_modified\": " + quoted(1000),
                true},
       }) {
    // Goes through both readers, so each case also checks that they agree. An entry is either kept
    // or counted as skipped, never both.
    CheckedSiteList list = read_one_site(c.members);
    EXPECT_EQ(list.sites.size(), c.kept ? 1u : 0u) << c.what;
    EXPECT_EQ(list.skipped, c.kept ? 0u : 1u) << c.what;
  }
}

TEST(SiteListBoundsTest, ListsBeyondAWholeListBoundAreRefused) {
  // Gives n + 3 values: the zeros, the outer object and two arrays; member names do not count.
  // With the bound of 1000000, 999997 zeros are just accepted and 999998 are refused.
  auto many_values = [](std::size_t n) {
    std::string s = "{\"sites\": [], \"padding\": [";
    for (std::size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
    return s + "]}";
  };
  // Inside the object of the nesting case these arrays reach level 33. They sit in a member the
  // reader has no use for, which shows that depth is counted there too.
  std::string deep = std::string(MAX_SITE_LIST_DEPTH, '[') + std::string(MAX_SITE_LIST_DEPTH, ']');
  // The values of a list at the bound: the object, the two arrays, and the padding.
  EXPECT_NO_THROW(parse_site_list(many_values(MAX_SITE_LIST_VALUES - 3)));
  struct Case {
    const char* what;
    std::string body;
    const char* reason;
  };
  // One site whose tags hold millions of empty texts: refused at the values' bound, long before
  // the end of the list.
  std::string empty_tags = "{\"sites\": [{\"url\": \"u\", \"title\": \"t\", \"tags\": [";
  // Two million empty texts take about 6 MB, well below the 64 MiB bound, so the number of values
  // is what stops the reader and not the size.
  for (std::size_t i = 0; i < 2 * MAX_SITE_LIST_VALUES; ++i) empty_tags += i ? ",\"\"" : "\"\"";
  empty_tags += "]}]}";
  std::string urls = "{\"all_urls\": [";
  // Runs up to and including MAX_SITES, which makes one address too many: all_urls has the same
  // limit as the sites.
  for (std::size_t i = 0; i <= MAX_SITES; ++i) urls += i ? ",\"u\"" : "\"u\"";
  urls += "]}";
  for (const auto& c : {
           Case{"values", many_values(MAX_SITE_LIST_VALUES - 2), "it holds more than 1000000 values"},
           Case{"empty tags", empty_tags, "it holds more than 1000000 values"},
           Case{"nesting", "{\"other\": " + deep + "}", "it is nested more than 32 levels deep"},
           Case{"sites", sites_json(MAX_SITES + 1), "it lists more than 50000 sites"},
           Case{"addresses", urls, "it lists more than 50000 addresses"},
           Case{"bytes", "{\"name\": " + quoted(MAX_SITE_LIST_BYTES) + "}", "it is larger than 64 MiB"},
       }) {
    // Only ListBoundError is caught, so any other failure ends the test. Comparing reason() makes
    // sure that the bound meant by the case was hit and not another one.
    try {
      parse_site_list(c.body);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const ListBoundError& e) {
      EXPECT_EQ(e.reason(), c.reason) << c.what;
    }
  }
}

TEST(SiteListBoundsTest, NamesAndAddressesBeyondTheirBoundsAreLeftOut) {
  // One length just past the bound and one of 8 MiB, since a text that is slightly too long and a
  // huge one must end the same way.
  for (std::size_t length : {MAX_ADDRESS_BYTES + 1, std::size_t{8} << 20}) {
    std::string long_url = "https://a.example/" + std::string(length, 'p');
    // A name or address that is too long does not fail the list. The name is left unset, and the
    // address is dropped while its neighbours keep their order.
    CheckedSiteList list = check_site_list(parse_site_list(
        "{\"name\": " + quoted(length) + ", \"sites\": [], \"all_urls\": [\"https://b.example/\", \"" + long_url +
        "\", \"https://c.example/\"]}"));
    EXPECT_FALSE(list.name) << length;
    // Must hold before the next line dereferences the value; an absent address list would
    // otherwise be read.
    ASSERT_TRUE(list.all_urls);
    EXPECT_EQ(*list.all_urls, (std::vector<std::string>{"https://b.example/", "https://c.example/"})) << length;
  }
}

// The tag stays one tag: "a,b,c" becomes "a b c" and is not split, so the site still has two tags.
TEST(SiteListBoundsTest, ACommaInsideATagBecomesABlank) {
  CheckedSiteList list = read_one_site("\"url\": \"u\", \"title\": \"t\", \"tags\": [\"a,b,c\", \"d\"]");
  ASSERT_EQ(list.sites.size(), 1u);
  EXPECT_EQ(list.sites[0].tags, (std::vector<std::string>{"a b c", "d"}));
}

// No expected values are given here. The test asks only that the two readers agree, so a change to
// how odd input is treated has to be made in both.
TEST(SiteListBoundsTest, ReadingStraightIntoRecordsKeepsWhatTheChecksKeep) {
  // Neither byte can occur in valid UTF-8. Both readers must treat such text alike in names,
  // addresses, titles, notes and tags.
  const std::string bad_utf8 = "\xff\xfe";
  for (const std::string& body : {
           std::string("{\"name\": \"n\", \"sites\": [{\"url\": \"u\", \"title\": \"t\"}], \"all_urls\": [\"u\"]}"),
           // Repeated members count with their last value; a site spoiled by one stays so.
           std::string("{\"sites\": [{\"url\": 5, \"url\": \"u\", \"title\": \"t\", \"title\": null}]}"),
           std::string("{\"sites\": [{\"url\": \"u\", \"title\": \"t\", \"note\": \"x\", \"note\": null}]}"),
           std::string("{\"sites\": [{\"url\": \"u\", \"title\": \"t\", \"tags\": [\"a\"], \"tags\": null},"
                       " {\"url\": \"v\", \"title\": \"t\", \"tags\": null, \"tags\": [\"b,c\"]},"
                       " {\"url\": \"w\", \"title\": \"t\", \"tags\": 3}, {\"url\": \"x\", \"title\": \"t\", \"tags\": [1]}]}"),
           std::string("{\"sites\": [{\"url\": [1], \"url\": \"u\", \"title\": \"t\"}, {\"url\": \"\", \"title\": \"t\"},"
                       " {\"title\": \"t\"}, {\"url\": \"u\"}, {\"url\": \"u\", \"title\": \"t\", \"note\": 7},"
                       " {\"url\": \"u\", \"title\": \"t\", \"last_modified\": {\"a\": [1]}}]}"),
           // Entries that are no site, a list of sites named twice, and sites null.
           std::string("{\"sites\": [1, \"s\", null, [2], {}], \"name\": 3}"),
           std::string("{\"sites\": [{\"url\": \"a\", \"title\": \"t\"}, 1], \"sites\": [{\"url\": \"b\", \"title\": \"t\"}]}"),
           std::string("{\"sites\": [{\"url\": \"a\", \"title\": \"t\"}], \"sites\": null, \"name\": [\"x\"]}"),
           std::string("{\"name\": \"a\", \"name\": \"" + bad_utf8 + "b\", \"all_urls\": [\"x\"], \"all_urls\": [\"" +
                       bad_utf8 + "\"]}"),
           std::string("{\"sites\": [{\"url\": \"" + bad_utf8 + "\", \"title\": \"" + bad_utf8 + "\", \"note\": \"" +
                       bad_utf8 + "\", \"tags\": [\"" + bad_utf8 + ",\"]}]}"),
           // Failures: each way fails alike.
           std::string("{\"sites\": 3}"), std::string("{\"sites\": {}}"), std::string("{\"all_urls\": [1]}"),
           std::string("{\"all_urls\": null}"), std::string("[]"), std::string("{\"sites\": [}"), std::string(""),
           sites_json(MAX_SITES + 1),
       }) {
    read_both_ways(body, body.substr(0, 200));
  }
}

rns::Bytes packed(const nlohmann::json& response) {
  std::vector<std::uint8_t> b = nlohmann::json::to_msgpack(response);
  return rns::Bytes(b.begin(), b.end());
}

// The status is a JSON value and not an int, so that a case can send it as text. The body is
// usually JSON written as text, which the reader has to decode a second time after the MessagePack
// around it.
nlohmann::json answer(nlohmann::json status, nlohmann::json body) {
  return {{"status", std::move(status)}, {"content_type", "application/json"}, {"body", std::move(body)},
          {"headers", nlohmann::json::object()}};
}

TEST(SiteListResponseTest, StatusDecidesBetweenListRefusalAndFailure) {
  // With status 200 the result is the list itself; status, content type and headers are gone.
  nlohmann::json list = read_site_list_response(packed(answer(200, "{\"name\": \"n\", \"sites\": []}")));
  EXPECT_EQ(list, nlohmann::json({{"name", "n"}, {"sites", nlohmann::json::array()}}));
  // A refusal is a refusal whatever its body says.
  EXPECT_THROW(read_site_list_response(packed(answer(403, "<h1>403</h1>"))), SharingDisabledError);

  rns::Bytes nested(100000, 0x91);  // arrays of one array, far deeper than any reader should follow
  // 0xc0 is nil and fills the innermost array, so these bytes are complete MessagePack and not
  // merely cut short.
  nested.push_back(0xc0);
  rns::Bytes truncated = packed(answer(200, "{}"));
  // nlohmann::json writes members in the order of their names, so "status" comes last and 200 is
  // packed as 0xcc 0xc8. Dropping the last byte leaves a number without its value.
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
      // The exact message matters only for statuses other than 200 and 403, which it has to name.
      // For malformed responses the kind of failure is enough.
      if (c.text) {
        EXPECT_STREQ(e.what(), c.text) << c.what;
      }
    }
  }
}

// A 403 says friends only only through its header; any other header shape leaves a plain refusal,
// as an answer was read before the header existed, and the header on a 200 changes nothing.
TEST(SiteListResponseTest, TheSharingHeaderTellsFriendsOnlyFromSharingOff) {
  // The body follows the status, so a 200 carries a readable list and a 403 an error text. That
  // leaves the headers, which replace those set by answer(), as the only thing that differs
  // between the cases below.
  auto with_headers = [](int status, nlohmann::json headers) {
    nlohmann::json a = answer(status, status == 200 ? "{\"sites\": []}" : "{\"error\": \"sharing disabled\"}");
    a["headers"] = std::move(headers);
    return packed(a);
  };
  struct Case {
    const char* what;
    nlohmann::json headers;
    bool friends_only;
  };
  // Friends only needs the exact header name, in the same case, with the exact text as its value,
  // inside a map. Everything else is a plain refusal and must not turn into a connection failure.
  for (const auto& c : {Case{"marked", {{"Access-Control-Allow-Origin", "*"}, {SHARING_HEADER, FRIENDS_ONLY}}, true},
                        Case{"no headers", nlohmann::json::object(), false},
                        Case{"another value", {{SHARING_HEADER, "everyone"}}, false},
                        Case{"name in other case", {{"x-wrenlet-sharing", FRIENDS_ONLY}}, false},
                        Case{"value not text", {{SHARING_HEADER, 1}}, false},
                        Case{"headers a list", nlohmann::json::array({SHARING_HEADER, FRIENDS_ONLY}), false},
                        Case{"headers nil", nullptr, false}}) {
    // Both handlers check the flag, so a marked answer that ends as a plain refusal fails the test
    // just as the reverse does.
    try {
      read_site_list_response(with_headers(403, c.headers));
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const FriendsOnlyError& e) {
      EXPECT_TRUE(c.friends_only) << c.what;
      EXPECT_STREQ(e.what(), "That instance shares with friends only; your request was sent.");
    } catch (const SharingDisabledError& e) {
      EXPECT_FALSE(c.friends_only) << c.what;
      EXPECT_STREQ(e.what(), "That instance has sharing disabled.");
    }
  }
  EXPECT_NO_THROW(read_site_list_response(with_headers(200, {{SHARING_HEADER, FRIENDS_ONLY}})));
}

TEST(FetchTest, MalformedHashesFailAsConnectionFailuresAtOnce) {
  // This transport is given no interface, so the hash has to be refused before any peer is needed.
  rns::Transport transport;
  // A valid hash has 32 hex digits. Among these are one of 31 digits, one of 34, and one of the
  // right length that ends in "g", so both length and digits are checked.
  for (const char* hash : {"", "xyz", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef00",
                           "0123456789abcdef0123456789abcdeg"}) {
    try {
      fetch_remote_sites(transport, hash, "");
      ADD_FAILURE() << hash << " was fetched";
    } catch (const ConnectionError& e) {
      // The message repeats the hash as it was given, so a user can see which entry was mistyped.
      EXPECT_EQ(std::string(e.what()), std::string("Invalid destination hash ") + hash);
    }
  }
}

}  // namespace
}  // namespace wrenlet::peers
