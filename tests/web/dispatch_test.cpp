/*
 * Sends hand-built requests through dispatch_request and checks status, headers, body and stored
 * settings. Each fixture test gets a temporary home and an initialised database, and requests come
 * from get() and post(). A POST must carry the same token in cookie and form, so tests that need
 * to reach a handler first take one from issued_token(). The current token is state left on the
 * thread by the last dispatch, so _get_csrf_token() must be read before another request is sent.
 * Several tests use the custom_template setting as a probe: if it still holds its text, no reset
 * handler ran.
 */
#include "web/dispatch.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "storage/db.h"
#include "storage/settings.h"
#include "support/temp_home.h"
#include "web/assets.h"
#include "web/csrf.h"
#include "web/scripts.h"

namespace wrenlet::web {
namespace {

// GoogleTest constructs the fixture, and with it home, before it calls SetUp, so init_db() already
// runs inside the temporary home. Moving init_db() to a place where home does not exist yet would
// open the database elsewhere.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { storage::init_db(); }

  static RequestData get(std::string path, FormFields cookies = {}) {
    RequestData d;
    d.method = "GET";
    d.path = std::move(path);
    d.cookies = std::move(cookies);
    return d;
  }
  // An empty argument leaves the field out altogether instead of sending an empty value, so "" in
  // the tables below means that the token is absent on that side.
  static RequestData post(std::string path, std::string cookie_token, std::string form_token) {
    RequestData d;
    d.method = "POST";
    d.path = std::move(path);
    if (!cookie_token.empty()) d.cookies["_csrf"] = {cookie_token};
    if (!form_token.empty()) d.body["_csrf"] = {form_token};
    return d;
  }
  // The token a first visit is handed.
  static std::string issued_token() {
    auto r = dispatch_request(get("/"));
    const std::string& cookie = *r.headers.find("Set-Cookie");
    // The prefix "_csrf=" is 6 characters long. With a token of 64 digits the first ';' stands at
    // 70, and 70 - 6 = 64 characters are copied.
    return cookie.substr(6, cookie.find(';') - 6);
  }

  wrenlet::testing::TempHome home;
};

// Keeps the order of the headers, so comparing the result with a full list checks their order and
// also that no further header was added.
std::vector<std::string> header_names(const ResponseData& r) {
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  return names;
}

TEST_F(DispatchTest, FirstVisitGetsAFreshTokenAndLaterVisitsKeepIt) {
  auto r = dispatch_request(get("/"));
  const std::string* cookie = r.headers.find("Set-Cookie");
  ASSERT_NE(cookie, nullptr);
  std::smatch m;
  // regex_match has to cover the whole header, so an extra attribute or a token of another length
  // fails here. The match refers to the text inside r, which therefore has to outlive m.
  ASSERT_TRUE(std::regex_match(*cookie, m, std::regex("_csrf=([0-9a-f]{64}); SameSite=Strict; HttpOnly; Path=/")))
      << *cookie;
  std::string token = m[1];
  // Reads the token left by the dispatch above. It has to come before the next cookieless request,
  // which would put another token in force.
  EXPECT_EQ(_get_csrf_token(), token);
  EXPECT_EQ(_csrf_field().str(), "<input type=\"hidden\" name=\"_csrf\" value=\"" + token + "\">");

  auto again = dispatch_request(get("/", {{"_csrf", {token}}}));
  EXPECT_EQ(*again.headers.find("Set-Cookie"), "_csrf=" + token + "; SameSite=Strict; HttpOnly; Path=/");
  auto other = dispatch_request(get("/"));
  EXPECT_NE(*other.headers.find("Set-Cookie"), *cookie) << "tokens are random";
}

TEST_F(DispatchTest, PostsWithoutTheMatchingTokenAreRefusedBeforeRouting) {
  const std::string token = issued_token();
  struct Case {
    std::string path, cookie, form;
  };
  // The cases are: cookie absent, form field absent, form value one character too long, a wrong
  // value of the right length, no token on an unknown route, and a form value with a leading
  // space, which must not be trimmed into a match.
  for (const auto& c : {Case{"/add", "", token}, Case{"/add", token, ""}, Case{"/add", token, token + "x"},
                        Case{"/add", token, std::string(64, 'b')}, Case{"/no/such/route", "", ""},
                        Case{"/style/reset", token, " " + token}}) {
    // Stored anew in each round, so that the check below speaks for this request alone. The
    // /style/reset case would empty it if its handler ran.
    storage::set_setting("custom_template", "<b>{{content}}</b>");
    auto r = dispatch_request(post(c.path, c.cookie, c.form));
    EXPECT_EQ(r.status, 403) << c.path << " form=" << c.form;
    EXPECT_NE(r.body.find("<h1>403 Forbidden</h1><p>Invalid or missing CSRF token.</p>"), std::string::npos);
    EXPECT_EQ(storage::get_setting("custom_template"), "<b>{{content}}</b>") << "no handler may run";
  }
  // The same unknown path gives 404 once the tokens match, which shows that its 403 above came
  // from the token check and that the route is looked up only afterwards.
  EXPECT_EQ(dispatch_request(post("/no/such/route", token, token)).status, 404);
}

// Cookies are not kept apart by port: a page on another localhost port can set _csrf to a value
// of its choosing and post the same value. Only tokens this instance made pass.
TEST_F(DispatchTest, PlantedTokensAreRefusedAndAnOwnCookieAmongSeveralIsUsed) {
  const std::string own = issued_token();
  std::string forged = own;
  // Changes just the last digit, '0' to '1' and anything else to '0'. Length and alphabet stay
  // right, so only a check of the token's own content can tell it from a real one.
  forged.back() = forged.back() == '0' ? '1' : '0';
  for (const std::string& planted : {std::string("x"), std::string(64, 'a'), forged, make_csrf_token("another secret")}) {
    storage::set_setting("custom_template", "<b>{{content}}</b>");
    // Cookie and form agree here, so comparing the two with each other would let the request
    // through. The refusal must come from the test whether this instance made the token.
    EXPECT_EQ(dispatch_request(post("/style/reset", planted, planted)).status, 403) << planted;
    EXPECT_EQ(storage::get_setting("custom_template"), "<b>{{content}}</b>");
    // Such a cookie is replaced by a token of this instance on the next answer.
    auto r = dispatch_request(get("/", {{"_csrf", {planted}}}));
    EXPECT_NE(_get_csrf_token(), planted);
    EXPECT_TRUE(is_own_csrf_token(_get_csrf_token()));
    EXPECT_EQ(*r.headers.find("Set-Cookie"), "_csrf=" + _get_csrf_token() + "; SameSite=Strict; HttpOnly; Path=/");
  }

  // A planted cookie beside the real one, before or after it: the real one is in force.
  for (const auto& cookies : {std::vector<std::string>{"x", own}, std::vector<std::string>{own, forged}}) {
    // The empty cookie argument leaves the cookie out, and the next line then sets both values in
    // the order under test.
    RequestData d = post("/style/reset", "", own);
    d.cookies["_csrf"] = cookies;
    storage::set_setting("custom_template", "<b>{{content}}</b>");
    EXPECT_NE(dispatch_request(d).status, 403);
    // The fallback "absent" tells a missing setting from an empty one: "" means that the reset
    // handler ran and left the setting stored as empty.
    EXPECT_EQ(storage::get_setting("custom_template", "absent"), "");
    // Picks whichever value is not the own token: for {"x", own} the front, "x", and for {own,
    // forged} the back, forged. The cookies stay as they were, so only the form's value differs
    // from the accepted request.
    d.body["_csrf"] = {cookies.front() == own ? cookies.back() : cookies.front()};
    EXPECT_EQ(dispatch_request(d).status, 403) << "the planted value does not pass as the form's token";
  }
}

TEST_F(DispatchTest, TemplateResetEmptiesTheCustomTemplate) {
  const std::string token = issued_token();
  storage::set_setting("custom_template", "<b>{{content}}</b>");
  dispatch_request(post("/style/reset", token, token));
  EXPECT_EQ(storage::get_setting("custom_template", "absent"), "");
}

TEST_F(DispatchTest, MalformedIdsAndEmptyTagNamesAre400) {
  // The POST cases need a valid pair. Without it they would end in 403 before their ids were
  // looked at.
  const std::string token = issued_token();
  for (const char* path : {"/edit/abc", "/edit/", "/edit/12/x", "/delete/1.5", "/tags/", "/subscriptions/browse/x"}) {
    EXPECT_EQ(dispatch_request(get(path)).status, 400) << path;
  }
  for (const char* path : {"/delete/5/x", "/edit/", "/subscriptions/sync/a", "/subscriptions/delete/"}) {
    EXPECT_EQ(dispatch_request(post(path, token, token)).status, 400) << path;
  }
}

TEST_F(DispatchTest, UnknownRoutesAndMethodsAre404) {
  EXPECT_EQ(dispatch_request(get("/nowhere")).status, 404);
  EXPECT_EQ(dispatch_request(get("/pages/")).status, 404) << "exact paths do not match with a trailing slash";
  // A known path with another method is answered 404, not 405. The request carries no token
  // either, so the 403 of tokenless POSTs does not extend to PUT.
  RequestData put = get("/");
  put.method = "PUT";
  auto r = dispatch_request(put);
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("<h1>404 Not found</h1>"), std::string::npos);
}

TEST_F(DispatchTest, SecurityHeadersFollowTheHandlersOwn) {
  // The comparison covers the whole list, so a header added to framed pages, or a changed order,
  // has to be entered here too. The order of the script hashes is also part of the expected policy
  // text.
  auto page = dispatch_request(get("/nowhere"));
  EXPECT_EQ(header_names(page),
            (std::vector<std::string>{"Set-Cookie", "X-Frame-Options", "X-Content-Type-Options", "Content-Security-Policy"}));
  // Of inline scripts only the program's own run, each allowed by its hash.
  EXPECT_EQ(*page.headers.find("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' " + scripts::csp_hash(scripts::kBulkDelete.source()) + " " +
                scripts::csp_hash(scripts::kReload.source()) + " " +
                scripts::csp_hash(scripts::kSemanticToggle.source()) + " " +
                scripts::csp_hash(scripts::kFocusSearch.source()) +
                "; style-src 'self'; img-src 'self' data:; "
                "frame-ancestors 'none'; form-action 'self'; base-uri 'self'");
}

// The owner's own template may carry inline scripts and event attributes of its own: its pages
// keep the policy under which they ran, and a hash (which would void 'unsafe-inline') is not in it.
TEST_F(DispatchTest, PagesInTheOwnersTemplateKeepInlineScripts) {
  storage::set_setting("custom_template", "<main>{{content}}</main><script>go()</script>");
  const std::string owners =
      "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src * data:; "
      "frame-ancestors 'none'; form-action 'self'; base-uri 'self'";
  // The owner's template may carry style elements and attributes of its own.
  EXPECT_EQ(*dispatch_request(get("/pages")).headers.find("Content-Security-Policy"), owners);
  // Error pages are framed by the owner's template as well, so they need the same looser policy.
  EXPECT_EQ(*dispatch_request(get("/nowhere")).headers.find("Content-Security-Policy"), owners);
  // The settings page keeps the built-in frame, and with it the strict policy.
  const std::string settings = *dispatch_request(get("/style")).headers.find("Content-Security-Policy");
  EXPECT_EQ(settings.find("'unsafe-inline'"), std::string::npos) << settings;
  EXPECT_NE(settings.find(scripts::csp_hash(scripts::kSemanticToggle.source())), std::string::npos) << settings;
}

// The pages' own markup carries no style attribute and no style element: the page policy would
// refuse them (and report each refusal in the console).
TEST_F(DispatchTest, OwnPagesCarryNoInlineStyles) {
  for (const char* path : {"/", "/add", "/pages", "/tags", "/subscriptions", "/style", "/about", "/import", "/reindex",
                           "/nowhere"}) {
    // The status is not checked, only the markup. The leading space in the search text makes it
    // match an attribute and not the end of a longer word.
    const std::string body = dispatch_request(get(path)).body;
    EXPECT_EQ(body.find(" style="), std::string::npos) << path;
    EXPECT_EQ(body.find("<style"), std::string::npos) << path;
  }
}

// Names that contain a hash of the content may be cached for 31536000 seconds (365 days), since
// changed content gets a new name. The fixed names outlive their content, so they must be
// revalidated with "no-cache".
TEST_F(DispatchTest, AssetsAreServedByContentNameWithoutACookie) {
  struct Case {
    std::string path;
    std::string_view type;
    std::string_view body;
    const char* cache;
  };
  // The table keeps only c_str() pointers into this string, so it has to live as long as the loop.
  const std::string forever = "public, max-age=31536000, immutable";
  for (const auto& c : {Case{assets::stylesheet_path(), "text/css; charset=utf-8", assets::stylesheet(), forever.c_str()},
                        Case{assets::icon_path(), "image/svg+xml", assets::icon(), forever.c_str()},
                        Case{"/static/wrenlet.css", "text/css; charset=utf-8", assets::stylesheet(), "no-cache"},
                        Case{"/static/wrenlet.svg", "image/svg+xml", assets::icon(), "no-cache"},
                        Case{"/favicon.ico", "image/svg+xml", assets::icon(), "no-cache"}}) {
    auto r = dispatch_request(get(c.path));
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    // The full list also proves that no Set-Cookie is present. A response marked "public" may be
    // stored by shared caches, and a token must not be stored with it.
    EXPECT_EQ(header_names(r), (std::vector<std::string>{"Cache-Control", "X-Content-Type-Options"})) << c.path;
    EXPECT_EQ(*r.headers.find("Cache-Control"), c.cache) << c.path;
  }
  EXPECT_TRUE(std::regex_match(assets::stylesheet_path(), std::regex("/static/wrenlet-[0-9a-f]{12}\\.css")));
  EXPECT_TRUE(std::regex_match(assets::icon_path(), std::regex("/static/wrenlet-[0-9a-f]{12}\\.svg")));
  EXPECT_NE(dispatch_request(get("/")).body.find("<link rel=\"stylesheet\" href=\"" + assets::stylesheet_path() + "\">"),
            std::string::npos);

  // A retired name, a name beside the real one and a POST are no stylesheet.
  std::string stale = assets::stylesheet_path();
  // The last four characters are ".css", so size() - 5 is the last hash digit. Changing it gives a
  // well-formed name that belongs to no current content.
  stale[stale.size() - 5] = stale[stale.size() - 5] == '0' ? '1' : '0';
  for (const std::string& path : {stale, std::string("/static/wrenlet-.css"), assets::stylesheet_path() + "x",
                                  std::string("/static/"), std::string("/static/wrenlet.css/")}) {
    auto r = dispatch_request(get(path));
    EXPECT_EQ(r.status, 404) << path;
    // The long cache time must not be put on a failed lookup, or the 404 would be kept under that
    // name.
    EXPECT_EQ(r.headers.find("Cache-Control"), nullptr) << path;
  }
  const std::string token = issued_token();
  EXPECT_EQ(dispatch_request(post(assets::stylesheet_path(), token, token)).status, 404);
}

// Everything after the prefix has to be one decimal integer. A sign and leading zeros are
// accepted, while an empty rest, a space, an exponent or a further path segment gives nullopt. So
// does the 20-digit value, which exceeds the long long maximum of about 9.2e18.
TEST(ExtractId, Cases) {
  struct Case {
    const char* path;
    std::optional<long long> id;
  };
  for (auto c : {Case{"/edit/12", 12}, Case{"/edit/-3", -3}, Case{"/edit/+7", 7}, Case{"/edit/007", 7},
                 Case{"/edit/", std::nullopt}, Case{"/edit/12/x", std::nullopt}, Case{"/edit/abc", std::nullopt},
                 Case{"/edit/1e3", std::nullopt}, Case{"/edit/ 1", std::nullopt},
                 Case{"/edit/99999999999999999999", std::nullopt}}) {
    EXPECT_EQ(extract_id(c.path, "/edit/"), c.id) << c.path;
  }
}

TEST(Csrf, CheckComparesTheWholeTokenOnThisThread) {
  wrenlet::testing::TempHome home;  // a token needs the instance's secret, kept under HOME
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
  EXPECT_FALSE(constant_time_equals("", "a"));

  // A thread that never dispatched has no token, so no POST passes there.
  std::thread([] {
    EXPECT_EQ(_get_csrf_token(), "");
    // The submitted empty string equals the thread's empty token, so a plain comparison would
    // succeed. An empty token has to be refused before or apart from comparing.
    EXPECT_FALSE(_check_csrf({{"_csrf", {""}}}));
    EXPECT_FALSE(_check_csrf({}));
  }).join();
  EXPECT_EQ(new_csrf_token().size(), 64u);
}

}  // namespace
}  // namespace wrenlet::web
