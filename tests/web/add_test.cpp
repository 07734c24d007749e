/*
 * Drives the add, manual-entry and bookmark handlers against a temporary database and a fake web,
 * then checks the returned text, the stored rows and the tags. A submitted address is answered
 * from the fake site's table of pages and failures; a fetch that fails as blocked leads to the
 * manual-entry form, whose handler stores what was typed even though the site cannot be fetched.
 * Semantic search is off unless a test turns it on, as the two about embedding do. Those two also
 * reset the model worker and the loaded models before they end, because that state belongs to the
 * process and not to the fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "semantic/deferred_embedding.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "storage/tags.h"
#include "support/fake_site.h"
#include "support/temp_home.h"
#include "web/dispatch.h"
#include "web/handlers.h"

namespace wrenlet::web {
namespace {

using wrenlet::testing::FakeSite;

class AddTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database has to be set up before a setting can be stored in it.
    storage::init_db();
    // Keeps model work out of tests that are not about it; the embedding tests set this back to 1
    // themselves.
    storage::set_setting("semantic_search", "0");
  }
  // Builds the fields a handler receives. A name that is not listed stays absent instead of being
  // empty, and a name listed twice keeps its last value. Values are plain C strings, so a
  // temporary string's c_str() is fine as long as the handler is called in the same expression.
  static FormFields form(std::initializer_list<std::pair<const char*, const char*>> fields) {
    FormFields f;
    for (auto& [k, v] : fields) f[k] = {v};
    return f;
  }
  // Looks the page up by its stored address, so the normal form is needed here. An unknown page
  // and a page without tags both give an empty list; use page() to tell them apart.
  std::vector<std::string> tags_of(const std::string& url) {
    auto db = storage::get_db();
    auto row = db->query_one("SELECT id FROM pages WHERE url = ?", {url});
    return row ? storage::_get_page_tags(row->integer("id"), *db) : std::vector<std::string>{};
  }
  // A message as the add pages show it first: a report, or a refusal.
  static std::string ok(const std::string& text) {
    // The paragraph is left open on purpose: a case that adds the closing tag pins the whole
    // message, while one that stops early, such as "Error: ", accepts any text after it.
    return "<p class=\"message ok\" role=\"status\" id=\"add-message\">" + text;
  }
  static std::string alert(const std::string& text) {
    return "<p class=\"message error\" role=\"alert\" id=\"add-message\">" + text;
  }
  // Gives the whole row for an address in its stored form, or nothing when no such page was saved.
  std::optional<storage::Row> page(const std::string& url) {
    auto db = storage::get_db();
    return db->query_one("SELECT * FROM pages WHERE url = ?", {url});
  }
  // Members are built before SetUp runs, so init_db already sees the temporary HOME. They go in
  // reverse order: the site puts the saved pipeline back first, then the home resets the pool and
  // deletes its directory.
  wrenlet::testing::TempHome home;
  FakeSite site;
};

TEST_F(AddTest, FormsCarryTheCsrfField) {
  RequestData d;
  d.path = "/add";
  auto r = dispatch_request(d);
  EXPECT_NE(r.body.find("<h1>add url</h1>"), std::string::npos);
  EXPECT_NE(r.body.find("name=\"_csrf\" value=\"" + _get_csrf_token() + "\""), std::string::npos);
  // The same path serves both forms; the type in the query selects the subscribe one, which posts
  // to a different address.
  d.query["type"] = {"subscribe"};
  auto s = dispatch_request(d);
  EXPECT_NE(s.body.find("action=\"/subscriptions/add\""), std::string::npos);
  EXPECT_NE(s.body.find("<h1>subscribe</h1>"), std::string::npos);
}

TEST_F(AddTest, SubmitMessages) {
  site.page("https://site.example/a", "A title");
  site.fail("https://notfound.example/", "HTTP error 404 for https://notfound.example/ " + std::string(200, 'x'));
  site.refuse("https://private.example/", "URL resolves to blocked address: 10.0.0.7");
  struct Case {
    const char* url;
    std::string message;
  };
  // The fake site knows only the https address, so the http case passes only if the address is
  // normalized before the fetch, and the message shows the normalized form. In the last case the
  // failure text is 245 characters long: 45 up to and including the space after the address, then
  // 200 times x. The page shows the first 100, hence 100 - 45 = 55 times x.
  const Case cases[] = {
      {"", alert("URL is required.</p>")},
      {"   ", alert("URL is required.</p>")},
      {"ftp://site.example/", alert("URL must start with http:// or https://</p>")},
      {"http://site.example/a", ok("Indexed: https://site.example/a</p>")},
      {"https://private.example/", alert("Error: URL resolves to blocked address: 10.0.0.7</p>")},
      {"https://bad.example:99999/", alert("Error: ")},
      {"https://[oops/", alert("Error: ")},
      {"https://notfound.example/",
       alert("Error: could not fetch or index that URL. HTTP error 404 for https://notfound.example/ ") +
           std::string(100 - 45, 'x') + "</p>"},
  };
  for (const auto& c : cases) {
    // The note and tags hold quotes, angle brackets and an ampersand, so that the refusals below
    // also prove the escaping.
    auto r = handle_add_submit(form({{"url", c.url}, {"note", " a \"note\" <x> "}, {"tags", "t&u"}}));
    EXPECT_EQ(r.status, 200);
    const auto message = r.body.find(c.message);
    EXPECT_NE(message, std::string::npos) << c.url << "\n" << r.body;
    EXPECT_LT(message, r.body.find("<form")) << "the message comes first";
    // The role inside the expected message tells a refusal from a success, so the cases need no
    // separate flag.
    if (c.message.find("role=\"alert\"") != std::string::npos) {
      // Every refusal shows the fields as typed, escaped, and ties the address to the message.
      EXPECT_NE(r.body.find("id=\"add-url\" value=\"" + esc(c.url) + "\""), std::string::npos) << c.url;
      EXPECT_NE(r.body.find("id=\"add-note\" value=\" a &quot;note&quot; &lt;x&gt; \""), std::string::npos) << c.url;
      EXPECT_NE(r.body.find("id=\"add-tags\" value=\"t&amp;u\""), std::string::npos) << c.url;
      EXPECT_NE(r.body.find("aria-invalid=\"true\" aria-describedby=\"add-message\""), std::string::npos) << c.url;
    } else {
      // A saved page empties the form for the next one.
      EXPECT_NE(r.body.find("id=\"add-url\" value=\"\""), std::string::npos);
      EXPECT_NE(r.body.find("id=\"add-note\" value=\"\""), std::string::npos);
      EXPECT_EQ(r.body.find("aria-invalid"), std::string::npos);
    }
  }
}

// Every field of the add pages has a label of its own.
TEST_F(AddTest, FieldsAreLabelled) {
  // The third page below is the manual-entry form, which appears only after a fetch that fails as
  // blocked.
  site.fail("https://shy.example/", "Site blocks automated access: 403", acquisition::FetchFailure::kBlocked);
  RequestData d;
  d.path = "/add";
  // Works on a copy of the request, so d is still the plain add request when the list below uses
  // it.
  const std::string subscribe = [&] {
    RequestData s = d;
    s.query["type"] = {"subscribe"};
    return dispatch_request(s).body;
  }();
  const std::string pages[] = {dispatch_request(d).body, subscribe,
                               handle_add_submit(form({{"url", "https://shy.example/"}})).body};
  // Matches an opening tag up to the first closing bracket, which relies on such brackets being
  // escaped inside attribute values.
  const std::regex field(R"(<(input|textarea) [^>]*>)");
  for (const auto& body : pages) {
    int fields = 0;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), field); it != std::sregex_iterator(); ++it) {
      const std::string tag = it->str();
      // Hidden fields are not shown to the user and need no label.
      if (tag.find("type=\"hidden\"") != std::string::npos) continue;
      ++fields;
      std::smatch id;
      // The space before id keeps the pattern from matching the end of a longer attribute name
      // such as data-id. It is an ASSERT because the captured id is used right after.
      ASSERT_TRUE(std::regex_search(tag, id, std::regex(R"re( id="([^"]+)")re"))) << tag;
      EXPECT_NE(body.find("<label for=\"" + id[1].str() + "\">"), std::string::npos) << tag;
    }
    // Without this, a page with no visible field would pass with nothing checked.
    EXPECT_GT(fields, 0);
  }
}

TEST_F(AddTest, TagsAndNotesOnAddingAgain) {
  site.page("https://site.example/a", "A");
  handle_add_submit(form({{"url", "https://site.example/a"}, {"note", "first"}, {"tags", "One, TWO"}}));
  EXPECT_EQ(tags_of("https://site.example/a"), (std::vector<std::string>{"one", "two"}));
  // Neither note nor tags are sent this time, and the two are treated differently, as the next
  // checks show.
  handle_add_submit(form({{"url", "https://site.example/a"}}));
  EXPECT_EQ(tags_of("https://site.example/a"), (std::vector<std::string>{"one", "two"})) << "no tags typed: kept";
  // Unlike tags, a note that is left out overwrites the stored one, so "first" is gone.
  EXPECT_EQ(page("https://site.example/a")->text("note"), "");
  handle_add_submit(form({{"url", "https://site.example/a"}, {"note", "second"}, {"tags", "three"}}));
  // Typed tags replace the earlier set and are not added to it: one and two are no longer on the
  // page.
  EXPECT_EQ(tags_of("https://site.example/a"), std::vector<std::string>{"three"});
  EXPECT_EQ(page("https://site.example/a")->text("note"), "second");
}

TEST_F(AddTest, RefusingSitesLeadToManualEntry) {
  site.fail("https://shy.example/", "Site blocks automated access: 403", acquisition::FetchFailure::kBlocked);
  site.fail("https://redir.example/", "403 Client Error for url: https://redir.example/to",
            acquisition::FetchFailure::kBlocked);
  // The kind of the failure decides, not its words: addresses put any word into a message.
  struct NotBlocked {
    const char* url;
    const char* text;
    acquisition::FetchFailure kind;
  };
  // These messages contain 403, "block" and "cloudflare", words that a search of the text could
  // take for a blocked site, but their kinds say otherwise.
  for (const NotBlocked& c : {
           NotBlocked{"https://site.example/issues/403", "404 Client Error for url: https://site.example/issues/403",
                      acquisition::FetchFailure::kErrorStatus},
           NotBlocked{"https://blockchain.example/", "Fetching https://blockchain.example/ failed: Could not connect",
                      acquisition::FetchFailure::kNetwork},
           NotBlocked{"https://cloudflare-status.example/", "Response too slow: from https://cloudflare-status.example/",
                      acquisition::FetchFailure::kTooSlow},
       }) {
    site.fail(c.url, c.text, c.kind);
    auto r = handle_add_submit(form({{"url", c.url}}));
    EXPECT_EQ(r.body.find("manual entry"), std::string::npos) << c.url;
    EXPECT_NE(r.body.find("Error: could not fetch or index that URL. " + esc(c.text)), std::string::npos) << r.body;
  }
  // Both sites fail with the blocked kind though their messages share no wording, and both must
  // lead to the same form with the note and tags carried over.
  for (const char* url : {"https://shy.example/", "https://redir.example/"}) {
    auto r = handle_add_submit(form({{"url", url}, {"note", "a \"quoted\" note"}, {"tags", "x<y"}}));
    EXPECT_NE(r.body.find("<h1>add url (manual entry)</h1>"), std::string::npos) << url;
    EXPECT_NE(r.body.find("<input type=\"hidden\" name=\"url\" value=\"" + std::string(url) + "\">"), std::string::npos);
    EXPECT_NE(r.body.find("name=\"note\" value=\"a &quot;quoted&quot; note\""), std::string::npos);
    EXPECT_NE(r.body.find("name=\"tags\" value=\"x&lt;y\""), std::string::npos);
    EXPECT_EQ(r.body.find("Site blocks"), std::string::npos) << "the failure text is not shown";
  }
  // A blocked fetch stores nothing; the page exists only after the manual form is submitted.
  EXPECT_FALSE(page("https://shy.example/"));

  auto saved = handle_add_manual_submit(form({{"url", "http://shy.example"}, {"manual_title", "Shy <site>"},
                                              {"manual_description", std::string(250, 'd').c_str()},
                                              {"tags", "Manual"}}));
  EXPECT_NE(saved.body.find("Added manually: <a href=\"https://shy.example/\" rel=\"noreferrer noopener\">"
                            "Shy &lt;site&gt;</a>"),
            std::string::npos)
      << saved.body;
  auto row = page("https://shy.example/");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("body"), std::string(250, 'd'));
  EXPECT_EQ(row->text("summary"), std::string(200, 'd'));
  EXPECT_EQ(tags_of("https://shy.example/"), std::vector<std::string>{"manual"});
}

TEST_F(AddTest, ManualSubmitRefusalsAndUnsafeAddresses) {
  EXPECT_NE(handle_add_manual_submit(form({{"manual_title", "t"}, {"manual_description", "d"}})).body.find(
                "URL is required."),
            std::string::npos);
  // The title is there and only the description is missing, so one missing field is enough for a
  // refusal.
  EXPECT_NE(handle_add_manual_submit(form({{"url", "https://x.example/"}, {"manual_title", "t"}})).body.find(
                "Title and description are required for manual entry."),
            std::string::npos);
  // Port 70000 is above the highest possible port, 65535, so the address cannot be used. Only the
  // start of the message is checked.
  EXPECT_NE(handle_add_manual_submit(form({{"url", "https://x.example:70000/"}, {"manual_title", "t"},
                                           {"manual_description", "d"}}))
                .body.find(alert("Error: ")),
            std::string::npos);
  // The entry is still accepted, but its title appears as plain text where other entries get a
  // link. The second check covers the rest of the page, where the address must not turn up as a
  // link either.
  auto r = handle_add_manual_submit(
      form({{"url", "javascript:alert(1)"}, {"manual_title", "Script"}, {"manual_description", "d"}}));
  EXPECT_NE(r.body.find(ok("Added manually: Script</p>")), std::string::npos) << "no link to a script address";
  EXPECT_EQ(r.body.find("href=\"javascript:"), std::string::npos);
}

TEST_F(AddTest, ManualSubmitReportsEmbeddingFailuresAndKeepsThePage) {
  // Manual entry reports embedding errors only if it tries to embed, so the setting from SetUp is
  // reversed.
  storage::set_setting("semantic_search", "1");
  setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
  // Model files that are there but damaged: loading them fails, and that is reported.
  std::filesystem::create_directories(semantic::MODEL_DIR());
  { std::ofstream(semantic::MODEL_DIR() / "model.onnx") << "not a model"; }
  { std::ofstream(semantic::MODEL_DIR() / "tokenizer.json") << "{}"; }
  ::testing::internal::CaptureStdout();
  auto r = handle_add_manual_submit(
      form({{"url", "https://m.example/"}, {"manual_title", "M"}, {"manual_description", "about m"}}));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(r.body.find("Added manually: "), std::string::npos);
  // The failure goes to standard output, while the page still reports the entry as added.
  EXPECT_NE(out.find("Error generating embeddings: "), std::string::npos);
  // The row has to survive the failed embedding.
  EXPECT_TRUE(page("https://m.example/"));
  // The worker and the loaded models outlive the fixture, so they are cleared here to keep the
  // damaged files from affecting later tests.
  semantic::reset_model_worker_for_tests();
  semantic::forget_models_for_tests();
}

// A refused manual entry keeps everything typed: a missing title or description brings the
// manual-entry page back with the other field filled in; an address that cannot be used goes back
// to the add form with it.
TEST_F(AddTest, ManualRefusalsKeepWhatWasTyped) {
  struct Case {
    const char* title;
    const char* description;
  };
  // The two cases mirror each other: a title with a description of spaces only, then no title with
  // a description. Spaces count as missing, but they are still sent back as typed.
  for (const Case& c : {Case{"My <title>", "  "}, Case{"", "about \"it\" & more"}}) {
    auto r = handle_add_manual_submit(form({{"url", "https://shy.example/"}, {"note", "n<"}, {"tags", "a, b"},
                                            {"manual_title", c.title}, {"manual_description", c.description}}));
    EXPECT_NE(r.body.find("<h1>add url (manual entry)</h1>" + alert("Title and description are required for manual "
                                                                     "entry.</p>")),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("<input type=\"hidden\" name=\"url\" value=\"https://shy.example/\">"), std::string::npos);
    EXPECT_NE(r.body.find("name=\"note\" value=\"n&lt;\""), std::string::npos);
    EXPECT_NE(r.body.find("name=\"tags\" value=\"a, b\""), std::string::npos);
    EXPECT_NE(r.body.find("id=\"manual-title\" value=\"" + esc(c.title) + "\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("placeholder=\"what is this site about?\" required"), std::string::npos);
    // The bracket in front ties the text to the end of the opening tag, so the two spaces of the
    // first case must come back untrimmed.
    EXPECT_NE(r.body.find(">" + esc(c.description) + "</textarea>"), std::string::npos) << r.body;
  }
  // The empty field is the one marked.
  auto no_title = handle_add_manual_submit(
      form({{"url", "https://shy.example/"}, {"manual_title", " "}, {"manual_description", "d"}}));
  EXPECT_NE(no_title.body.find("required aria-invalid=\"true\" aria-describedby=\"add-message\">"),
            std::string::npos);
  // Only the title is blank here. The first mark has to come before the textarea, which places it
  // on the title field and not on the description.
  EXPECT_LT(no_title.body.find("aria-invalid"), no_title.body.find("<textarea"));
  // None of the refused entries above may have left a row behind.
  EXPECT_FALSE(page("https://shy.example/"));

  auto bad = handle_add_manual_submit(form({{"url", "https://x.example:70000/"}, {"note", "kept"}, {"tags", "t"},
                                            {"manual_title", "t"}, {"manual_description", "d"}}));
  EXPECT_NE(bad.body.find("<h1>add url</h1>" + alert("Error: ")), std::string::npos) << bad.body;
  EXPECT_NE(bad.body.find("id=\"add-url\" value=\"https://x.example:70000/\""), std::string::npos);
  EXPECT_NE(bad.body.find("id=\"add-note\" value=\"kept\""), std::string::npos);
  EXPECT_NE(bad.body.find("id=\"add-tags\" value=\"t\""), std::string::npos);
}

TEST_F(AddTest, ManualSubmitWithTheModelNotYetFetchedKeepsThePageQuietly) {
  storage::set_setting("semantic_search", "1");
  // No model files and the hub out of reach: the download is the background worker's business,
  // and not an error of this page.
  setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
  ::testing::internal::CaptureStdout();
  auto r = handle_add_manual_submit(
      form({{"url", "https://n.example/"}, {"manual_title", "N"}, {"manual_description", "about n"}}));
  std::string out = ::testing::internal::GetCapturedStdout();
  // The worker is reset before its failure is read, and the models are forgotten only after the
  // checks on that failure.
  semantic::reset_model_worker_for_tests();
  EXPECT_NE(r.body.find("Added manually: "), std::string::npos);
  EXPECT_EQ(out.find("Error generating embeddings: "), std::string::npos) << out;
  EXPECT_TRUE(page("https://n.example/"));
  // A quiet page alone would not show that a download was attempted; the recorded failure does,
  // and its address proves that the request went to the endpoint set above.
  auto failure = semantic::last_model_failure();
  ASSERT_TRUE(failure) << "the worker tried the hub";
  EXPECT_NE(failure->what.find("Cannot download http://127.0.0.1:9/"), std::string::npos) << failure->what;
  semantic::forget_models_for_tests();
}

TEST_F(AddTest, BookmarkReplies) {
  site.page("https://site.example/b", "Bookmarked <title>");
  site.fail("https://shy.example/", "Site blocks automated access: 403", acquisition::FetchFailure::kBlocked);
  // The fallback comes back because no token is stored yet. This has to run before the first
  // bookmark call, which creates one even though it is refused.
  EXPECT_EQ(storage::get_setting("bookmark_token", "absent"), "absent");
  auto refused = handle_bookmark(form({{"url", "https://site.example/b"}}));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "error: invalid or missing token");
  EXPECT_EQ(refused.content_type, "text/plain");
  // The star lets a script on any site read the reply, and refusals need it as much as successes.
  EXPECT_EQ(*refused.headers.find("Access-Control-Allow-Origin"), "*");
  const std::string token = storage::get_setting("bookmark_token");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << "created by the first call";
  EXPECT_EQ(_get_bookmark_token(), token) << "never changes";

  struct Case {
    std::string token, url;
    int status;
    std::string body;
  };
  // One wrong token is a character too long; another keeps the length of 32 bytes but starts with
  // a non-ASCII letter, so a length check alone would not catch it. A bad token gives 403, while
  // failures after a good token give 200, so the caller has to read the text to tell error from
  // ok. The saved title comes back unescaped because the reply is plain text.
  const Case cases[] = {
      {"", "https://site.example/b", 403, "error: invalid or missing token"},
      {token + "0", "https://site.example/b", 403, "error: invalid or missing token"},
      {"\xC3\xA9" + token.substr(2), "https://site.example/b", 403, "error: invalid or missing token"},
      {token, "", 200, "error: invalid url"},
      {token, "mailto:a@b.example", 200, "error: invalid url"},
      {token, "https://x.example:99999/", 200, "error: "},
      {token, "  http://site.example/b  ", 200, "ok: Bookmarked <title>"},
      {token, "https://shy.example/", 200, "error: Site blocks automated access: 403"},
  };
  for (const auto& c : cases) {
    FormFields q;
    // An empty entry leaves the field out altogether, so these cases test a missing token or
    // address and not a blank one.
    if (!c.token.empty()) q["token"] = {c.token};
    if (!c.url.empty()) q["url"] = {c.url};
    auto r = handle_bookmark(q);
    EXPECT_EQ(r.status, c.status) << c.url;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; "error: " alone accepts any reason.
    EXPECT_EQ(r.body.rfind(c.body, 0), 0u) << c.url << " -> " << r.body;
    EXPECT_EQ(*r.headers.find("Access-Control-Allow-Origin"), "*");
  }
}

}  // namespace
}  // namespace wrenlet::web
