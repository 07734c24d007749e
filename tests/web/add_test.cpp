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
    storage::init_db();
    storage::set_setting("semantic_search", "0");
  }
  static FormFields form(std::initializer_list<std::pair<const char*, const char*>> fields) {
    FormFields f;
    for (auto& [k, v] : fields) f[k] = {v};
    return f;
  }
  std::vector<std::string> tags_of(const std::string& url) {
    auto db = storage::get_db();
    auto row = db->query_one("SELECT id FROM pages WHERE url = ?", {url});
    return row ? storage::_get_page_tags(row->integer("id"), *db) : std::vector<std::string>{};
  }
  std::optional<storage::Row> page(const std::string& url) {
    auto db = storage::get_db();
    return db->query_one("SELECT * FROM pages WHERE url = ?", {url});
  }
  wrenlet::testing::TempHome home;
  FakeSite site;
};

TEST_F(AddTest, FormsCarryTheCsrfField) {
  RequestData d;
  d.path = "/add";
  auto r = dispatch_request(d);
  EXPECT_NE(r.body.find("<h1>add url</h1>"), std::string::npos);
  EXPECT_NE(r.body.find("name=\"_csrf\" value=\"" + _get_csrf_token() + "\""), std::string::npos);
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
  const Case cases[] = {
      {"", "<p>URL is required.</p>"},
      {"   ", "<p>URL is required.</p>"},
      {"ftp://site.example/", "<p>URL must start with http:// or https://</p>"},
      {"http://site.example/a", "<p>Indexed: https://site.example/a</p>"},
      {"https://private.example/", "<p>Error: URL resolves to blocked address: 10.0.0.7</p>"},
      {"https://bad.example:99999/", "<p>Error: "},
      {"https://[oops/", "<p>Error: "},
      {"https://notfound.example/",
       "<p>Error: could not fetch or index that URL. HTTP error 404 for https://notfound.example/ " +
           std::string(100 - 45, 'x') + "</p>"},
  };
  for (const auto& c : cases) {
    auto r = handle_add_submit(form({{"url", c.url}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(c.message), std::string::npos) << c.url << "\n" << r.body;
  }
}

TEST_F(AddTest, TagsAndNotesOnAddingAgain) {
  site.page("https://site.example/a", "A");
  handle_add_submit(form({{"url", "https://site.example/a"}, {"note", "first"}, {"tags", "One, TWO"}}));
  EXPECT_EQ(tags_of("https://site.example/a"), (std::vector<std::string>{"one", "two"}));
  handle_add_submit(form({{"url", "https://site.example/a"}}));
  EXPECT_EQ(tags_of("https://site.example/a"), (std::vector<std::string>{"one", "two"})) << "no tags typed: kept";
  EXPECT_EQ(page("https://site.example/a")->text("note"), "");
  handle_add_submit(form({{"url", "https://site.example/a"}, {"note", "second"}, {"tags", "three"}}));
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
  for (const char* url : {"https://shy.example/", "https://redir.example/"}) {
    auto r = handle_add_submit(form({{"url", url}, {"note", "a \"quoted\" note"}, {"tags", "x<y"}}));
    EXPECT_NE(r.body.find("<h1>add url (manual entry)</h1>"), std::string::npos) << url;
    EXPECT_NE(r.body.find("<input type=\"hidden\" name=\"url\" value=\"" + std::string(url) + "\">"), std::string::npos);
    EXPECT_NE(r.body.find("name=\"note\" value=\"a &quot;quoted&quot; note\""), std::string::npos);
    EXPECT_NE(r.body.find("name=\"tags\" value=\"x&lt;y\""), std::string::npos);
    EXPECT_EQ(r.body.find("Site blocks"), std::string::npos) << "the failure text is not shown";
  }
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
  EXPECT_NE(handle_add_manual_submit(form({{"url", "https://x.example/"}, {"manual_title", "t"}})).body.find(
                "Title and description are required for manual entry."),
            std::string::npos);
  EXPECT_NE(handle_add_manual_submit(form({{"url", "https://x.example:70000/"}, {"manual_title", "t"},
                                           {"manual_description", "d"}}))
                .body.find("<p>Error: "),
            std::string::npos);
  auto r = handle_add_manual_submit(
      form({{"url", "javascript:alert(1)"}, {"manual_title", "Script"}, {"manual_description", "d"}}));
  EXPECT_NE(r.body.find("Added manually: Script</p>"), std::string::npos) << "no link to a script address";
  EXPECT_EQ(r.body.find("href=\"javascript:"), std::string::npos);
}

TEST_F(AddTest, ManualSubmitReportsEmbeddingFailuresAndKeepsThePage) {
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
  EXPECT_NE(out.find("Error generating embeddings: "), std::string::npos);
  EXPECT_TRUE(page("https://m.example/"));
  semantic::reset_model_worker_for_tests();
  semantic::forget_models_for_tests();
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
  semantic::reset_model_worker_for_tests();
  EXPECT_NE(r.body.find("Added manually: "), std::string::npos);
  EXPECT_EQ(out.find("Error generating embeddings: "), std::string::npos) << out;
  EXPECT_TRUE(page("https://n.example/"));
  auto failure = semantic::last_model_failure();
  ASSERT_TRUE(failure) << "the worker tried the hub";
  EXPECT_NE(failure->what.find("Cannot download http://127.0.0.1:9/"), std::string::npos) << failure->what;
  semantic::forget_models_for_tests();
}

TEST_F(AddTest, BookmarkReplies) {
  site.page("https://site.example/b", "Bookmarked <title>");
  site.fail("https://shy.example/", "Site blocks automated access: 403", acquisition::FetchFailure::kBlocked);
  EXPECT_EQ(storage::get_setting("bookmark_token", "absent"), "absent");
  auto refused = handle_bookmark(form({{"url", "https://site.example/b"}}));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "error: invalid or missing token");
  EXPECT_EQ(refused.content_type, "text/plain");
  EXPECT_EQ(*refused.headers.find("Access-Control-Allow-Origin"), "*");
  const std::string token = storage::get_setting("bookmark_token");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << "created by the first call";
  EXPECT_EQ(_get_bookmark_token(), token) << "never changes";

  struct Case {
    std::string token, url;
    int status;
    std::string body;
  };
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
    if (!c.token.empty()) q["token"] = {c.token};
    if (!c.url.empty()) q["url"] = {c.url};
    auto r = handle_bookmark(q);
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(r.body.rfind(c.body, 0), 0u) << c.url << " -> " << r.body;
    EXPECT_EQ(*r.headers.find("Access-Control-Allow-Origin"), "*");
  }
}

}  // namespace
}  // namespace wrenlet::web
