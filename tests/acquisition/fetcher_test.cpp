// fetch_page against a TLS site on loopback, reached through the injected resolver and
// connect-to mapping: redirects, block pages, status failures, the target check on every hop,
// pinning to checked addresses, scheme and size limits.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <future>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/fetcher.h"
#include "acquisition/url.h"
#include "acquisition/test_site.h"

namespace wrenlet::acquisition {
namespace {

using testing::Reply;
using testing::TestPki;
using testing::TestSite;
using namespace std::chrono_literals;

IpAddress ip(const char* text) {
  IpAddress out;
  EXPECT_TRUE(IpAddress::parse(text, out)) << text;
  return out;
}

Reply html(std::string body, int status = 200) { return Reply{status, {{"Content-Type", "text/html"}}, std::move(body), 0}; }

Reply redirect(std::string location, int status = 302) {
  return Reply{status, {{"Location", std::move(location)}}, "", 0};
}

// The test site stands at the documentation address 203.0.113.10, which passes the target check;
// the connect-to mapping takes connections there to the server on 127.0.0.1.
constexpr const char* kPublicAddress = "203.0.113.10";

class FetcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki({"site.test", "rebind.test", "internal.test"}, {kPublicAddress, "127.0.0.2"});
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    site_ = std::make_unique<TestSite>(*pki_, "127.0.0.1");
    // A service on another loopback address that no fetch may ever reach.
    internal_ = std::make_unique<TestSite>(*pki_, "127.0.0.2");
    internal_->route("/secret", html("<title>secret</title>"));
    answers_ = {{"site.test", {kPublicAddress}}, {"site.test.", {kPublicAddress}}, {"internal.test", {"127.0.0.2"}}};
    options_.ca_file = pki_->ca_file();
    options_.connect_timeout = 2000ms;
    options_.data_timeout = 2s;
    options_.connect_to = {{ip(kPublicAddress), site_->port(), ip("127.0.0.1"), site_->port()}};
    options_.resolver = [this](const std::string& host, int) {
      lookups_.push_back(host);
      std::vector<IpAddress> out;
      IpAddress literal;
      if (IpAddress::parse(host, literal)) return std::vector<IpAddress>{literal};  // as getaddrinfo does
      auto found = answers_.find(host);
      if (found != answers_.end()) {
        for (const std::string& text : found->second) out.push_back(ip(text.c_str()));
      }
      return out;
    };
  }

  std::string at(const std::string& path) { return "https://site.test:" + std::to_string(site_->port()) + path; }
  std::string internal_at(const std::string& path) {
    return "https://internal.test:" + std::to_string(internal_->port()) + path;
  }

  std::string failure(const std::string& url) {
    try {
      fetch_page(url, options_);
    } catch (const UrlError& e) {
      return std::string("UrlError: ") + e.what();
    } catch (const FetchError& e) {
      return std::string("FetchError: ") + e.what();
    }
    return "fetched";
  }

  // The kind of the fetch failure for url; the fetch must fail with a FetchError.
  FetchFailure kind_of(const std::string& url) {
    try {
      fetch_page(url, options_);
    } catch (const FetchError& e) {
      return e.kind();
    }
    ADD_FAILURE() << "no fetch failure for " << url;
    return FetchFailure::kClient;
  }

  static TestPki* pki_;
  std::unique_ptr<TestSite> site_;
  std::unique_ptr<TestSite> internal_;
  std::map<std::string, std::vector<std::string>> answers_;
  std::vector<std::string> lookups_;
  FetchOptions options_;
};

TestPki* FetcherTest::pki_ = nullptr;

TEST_F(FetcherTest, FetchesAndExtractsAPage) {
  site_->route("/page", html("<html><head><title>Hello</title>"
                             "<meta name=\"description\" content=\"A page about greetings.\"></head>"
                             "<body><nav><a href=\"/about\">About</a></nav><p>Body text</p>"
                             "<a href=\"https://elsewhere.test/\">away</a></body></html>"));
  FetchedPage page = fetch_page(at("/page"), options_);
  EXPECT_EQ(page.title, "Hello");
  EXPECT_EQ(page.body, "Hello Body text away");
  EXPECT_EQ(page.meta_desc, "A page about greetings.");
  ASSERT_EQ(page.links.size(), 1u);
  EXPECT_EQ(page.links[0].href, at("/about"));
  EXPECT_EQ(page.links[0].label, "About");

  auto seen = site_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/page");
  EXPECT_EQ(seen[0].user_agent, "Wrenlet/1.0");
  EXPECT_EQ(seen[0].host, "site.test:" + std::to_string(site_->port()));
  EXPECT_EQ(lookups_, std::vector<std::string>{"site.test"});  // one lookup, then pinned
}

TEST_F(FetcherTest, FullyQualifiedNameIsPinnedToo) {
  site_->route("/page", html("<title>dot</title>"));
  EXPECT_EQ(fetch_page("https://site.test.:" + std::to_string(site_->port()) + "/page", options_).title, "dot");
}

TEST_F(FetcherTest, UserInformationCannotChangeTheHostCurlConnectsTo) {
  site_->route("/page", html("<title>same host</title>"));
  const std::string port = std::to_string(site_->port());
  EXPECT_EQ(fetch_page("https://x@internal.test:" + port + "@site.test:" + port + "/page", options_).title,
            "same host");
  ASSERT_EQ(site_->requests().size(), 1u);
  EXPECT_EQ(site_->requests()[0].host, "site.test:" + port);
  EXPECT_TRUE(internal_->requests().empty());
}

TEST_F(FetcherTest, BlockPagesOnTheFirstResponse) {
  site_->route("/forbidden", html("<p>Welcome, nothing odd here</p>", 403));
  site_->route("/challenge", html("<title>Hi</title><form id=\"challenge-form\" action=\"/?__cf_chl_f_tk=x\"></form>"));
  site_->route("/busy", html("<p>Enable JavaScript and cookies to continue</p>", 503));
  // A page with a form guarded by a CDN's widget is a page, not a wall.
  site_->route("/contact", html("<title>Contact</title><script src=\"https://challenges.CloudFlare.com/t.js\"></script>"));
  EXPECT_EQ(failure(at("/forbidden")), "FetchError: Site blocks automated access: 403");
  EXPECT_EQ(failure(at("/challenge")), "FetchError: Site blocks automated access: 200");
  EXPECT_EQ(failure(at("/busy")), "FetchError: Site blocks automated access: 503");
  EXPECT_EQ(kind_of(at("/challenge")), FetchFailure::kBlocked);
  EXPECT_EQ(fetch_page(at("/contact"), options_).title, "Contact");
}

TEST_F(FetcherTest, AsksForTheQueryAsKept) {
  site_->route("/index.php", html("<title>wiki</title>"));
  for (const char* query : {"?PageOne", "?flag&lang=en", "?x="}) {
    const std::string url = clean_url(at(std::string("/index.php") + query));
    fetch_page(url, options_);
    EXPECT_EQ(site_->requests().back().target, std::string("/index.php") + query) << url;
  }
}

TEST_F(FetcherTest, AfterARedirectBlockTextIsAPageAnd403IsAStatusFailure) {
  site_->route("/to-moment", redirect("/moment"));
  site_->route("/moment", html("<title>Just a moment</title><p>checking</p>"));
  site_->route("/to-403", redirect("/denied"));
  site_->route("/denied", html("<p>nope</p>", 403));
  EXPECT_EQ(fetch_page(at("/to-moment"), options_).title, "Just a moment");
  std::string got = failure(at("/to-403"));
  EXPECT_NE(got.find("403"), std::string::npos) << got;
  EXPECT_EQ(got.find("block"), std::string::npos) << got;
  EXPECT_EQ(kind_of(at("/to-403")), FetchFailure::kBlocked) << "the site's refusal all the same";
}

TEST_F(FetcherTest, FollowsFiveRedirectsAndParsesTheSixth) {
  for (int i = 1; i <= 6; ++i) {
    site_->route("/r" + std::to_string(i), redirect("/r" + std::to_string(i + 1), i % 2 ? 301 : 307));
  }
  site_->route("/r6", redirect("/r7", 308));
  site_->route("/r7", html("<title>Seventh</title>"));
  site_->route("/s1", redirect("/s2"));
  site_->route("/s2", redirect("/s3", 303));
  site_->route("/s3", redirect("/s4"));
  site_->route("/s4", redirect("/s5"));
  site_->route("/s5", redirect("/s6"));
  site_->route("/s6", html("<title>Sixth</title>"));

  // Five redirects: the sixth response is the page.
  EXPECT_EQ(fetch_page(at("/s1"), options_).title, "Sixth");
  // Six redirects: five are followed, the sixth redirect response is parsed and titled with the
  // fifth target; the seventh address is never requested.
  FetchedPage page = fetch_page(at("/r1"), options_);
  EXPECT_EQ(page.title, at("/r6"));
  EXPECT_EQ(page.body, "");
  int r7 = 0;
  for (const auto& r : site_->requests()) r7 += r.target == "/r7";
  EXPECT_EQ(r7, 0);
  EXPECT_EQ(site_->requests().size(), 12u);
}

TEST_F(FetcherTest, EmptyAndRelativeLocations) {
  site_->route("/empty", Reply{302, {{"Location", ""}}, "<title>Moved nowhere</title>", 0});
  site_->route("/a/b/start", redirect("next"));
  site_->route("/a/b/next", redirect("../up"));
  site_->route("/a/up", redirect("?q=1"));
  site_->route("/a/up?q=1", html(""));  // routes ignore the query; see below
  EXPECT_EQ(fetch_page(at("/empty"), options_).title, "Moved nowhere");

  site_->route("/a/up", Reply{302, {{"Location", "//site.test:" + std::to_string(site_->port()) + "/final"}}, "", 0});
  site_->route("/final", html("<title>Final</title><a href=\"rel\">rel</a>"));
  FetchedPage page = fetch_page(at("/a/b/start"), options_);
  EXPECT_EQ(page.title, "Final");
  // Links resolve against the address that answered last.
  ASSERT_EQ(page.links.size(), 1u);
  EXPECT_EQ(page.links[0].href, at("/rel"));
  std::vector<std::string> targets;
  for (const auto& r : site_->requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/empty", "/a/b/start", "/a/b/next", "/a/up", "/final"}));
}

TEST_F(FetcherTest, RedirectIntoABlockedNetworkSendsNothingThere) {
  site_->route("/to-name", redirect(internal_at("/secret")));
  site_->route("/to-literal", redirect("https://127.0.0.2:" + std::to_string(internal_->port()) + "/secret"));
  site_->route("/to-mapped", redirect("https://[::ffff:127.0.0.2]:" + std::to_string(internal_->port()) + "/secret"));
  EXPECT_EQ(failure(at("/to-name")), "UrlError: URL resolves to blocked address: 127.0.0.2");
  EXPECT_EQ(failure(at("/to-literal")), "UrlError: URL resolves to blocked address: 127.0.0.2");
  EXPECT_EQ(failure(at("/to-mapped")), "UrlError: URL resolves to blocked address: 127.0.0.2");
  EXPECT_EQ(failure(internal_at("/secret")), "UrlError: URL resolves to blocked address: 127.0.0.2");
  EXPECT_TRUE(internal_->requests().empty());
  EXPECT_EQ(site_->requests().size(), 3u);
}

TEST_F(FetcherTest, ErrorStatusesOfTheFinalResponse) {
  site_->route("/gone", html("<p>gone</p>", 410));
  site_->route("/broken", html("<p>oops</p>", 500));
  site_->route("/to-broken", redirect("/broken"));
  site_->route("/unavailable", html("<p>later</p>", 599));
  EXPECT_EQ(failure(at("/missing")).rfind("FetchError: 404", 0), 0u);
  EXPECT_EQ(failure(at("/gone")).rfind("FetchError: 410", 0), 0u);
  EXPECT_EQ(failure(at("/to-broken")).rfind("FetchError: 500", 0), 0u);
  EXPECT_EQ(failure(at("/unavailable")).rfind("FetchError: 599", 0), 0u);
  EXPECT_EQ(kind_of(at("/missing")), FetchFailure::kErrorStatus);
  EXPECT_EQ(kind_of(at("/to-broken")), FetchFailure::kErrorStatus);
  site_->route("/teapot-ok", html("<title>fine</title>", 399));
  EXPECT_EQ(fetch_page(at("/teapot-ok"), options_).title, "fine");
}

TEST_F(FetcherTest, UnresolvableRedirectTargetAndUnresolvableFirstAddress) {
  site_->route("/to-nowhere", redirect("https://nowhere.test/"));
  EXPECT_EQ(failure(at("/to-nowhere")), "UrlError: Cannot resolve hostname: nowhere.test");
  EXPECT_EQ(failure("https://Nowhere.Test/x"), "UrlError: Cannot resolve hostname: nowhere.test");
}

// Safety: a name that answers first a public and then a loopback address. The fetch connects
// only to the address that was checked; the loopback service sees nothing.
TEST_F(FetcherTest, RebindingNameNeverReachesLoopback) {
  int calls = 0;
  options_.resolver = [&](const std::string& host, int) {
    EXPECT_EQ(host, "rebind.test");
    return std::vector<IpAddress>{ip(++calls == 1 ? kPublicAddress : "127.0.0.2")};
  };
  // Port of the loopback service, so that a second lookup would lead straight to it.
  const int port = internal_->port();
  internal_->route("/", html("<title>internal</title>"));
  options_.connect_to = {{ip(kPublicAddress), port, ip("127.0.0.1"), site_->port()}};
  site_->route("/", html("<title>public</title>"));

  FetchedPage page = fetch_page("https://rebind.test:" + std::to_string(port) + "/", options_);
  EXPECT_EQ(page.title, "public");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(internal_->requests().empty());
  // The second lookup (now loopback) refuses the next fetch before any request.
  EXPECT_EQ(failure("https://rebind.test:" + std::to_string(port) + "/"),
            "UrlError: URL resolves to blocked address: 127.0.0.2");
  EXPECT_TRUE(internal_->requests().empty());
}

TEST_F(FetcherTest, OnlyHttpAndHttpsAreFetched) {
  site_->route("/to-ftp", redirect("ftp://site.test/file"));
  site_->route("/to-file", redirect("file:///etc/passwd"));
  site_->route("/to-gopher", redirect("gopher://site.test:70/"));
  EXPECT_EQ(failure("ftp://site.test/file"), "UrlError: Only http and https addresses can be fetched: ftp://site.test/file");
  EXPECT_EQ(failure(at("/to-ftp")), "UrlError: Only http and https addresses can be fetched: ftp://site.test/file");
  EXPECT_EQ(failure(at("/to-gopher")), "UrlError: Only http and https addresses can be fetched: gopher://site.test:70/");
  EXPECT_EQ(failure(at("/to-file")), "UrlError: No hostname in URL: file:///etc/passwd");
}

TEST_F(FetcherTest, ResponseSizeIsBounded) {
  options_.max_response_bytes = 64 * 1024;
  site_->route("/fits", html(std::string(64 * 1024, 'a')));
  site_->route("/huge", html(std::string(64 * 1024 + 1, 'a')));
  EXPECT_EQ(fetch_page(at("/fits"), options_).body.size(), 64u * 1024);
  std::string got = failure(at("/huge"));
  EXPECT_EQ(got.rfind("FetchError: Response too large: more than 65536 bytes", 0), 0u) << got;
  EXPECT_EQ(MAX_RESPONSE_BYTES, 5u * 1024 * 1024);
}

TEST_F(FetcherTest, TlsIsVerifiedAgainstTheTrustedAuthorities) {
  site_->route("/page", html("<title>x</title>"));
  options_.ca_file.clear();  // the system store does not know the test authority
  std::string got = failure(at("/page"));
  EXPECT_EQ(got.rfind("FetchError: Fetching", 0), 0u) << got;
  EXPECT_NE(got.find("certificate"), std::string::npos) << got;
  EXPECT_TRUE(site_->requests().empty());

  // The standard OpenSSL variable names the authorities, as for black-box runs of the program.
  setenv("SSL_CERT_FILE", pki_->ca_file().c_str(), 1);
  std::string with_env = failure(at("/page"));
  unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(with_env, "fetched");
}

TEST_F(FetcherTest, NoCookiesAreKeptAcrossRedirects) {
  site_->route("/set", Reply{302, {{"Set-Cookie", "session=abc; Path=/"}, {"Location", "/check"}}, "", 0});
  site_->route("/check", html("<title>checked</title>"));
  fetch_page(at("/set"), options_);
  auto seen = site_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].cookie, "");
}

TEST_F(FetcherTest, SlowServerTimesOut) {
  options_.data_timeout = 1s;
  site_->route("/slow", Reply{200, {{"Content-Type", "text/html"}}, "<title>late</title>", 2500});
  std::string got = failure(at("/slow"));
  EXPECT_EQ(got.rfind("FetchError: Fetching", 0), 0u) << got;
}

// A site that trickles its answer keeps above the speed floor, and a chain of redirects answers
// each hop in time; the deadline bounds the fetch as a whole and names the address under way.
TEST_F(FetcherTest, DeadlineEndsTheWholeFetch) {
  options_.deadline = 1800ms;
  Reply trickle = html(std::string(40, 'a'));  // 4 s at 10 bytes a second; the floor is 1 byte
  trickle.trickle_ms = 100;
  site_->route("/trickle", trickle);
  for (int i = 1; i <= 3; ++i) {
    Reply hop = redirect("/hop" + std::to_string(i + 1));
    hop.delay_ms = 700;
    site_->route("/hop" + std::to_string(i), hop);
  }
  site_->route("/hop4", html("<title>too late</title>"));

  for (const auto& [first, under_way] : {std::pair{"/trickle", "/trickle"}, std::pair{"/hop1", "/hop3"}}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(at(first)), "FetchError: Response too slow: not complete within 1800 ms from " + at(under_way));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1750ms) << first;  // curl's clock may end it a moment early
    EXPECT_LT(took, 3500ms) << first;  // generous: only the deadline, not the site, ended it
  }
  for (const auto& r : site_->requests()) EXPECT_NE(r.target, "/hop4");
  EXPECT_EQ(FETCH_DEADLINE, 60s);
  EXPECT_EQ(FetchOptions{}.deadline, 60s);
}

// A name server that never answers: the lookup counts against the same deadline, for the first
// address and for a redirect's alike.
TEST_F(FetcherTest, ANameLookupThatNeverAnswersEndsWithTheDeadline) {
  options_.deadline = 800ms;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto answer = options_.resolver;
  // The silent lookups end only after the test has given up on them: they touch nothing of it.
  auto ended = std::make_shared<std::atomic<int>>(0);
  options_.resolver = [answer, released, ended](const std::string& host, int port) {
    if (host != "silent.test") return answer(host, port);
    released.wait();
    ++*ended;
    return std::vector<IpAddress>{};
  };
  site_->route("/to-silent", redirect("https://silent.test/page"));
  for (const std::string& url : {std::string("https://silent.test/page"), at("/to-silent")}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(url), "UrlError: Cannot resolve hostname: silent.test") << url;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << url;
  }
  release->set_value();
  while (*ended < 2) std::this_thread::sleep_for(10ms);
}

TEST_F(FetcherTest, BodyTextIsDecodedToUtf8) {
  site_->route("/latin1", Reply{200, {{"Content-Type", "text/html; charset=iso-8859-1"}}, "<title>Caf\xE9</title>", 0});
  site_->route("/meta", Reply{200, {{"Content-Type", "text/html"}},
                              "<meta charset=\"windows-1252\"><title>\x93quoted\x94</title>", 0});
  site_->route("/broken", Reply{200, {{"Content-Type", "text/html"}}, "<title>bad \xFF byte</title>", 0});
  EXPECT_EQ(fetch_page(at("/latin1"), options_).title, "Caf\xC3\xA9");
  EXPECT_EQ(fetch_page(at("/meta"), options_).title, "\xE2\x80\x9Cquoted\xE2\x80\x9D");
  EXPECT_EQ(fetch_page(at("/broken"), options_).title, "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace wrenlet::acquisition
