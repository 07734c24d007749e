// The multipart/form-data reader: the shape browsers send, and bodies that break the format or
// its bounds.
#include "web/multipart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace wrenlet::web {
namespace {

// Builds one part for the boundary "XyZ". Each line in extra must bring its own CRLF, because the
// empty line that ends the headers follows directly. The closing "--XyZ--" is left to the caller.
std::string part(const std::string& disposition, const std::string& content, const std::string& extra = "") {
  return "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\n" + extra + "\r\n" + content + "\r\n";
}

// An empty result stands for "no usable boundary". The media type and parameter name match in any
// letter case, and a quoted value may hold spaces and semicolons. 71 characters are refused
// because the format allows 70 at most.
TEST(Multipart, Boundary) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=----WebKitFormBoundaryAbc"), "----WebKitFormBoundaryAbc");
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data;charset=utf-8; BOUNDARY=\"a b;c\""), "a b;c");
  EXPECT_EQ(multipart_boundary("application/x-www-form-urlencoded"), "");
  EXPECT_EQ(multipart_boundary("multipart/form-data"), "");
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary="), "");
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'a')), "");
  EXPECT_EQ(multipart_boundary("multipart/mixed; boundary=x"), "");
}

// The file content holds a line that starts with "--XY", a mere prefix of the delimiter, which
// must stay content. Values under a repeated name are kept in order, and a part without content
// leaves no field at all.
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
  // The literal is split after \xff because the following b would otherwise be read as another hex
  // digit of the escape.
  auto fields = parse_multipart(part("name=\"f\"; filename=\"x\"", "a\xff" "b") + "--XyZ--", "XyZ");
  ASSERT_TRUE(fields);
  EXPECT_EQ(first_value(*fields, "f"), "a\xEF\xBF\xBD" "b");
}

TEST(Multipart, MalformedBodies) {
  const std::string good = part("name=\"a\"", "1");
  std::string too_many;
  // Running up to and including the limit makes one part more than is allowed.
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
  // The same part with its closing delimiter is accepted, so the case above failed only because
  // that delimiter was absent.
  EXPECT_TRUE(parse_multipart(good + "--XyZ--", "XyZ"));
  EXPECT_FALSE(parse_multipart(good + "--XyZ--", ""));
}

// A body kept in a file reads as the same body in memory, except that parts larger than the
// inline limit stay in the file, listed where their content lies; bodies at fault are refused.
TEST(Multipart, BodyInAFile) {
  const std::string big(20000, 'j');
  // The first file ends in "\r\n--XY", so a partial delimiter is directly followed by the real
  // one. The reader has to keep the first and stop at the second.
  const std::string body = part("name=\"_csrf\"", "tok") +
                           part("name=\"file\"; filename=\"b.json\"", big + "\r\n--XY", "Content-Type: application/json\r\n") +
                           part("name=\"data\"", "small") + part("name=\"big2\"", big) + "--XyZ--\r\n";
  const auto file = std::filesystem::temp_directory_path() / ("multipart-test-" + std::to_string(::getpid()));
  auto write = [&](const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the parser opens the file. Each call replaces the former content.
    std::ofstream(file, std::ios::binary) << text;
  };
  write(body);
  auto form = parse_multipart_file(file, "XyZ", 1000);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->first, (FormFields{{"_csrf", {"tok"}}, {"data", {"small"}}}));
  ASSERT_EQ(form->second.size(), 2u);
  const std::pair<std::string, std::string> expected[] = {{"file", big + "\r\n--XY"}, {"big2", big}};
  for (std::size_t i = 0; i < 2; ++i) {
    const Upload& u = form->second[i];
    EXPECT_EQ(u.name, expected[i].first);
    EXPECT_EQ(u.file, file);
    // Offsets count from the start of the file, which holds exactly body, so the same range of the
    // string must give the part's content without headers or the closing CRLF.
    EXPECT_EQ(body.substr(u.offset, u.size), expected[i].second);
  }
  // With a limit of 1048576 bytes each part fits inline, so the result must equal that of the
  // in-memory parser.
  auto whole = parse_multipart_file(file, "XyZ", 1 << 20);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->first, *parse_multipart(body, "XyZ"));
  EXPECT_TRUE(whole->second.empty());
  // The bodies are: the end cut off in the middle of the last part, text before the first
  // delimiter, an empty file, and a header line cut short that runs on into 20000 bytes with no
  // empty line after it.
  for (const std::string& bad : {body.substr(0, body.size() - 20), "junk" + body, std::string(),
                                 part("name=\"f\"", big).substr(0, 30) + big + "\r\n--XyZ--"}) {
    write(bad);
    EXPECT_FALSE(parse_multipart_file(file, "XyZ", 1000)) << bad.substr(0, 40);
  }
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace wrenlet::web
