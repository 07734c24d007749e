// clean_url, the address split behind it, and reference resolution.
#include <gtest/gtest.h>

#include <string>

#include "acquisition/url.h"

namespace wrenlet::acquisition {
namespace {

struct CleanCase {
  const char* input;
  const char* expected;
};

class CleanUrlTable : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanUrlTable, NormalisesAndIsStable) {
  const CleanCase& c = GetParam();
  std::string once = clean_url(c.input);
  EXPECT_EQ(once, c.expected) << "input: " << c.input;
  EXPECT_EQ(clean_url(once), once) << "not stable: " << once;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, CleanUrlTable,
    ::testing::Values(
        // Scheme and default ports.
        CleanCase{"http://example.com:443/a", "https://example.com/a"},
        CleanCase{"http://example.com:80/a", "https://example.com/a"},
        CleanCase{"https://example.com:443/a", "https://example.com/a"},
        CleanCase{"https://example.com:80/a", "https://example.com:80/a"},
        CleanCase{"http://example.com:8080/a", "https://example.com:8080/a"},
        CleanCase{"https://example.com:0/", "https://example.com/"},
        CleanCase{"https://example.com:00443/", "https://example.com/"},
        CleanCase{"https://example.com:65535/", "https://example.com:65535/"},
        CleanCase{"ftp://ftp.example.com:21/file/", "ftp://ftp.example.com:21/file"},
        // Case, www., user information.
        CleanCase{"HTTP://Example.COM/Path/To", "https://example.com/Path/To"},
        CleanCase{"https://www.example.com/", "https://example.com/"},
        CleanCase{"https://WWW.Example.com/x", "https://example.com/x"},
        CleanCase{"https://sub.www.example.com/", "https://sub.www.example.com/"},
        CleanCase{"https://user:secret@example.com/x", "https://example.com/x"},
        CleanCase{"https://a@b@example.com:8443/", "https://example.com:8443/"},
        // Path: trailing slashes, parameters, escapes left alone.
        CleanCase{"https://example.com/a///", "https://example.com/a"},
        CleanCase{"https://example.com", "https://example.com/"},
        CleanCase{"https://example.com/Path%2f", "https://example.com/Path%2f"},
        CleanCase{"https://e.com/a;p=1/b;x=2?q=1", "https://e.com/a;p=1/b?q=1"},
        CleanCase{"https://e.com/page#frag", "https://e.com/page"},
        CleanCase{"http://exa\tmple.com/\n", "https://example.com/"},
        // Query: tracking keys, grouping, sorting, blanks.
        CleanCase{"https://example.com/?Utm_Source=x&REF=y&gclid=1", "https://example.com/"},
        CleanCase{"https://e.com/?utm_source=x&a=1#f", "https://e.com/?a=1"},
        CleanCase{"https://e.com/?ref_src=1&referrer=2", "https://e.com/?referrer=2"},
        CleanCase{"https://e.com/?b=2&a=1&b=1", "https://e.com/?a=1&b=1&b=2"},
        CleanCase{"https://e.com/?x=1&x=1", "https://e.com/?x=1&x=1"},
        CleanCase{"https://e.com/?=x", "https://e.com/?=x"},
        // Query: fields without a value are kept as written, sorted with the rest: a wiki's
        // "?PageName" is the page's whole address.
        CleanCase{"https://wiki.example/index.php?PageOne", "https://wiki.example/index.php?PageOne"},
        CleanCase{"https://wiki.example/index.php?PageTwo", "https://wiki.example/index.php?PageTwo"},
        CleanCase{"https://e.com/?q", "https://e.com/?q"},
        CleanCase{"https://e.com/?x=", "https://e.com/?x="},
        CleanCase{"https://e.com/?a=&b=1", "https://e.com/?a=&b=1"},
        CleanCase{"https://e.com/?a&b=1&&", "https://e.com/?a&b=1"},
        CleanCase{"https://e.com/?b=1&flag", "https://e.com/?b=1&flag"},
        CleanCase{"https://e.com/?x=1&flag&a", "https://e.com/?a&flag&x=1"},
        CleanCase{"https://e.com/?k=2&k&k=&k=1", "https://e.com/?k&k=&k=1&k=2"},
        CleanCase{"https://e.com/?=", "https://e.com/?="},
        CleanCase{"https://e.com/?Page+One&%50age", "https://e.com/?Page&Page%20One"},
        CleanCase{"https://e.com/?PageOne&utm_source&REF=&fbclid=x", "https://e.com/?PageOne"},
        CleanCase{"https://e.com/?utm_medium&gclid", "https://e.com/"},
        CleanCase{"https://e.com/?a%26b", "https://e.com/?a%26b"},
        CleanCase{"https://e.com/?x=&x", "https://e.com/?x&x="},
        CleanCase{"https://e.com/?a=b=c", "https://e.com/?a=b%3Dc"},
        CleanCase{"https://e.com/?B=1&a=2", "https://e.com/?B=1&a=2"},
        CleanCase{"https://e.com/?k=1;j=2", "https://e.com/?k=1%3Bj%3D2"},
        // Query: decoding and encoding.
        CleanCase{"https://e.com/?q=a+b", "https://e.com/?q=a%20b"},
        CleanCase{"https://e.com/?v=/x:y", "https://e.com/?v=%2Fx%3Ay"},
        CleanCase{"https://e.com/?q=%41", "https://e.com/?q=A"},
        CleanCase{"https://e.com/?q=%ZZ", "https://e.com/?q=%25ZZ"},
        CleanCase{"https://e.com/?q=%4", "https://e.com/?q=%254"},
        CleanCase{"https://e.com/?q=%2B~_.-", "https://e.com/?q=%2B~_.-"},
        CleanCase{"https://e.com/?k=a%3Db%26c", "https://e.com/?k=a%3Db%26c"},
        CleanCase{"https://e.com/?q=%c3%a9", "https://e.com/?q=%C3%A9"},
        CleanCase{"https://e.com/?q=\xC3\xA9", "https://e.com/?q=%C3%A9"},
        CleanCase{"https://e.com/?q=%FF", "https://e.com/?q=%EF%BF%BD"},
        CleanCase{"https://e.com/?z=1&%C3%A9=2&Z=3", "https://e.com/?Z=3&z=1&%C3%A9=2"},
        // IPv6 literals.
        CleanCase{"https://[2001:DB8::1]:8443/x", "https://[2001:db8::1]:8443/x"},
        CleanCase{"http://[::1]:80/", "https://[::1]/"},
        // Addresses without network location.
        CleanCase{"reticulum:0123456789abcdef0123456789abcdef", "reticulum:0123456789abcdef0123456789abcdef"},
        CleanCase{"mailto:someone@example.com", "mailto:someone@example.com"},
        CleanCase{"example.com", "example.com"},
        CleanCase{"", "/"},
        CleanCase{"https:foo", "https:///foo"},
        CleanCase{"//example.com/x/", "//example.com/x"},
        // A second pass must change nothing, so that the page, its tags and the address reported
        // agree: a "/" removed can bring ";" parameters into the last segment, and a host can
        // begin with "www." more than once.
        CleanCase{"https://203.0.113.10/echo2;x/", "https://203.0.113.10/echo2"},
        CleanCase{"https://e.com/a;p/b;q//;r/", "https://e.com/a;p/b"},
        CleanCase{"https://e.com/;x/", "https://e.com/"},
        CleanCase{"https:a;x/", "https:///a"},
        CleanCase{"a;b/", "a"},
        CleanCase{"tel:;x/", "tel:/"},
        CleanCase{"mailto:a;b/", "mailto:a;b"},  // no parameters in this scheme
        CleanCase{"https://www.www.example.com/", "https://example.com/"},
        CleanCase{"http://WWW.www.www.e.com:8080/", "https://e.com:8080/"},
        CleanCase{"https://www.www./x", "https:///x"},
        CleanCase{"https://www.www/", "https://www/"},
        CleanCase{"https://wwww.e.com/", "https://wwww.e.com/"}));

TEST(CleanUrl, MalformedNetworkLocationsAreUrlErrors) {
  for (const char* bad : {"https://e.com:abc/", "https://e.com:65536/", "https://e.com:-1/",
                          "https://e.com:99999999999999999999/", "https://[::1/", "https://::1]/",
                          "https://[example.com]/", "https://a[::1]/", "https://[::1]x/",
                          "https://[::1]:80:80/", "https://[::1][::2]/", "https://u[x]@host/",
                          "https://e.com: 80/"}) {
    EXPECT_THROW(clean_url(bad), UrlError) << bad;
  }
}

TEST(SplitUrl, SeparatesEveryPart) {
  UrlParts p = split_url("HTTPS://u:p@Host.Example:8080/a/b;x?q=1#f");
  EXPECT_EQ(p.scheme, "https");
  EXPECT_EQ(p.netloc, "u:p@Host.Example:8080");
  EXPECT_EQ(p.path, "/a/b");
  EXPECT_EQ(p.params, "x");
  EXPECT_EQ(p.query, "q=1");
  EXPECT_EQ(p.fragment, "f");
  NetLocation n = parse_netloc(p.netloc);
  EXPECT_EQ(n.userinfo, "u:p");
  EXPECT_EQ(n.host, "host.example");
  EXPECT_EQ(n.port, 8080);

  // A scheme needs a leading letter; otherwise the colon is part of the path.
  EXPECT_EQ(split_url("1a:b").scheme, "");
  EXPECT_EQ(split_url("1a:b").path, "1a:b");
  // An empty port counts as none.
  EXPECT_FALSE(parse_netloc("host:").port.has_value());
}

struct ResolveCase {
  const char* base;
  const char* reference;
  const char* expected;
};

class ResolveReferenceTable : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveReferenceTable, FollowsRfc3986) {
  const ResolveCase& c = GetParam();
  EXPECT_EQ(resolve_reference(c.base, c.reference), c.expected) << c.reference;
}

// The normal examples of RFC 3986 section 5.4 and a few redirect shapes.
INSTANTIATE_TEST_SUITE_P(
    Rfc3986, ResolveReferenceTable,
    ::testing::Values(ResolveCase{"http://a/b/c/d;p?q", "g:h", "g:h"},
                      ResolveCase{"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
                      ResolveCase{"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
                      ResolveCase{"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
                      ResolveCase{"http://a/b/c/d;p?q", "/g", "http://a/g"},
                      ResolveCase{"http://a/b/c/d;p?q", "//g", "http://g"},
                      ResolveCase{"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
                      ResolveCase{"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
                      ResolveCase{"http://a/b/c/d;p?q", ";x", "http://a/b/c/;x"},
                      ResolveCase{"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
                      ResolveCase{"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
                      ResolveCase{"http://a/b/c/d;p?q", "..", "http://a/b/"},
                      ResolveCase{"http://a/b/c/d;p?q", "../..", "http://a/"},
                      ResolveCase{"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
                      ResolveCase{"http://a/b/c/d;p?q", "/./g", "http://a/g"},
                      ResolveCase{"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
                      ResolveCase{"https://site.test", "next", "https://site.test/next"},
                      ResolveCase{"https://site.test/a/b", "https://other.test/x", "https://other.test/x"}));

}  // namespace
}  // namespace wrenlet::acquisition
