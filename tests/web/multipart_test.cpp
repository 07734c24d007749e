// The multipart/form-data reader: the shape browsers send, and bodies that break the format or
// its bounds.
#include "web/multipart.h"

#include <gtest/gtest.h>

namespace wrenlet::web {
namespace {

std::string part(const std::string& disposition, const std::string& content, const std::string& extra = "") {
  return "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\n" + extra + "\r\n" + content + "\r\n";
}

TEST(Multipart, Boundary) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=----WebKitFormBoundaryAbc"), "----WebKitFormBoundaryAbc");
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data;charset=utf-8; BOUNDARY=\"a b;c\""), "a b;c");
  EXPECT_EQ(multipart_boundary("application/x-www-form-urlencoded"), "");
  EXPECT_EQ(multipart_boundary("multipart/form-data"), "");
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary="), "");
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'a')), "");
  EXPECT_EQ(multipart_boundary("multipart/mixed; boundary=x"), "");
}

TEST(Multipart, BrowserForm) {
  std::string body = part("name=\"_csrf\"", "tok") + part("name=\"kind\"", "bookmarks") +
                     part("name=\"bookmarks\"; filename=\"bookmarks.html\"", "<DL>\r\n--XY line\r\n</DL>",
                          "Content-Type: text/html\r\n") +
                     part("name=\"empty\"", "") + part("name=\"kind\"", "second") + "--XyZ--\r\n";
  auto fields = parse_multipart(body, "XyZ");
  ASSERT_TRUE(fields);
  EXPECT_EQ(first_value(*fields, "_csrf"), "tok");
  EXPECT_EQ(first_value(*fields, "bookmarks"), "<DL>\r\n--XY line\r\n</DL>");
  EXPECT_EQ((*fields).at("kind"), (std::vector<std::string>{"bookmarks", "second"}));
  EXPECT_EQ(fields->count("empty"), 0u);
}

TEST(Multipart, FileContentIsMadeValidUtf8) {
  auto fields = parse_multipart(part("name=\"f\"; filename=\"x\"", "a\xff" "b") + "--XyZ--", "XyZ");
  ASSERT_TRUE(fields);
  EXPECT_EQ(first_value(*fields, "f"), "a\xEF\xBF\xBD" "b");
}

TEST(Multipart, MalformedBodies) {
  const std::string good = part("name=\"a\"", "1");
  std::string too_many;
  for (std::size_t i = 0; i <= kMaxMultipartParts; ++i) too_many += part("name=\"a\"", "1");
  const std::string cases[] = {
      "",
      "garbage",
      good,                                          // no closing delimiter
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n",  // headers never end
      "--XyZX\r\n\r\nx\r\n--XyZ--",                  // wrong first delimiter line
      "--XyZ\r\n" + std::string(kMaxPartHeaderBytes + 10, 'h') + "\r\n\r\nx\r\n--XyZ--",
      too_many + "--XyZ--",
  };
  for (const auto& body : cases) EXPECT_FALSE(parse_multipart(body, "XyZ")) << body.substr(0, 80);
  EXPECT_TRUE(parse_multipart(good + "--XyZ--", "XyZ"));
  EXPECT_FALSE(parse_multipart(good + "--XyZ--", ""));
}

}  // namespace
}  // namespace wrenlet::web
