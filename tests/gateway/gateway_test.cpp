/*
 * Runs a gateway server on a real loopback socket, sends it hand-written HTTP text and checks the
 * raw answer, the access log and the request records that reached the hook. The fixture wraps a
 * test's hook so that the record is stored under a mutex before the hook runs; a rise in calls()
 * therefore means a handler has been entered, and the concurrency tests use it as their signal.
 * Those tests hold handlers at a gate, which has to open before a stop() on the server can finish.
 * The table tests call the host and target parsing functions directly, without a server.
 */
#include "gateway/gateway.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "storage/db.h"
#include "support/temp_home.h"
#include "web/assets.h"
#include "web/dispatch.h"

namespace wrenlet::gateway {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Sends raw bytes to the server and reads until it closes the connection.
std::string exchange(unsigned short port, const std::string& request, bool half_close = true,
                     const std::string& address = "127.0.0.1") {
  // The calls below are blocking, so the context only has to exist; nobody runs it.
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect({net::ip::make_address(address), port});
  boost::system::error_code ec;
  // The server may answer and close before it has read everything (an oversized head).
  net::write(s, net::buffer(request), ec);
  // Closes only the sending side: the server sees the end of the input, while its answer can still
  // be read from the same socket.
  if (half_close) s.shutdown(tcp::socket::shutdown_send, ec);
  std::string out;
  char buf[4096];
  for (;;) {
    // On an error, the end of the stream included, n is 0, so appending before the check adds
    // nothing. A reset ends the loop just as a clean close does, and whatever arrived until then
    // is returned.
    std::size_t n = s.read_some(net::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

// Splits the head at "\n" and drops the "\r" left at each line's end, so index 0 is the status
// line. Without a blank line, find() gives npos and the whole response is taken as head; an empty
// response gives an empty vector.
std::vector<std::string> head_lines(const std::string& response) {
  std::vector<std::string> lines;
  std::istringstream in(response.substr(0, response.find("\r\n\r\n")));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Gives "" both for an empty body and for an answer whose head never ended, so an expected ""
// doesn't prove that an answer came.
std::string body_of(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

class GatewayTest : public ::testing::Test {
 protected:
  // Takes the state by value, so a test sets only the limits it cares about; the dispatcher, port
  // and log set here replace whatever the caller put there. Port 0 lets the system choose a free
  // port, which tests read back through server->port().
  void start(std::function<web::ResponseData(const web::RequestData&)> hook, GatewayState state = {}) {
    state.local_dispatch = [this, hook](const web::RequestData& d) {
      {
        // The lock covers only the push. Held across the hook, it would make one blocked handler
        // stall calls() and the other handlers.
        std::lock_guard lock(mu);
        seen.push_back(d);
      }
      return hook(d);
    };
    state.port = 0;
    state.log = &log;
    server = std::make_unique<GatewayServer>(std::move(state));
    server->start();
  }
  void TearDown() override {
    // The gate opens first because stop() waits for running handlers, and one still held at the
    // gate would keep it waiting until the hook's time limit.
    open_gate();
    if (server) server->stop();
  }
  std::size_t calls() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  // GET path on a connection of its own, in the background; the body of the answer.
  std::future<std::string> fetch(std::string path) {
    // The port is read on the calling thread, so the background thread doesn't touch the fixture.
    // A future from std::async waits in its destructor: a test that returns early blocks there,
    // before TearDown can open the gate, and the hook's 10 s limit is what ends that wait.
    return std::async(std::launch::async, [port = server->port(), path] {
      // Qualified: a std::string argument would let std::exchange in.
      return body_of(gateway::exchange(port, "GET " + path + " HTTP/1.0\r\n\r\n"));
    });
  }
  // A hook that answers with the path, holding paths under /slow until the gate opens (or 10 s
  // pass, so that a failing test ends instead of waiting for itself). The gate opens at the end
  // of the test in any case.
  std::function<web::ResponseData(const web::RequestData&)> slow_until_opened() {
    // The hook keeps its own copy of the shared future. rfind with position 0 matches only at the
    // start of the path, so "/slow1" is held and "/quick" is not. Echoing the path lets a test
    // tell which request an answer belongs to.
    return [opened = gate_opened](const web::RequestData& d) {
      if (d.path.rfind("/slow", 0) == 0) opened.wait_for(std::chrono::seconds(10));
      return web::ResponseData{200, "text/plain", d.path, {}};
    };
  }
  void open_gate() {
    // A promise takes a value once and throws on the second attempt. TearDown calls this again
    // after tests that have already opened the gate, so that exception is expected and dropped.
    try {
      gate.set_value();
    } catch (const std::future_error&) {
    }
  }

  wrenlet::testing::TempHome home;
  // The server writes here through a pointer, so the stream has to outlive it; being declared
  // before the server, it is destroyed after it.
  std::ostringstream log;
  std::mutex mu;
  // Filled on server threads under mu. Tests index it directly only after the answer has been
  // read, when no other request of theirs is in flight.
  std::vector<web::RequestData> seen;
  std::unique_ptr<GatewayServer> server;
  std::promise<void> gate;
  // Initialised from gate, so it has to stay declared after it.
  std::shared_future<void> gate_opened = gate.get_future().share();
};

// Connection threads that ran a hook and have since ended: the hook leaves a marker in its thread
// whose destructor runs as the thread exits.
std::atomic<int> hook_threads_ended{0};
// The marker is created on the first call in a thread and destroyed when that thread exits, so the
// counter counts threads and not requests. It is shared by the whole process, which is why tests
// using it first set it to 0.
void mark_hook_thread() {
  struct EndMarker {
    ~EndMarker() { ++hook_threads_ended; }
  };
  thread_local EndMarker marker;
  (void)marker;
}

// An answer without a body that brings its own X-Frame-Options, a header the gateway would
// otherwise add itself.
web::ResponseData redirect_record(const web::RequestData&) {
  web::ResponseData r;
  r.status = 302;
  r.headers.set("Location", "/pages");
  r.headers.set("Set-Cookie", "_csrf=t; Path=/");
  r.headers.set("X-Frame-Options", "DENY");
  return r;
}

TEST_F(GatewayTest, HeadIsWrittenInOrderAndTheRecordIsBuiltFromTheRequest) {
  start(redirect_record);
  auto response = exchange(server->port(),
                           "GET /tags/r%C3%A9sum%C3%A9;v=1?q=a+b&q=c&empty=&flag HTTP/1.1\r\n"
                           "Host: localhost:9999\r\nCookie: theme=dark; _csrf=abc; stray\r\n\r\n");
  auto lines = head_lines(response);
  // Three leading lines plus the seven compared below. The check also protects the iterator
  // arithmetic from a short answer.
  ASSERT_GE(lines.size(), 10u) << response;
  EXPECT_EQ(lines[0], "HTTP/1.0 302 Found");
  EXPECT_EQ(lines[1].rfind("Server: ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("Date: ", 0), 0u);
  // Server and Date vary between runs, so only their names are checked. The rest is compared as a
  // whole, which fixes the order and also rules out extra headers.
  std::vector<std::string> rest(lines.begin() + 3, lines.end());
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "Content-Type: text/html; charset=utf-8",
                      "Referrer-Policy: no-referrer",
                      "X-Content-Type-Options: nosniff",
                      "Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
                      "'unsafe-inline'; img-src 'self' data:",
                      "Location: /pages",
                      "Set-Cookie: _csrf=t; Path=/",
                      "X-Frame-Options: DENY",
                  }))
      << "the record's own X-Frame-Options stands in for the gateway's";
  EXPECT_EQ(body_of(response), "");

  ASSERT_EQ(calls(), 1u);
  const auto& d = seen[0];
  EXPECT_EQ(d.method, "GET");
  // The path keeps its percent escapes and loses the ";v=1" parameter, while query values are
  // decoded: "q=a+b&q=c" becomes the list "a b", "c".
  EXPECT_EQ(d.path, "/tags/r%C3%A9sum%C3%A9");
  EXPECT_EQ(d.query.at("q"), (std::vector<std::string>{"a b", "c"}));
  // A field with a blank value is left out of the record, not stored as an empty string.
  EXPECT_EQ(d.query.count("empty"), 0u);
  // "theme" and "_csrf" count; "stray" has no "=" and is dropped.
  EXPECT_EQ(d.cookies.size(), 2u);
  EXPECT_EQ(d.gateway_host, "localhost:9999");
  EXPECT_NE(log.str().find("[Gateway] GET /tags/r%C3%A9sum%C3%A9;v=1 HTTP/1.1\n"), std::string::npos)
      << "the access log leaves the query out: " << log.str();
}

// Browsers enforce every policy a response carries: a page sends exactly one, its own where it has
// one, the gateway's otherwise; the same holds for each security header.
TEST_F(GatewayTest, EachSecurityHeaderIsSentOnce) {
  // This test runs the real dispatcher instead of a stub, so the database is set up before the
  // first request.
  storage::init_db();
  start(web::dispatch_request);
  auto count = [](const std::vector<std::string>& lines, const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  for (const std::string& path : {std::string("/"), std::string("/nowhere"), std::string("/about"),
                                  web::assets::stylesheet_path(), std::string("/favicon.ico")}) {
    auto lines = head_lines(exchange(server->port(), "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    for (const char* name : {"Content-Security-Policy: ", "X-Frame-Options: ", "X-Content-Type-Options: ",
                             "Referrer-Policy: "}) {
      // Exactly one: 0 would mean a missing header, 2 that the page's and the gateway's were both
      // sent.
      EXPECT_EQ(count(lines, name), 1) << path << " " << name;
    }
  }
  auto page = head_lines(exchange(server->port(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto policy = std::find_if(page.begin(), page.end(),
                             [](const std::string& l) { return l.rfind("Content-Security-Policy: ", 0) == 0; });
  ASSERT_NE(policy, page.end());
  EXPECT_NE(policy->find("frame-ancestors 'none'"), std::string::npos) << "the page's own: " << *policy;
  // The semicolon matters: the gateway's own policy continues with 'unsafe-inline' after 'self',
  // so this text can only match the page's policy.
  EXPECT_NE(policy->find("style-src 'self';"), std::string::npos) << *policy;
  // The refusal of a foreign host never reaches the dispatcher and carries the gateway's policy.
  auto refusal = head_lines(exchange(server->port(), "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n"));
  EXPECT_EQ(count(refusal, "Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'"), 1);
}

TEST_F(GatewayTest, PostBodiesAndMissingHost) {
  start([](const web::RequestData&) { return web::ResponseData{200, "text/plain", "ok", {}}; });
  // The body is exactly 19 bytes, as declared. "%2C" decodes to a comma inside one value, so tags
  // stays a single entry "a,b".
  auto response = exchange(server->port(),
                           "POST /add HTTP/1.0\r\nContent-Length: 19\r\n\r\nurl=x&tags=a%2Cb&z=");
  EXPECT_EQ(head_lines(response)[0], "HTTP/1.0 200 OK");
  EXPECT_EQ(body_of(response), "ok");
  ASSERT_EQ(calls(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body.at("url"), std::vector<std::string>{"x"});
  EXPECT_EQ(seen[0].body.at("tags"), std::vector<std::string>{"a,b"});
  // Without a Host header the record names localhost and the port the server really listens on.
  EXPECT_EQ(seen[0].gateway_host, "localhost:" + std::to_string(server->port()));

  exchange(server->port(), "POST /add HTTP/1.0\r\n\r\n");
  ASSERT_EQ(calls(), 2u);
  EXPECT_TRUE(seen[1].body.empty()) << "no Content-Length: an empty body";
}

TEST_F(GatewayTest, DispatchFailureIsA502WithTheFailureText) {
  // The return type is spelled out because a lambda that only throws would be deduced as void and
  // not fit the hook's type.
  start([](const web::RequestData&) -> web::ResponseData { throw std::runtime_error("disk on fire"); });
  auto response = exchange(server->port(), "GET /pages?p=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto lines = head_lines(response);
  EXPECT_EQ(lines[0], "HTTP/1.0 502 Gateway error: disk on fire");
  EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(response.find("Content-Length: "), std::string::npos);
  EXPECT_EQ(response.find("Referrer-Policy"), std::string::npos) << "error pages carry none of the security headers";
  EXPECT_NE(body_of(response).find("Gateway error: disk on fire"), std::string::npos);
  // Compares the whole log: the status line comes before the request line, the query "?p=2" is
  // absent, and nothing else was written.
  EXPECT_EQ(log.str(), "[Gateway] 502\n[Gateway] GET /pages HTTP/1.1\n");

  // The server goes on with the next connection.
  auto again = exchange(server->port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(head_lines(again)[0], "HTTP/1.0 502 Gateway error: disk on fire");
}

TEST_F(GatewayTest, LibraryAnswersNeverReachTheHook) {
  // Limits small enough for short requests to cross them: the 4096-byte X-Big header exceeds 2048,
  // and a declared length of 5000 exceeds 1024.
  GatewayState limits;
  limits.header_limit = 2048;
  limits.body_limit = 1024;
  start([](const web::RequestData&) { return web::ResponseData{}; }, limits);
  struct Case {
    std::string request;
    std::string status_prefix;
  };
  // The 413 case sends no body at all, so the refusal has to come from the declared length. In the
  // last case the length is right (4 bytes), but \xff\xfe isn't valid UTF-8.
  const Case cases[] = {
      {"HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.0 501 "},
      {"PUT / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.0 501 "},
      {"DELETE /pages HTTP/1.1\r\n\r\n", "HTTP/1.0 501 "},
      {"POST /add HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "HTTP/1.0 400 "},
      {"POST /add HTTP/1.1\r\nContent-Length: ten\r\n\r\n", "HTTP/1.0 400 "},
      {"GARBAGE\r\n\r\n", "HTTP/1.0 400 "},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n", "HTTP/1.0 431 "},
      {"POST /add HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", "HTTP/1.0 413 "},
      {"POST /add HTTP/1.1\r\nContent-Length: 4\r\n\r\na=\xff\xfe", "HTTP/1.0 400 "},
  };
  for (const auto& c : cases) {
    auto response = exchange(server->port(), c.request);
    // The prefix ends with the space after the code, which leaves the reason text open.
    EXPECT_EQ(response.rfind(c.status_prefix, 0), 0u) << c.request.substr(0, 40) << " -> " << response.substr(0, 60);
  }
  EXPECT_EQ(calls(), 0u);
  EXPECT_NE(log.str().find("[Gateway] 501\n[Gateway] HEAD / HTTP/1.1\n"), std::string::npos) << log.str();
  EXPECT_EQ(exchange(server->port(), "HEAD / HTTP/1.1\r\n\r\n").find("<html"), std::string::npos)
      << "a HEAD answer has no body";
}

// The upload path takes a multipart body past the usual limit into a file of the upload
// directory: small fields arrive as usual, the large one as an upload the hook can read, and the
// file is gone once answered. Other paths, and a form that is not multipart, keep the usual limit.
TEST_F(GatewayTest, UploadPathReceivesLargeFormsIntoAFile) {
  const auto dir = std::filesystem::path(home.path()) / "spool";
  std::filesystem::create_directories(dir);
  // Two limits are in play: 1024 bytes for ordinary bodies and 65536 for multipart forms sent to
  // /import.
  GatewayState limits;
  limits.body_limit = 1024;
  limits.upload_path = "/import";
  limits.upload_limit = 64 * 1024;
  limits.upload_dir = dir;
  std::string upload_seen;
  start(
      [&](const web::RequestData& d) {
        // An upload is a range, offset and size, within a file that holds the received data. It
        // has to be read inside the hook because the file is gone after the answer. upload_seen is
        // written on a server thread and read by the test only once the response is complete.
        for (const auto& u : d.uploads) {
          std::ifstream in(u.file, std::ios::binary);
          in.seekg(static_cast<std::streamoff>(u.offset));
          upload_seen.assign(u.size, '\0');
          in.read(upload_seen.data(), static_cast<std::streamsize>(u.size));
        }
        return web::ResponseData{200, "text/plain", "ok", {}};
      },
      limits);
  // 20000 bytes lie above the usual limit and below the upload limit, so the path and content type
  // alone decide whether the form is taken.
  const std::string big(20000, 'q');
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"_csrf\"\r\n\r\ntok\r\n"
                           "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"e.json\"\r\n\r\n" +
                           big + "\r\n--b--\r\n";
  auto post = [&](const std::string& path, const std::string& type, const std::string& content) {
    return exchange(server->port(), "POST " + path + " HTTP/1.1\r\nContent-Type: " + type +
                                        "\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content);
  };
  EXPECT_EQ(head_lines(post("/import", "multipart/form-data; boundary=b", body))[0], "HTTP/1.0 200 OK");
  ASSERT_EQ(calls(), 1u);
  EXPECT_EQ(seen[0].body, (web::FormFields{{"_csrf", {"tok"}}}));
  ASSERT_EQ(seen[0].uploads.size(), 1u);
  EXPECT_EQ(seen[0].uploads[0].name, "file");
  EXPECT_EQ(upload_seen, big);
  // Checked as soon as the connection has closed, so the server has to remove the file before it
  // closes, not some time later.
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the received body is removed once answered";
  // The form that /import just accepted, sent to another path: about 20 kB against 1024, hence
  // 413.
  EXPECT_EQ(head_lines(post("/add", "multipart/form-data; boundary=b", body))[0].rfind("HTTP/1.0 413 ", 0), 0u);
  // The right path with the wrong type: 20005 bytes of url-encoded data fall under the usual limit
  // again.
  EXPECT_EQ(head_lines(post("/import", "application/x-www-form-urlencoded", "data=" + big))[0].rfind("HTTP/1.0 413 ", 0),
            0u);
  // an epilogue after the closing delimiter is read past
  EXPECT_EQ(head_lines(post("/import", "multipart/form-data; boundary=b", body + std::string(40000, 'z')))[0],
            "HTTP/1.0 200 OK");
  // 20000 + 50000 = 70000 bytes exceed 65536, whereas the form with its epilogue came to about 60
  // kB and passed. The size is refused before the missing delimiters matter.
  EXPECT_EQ(head_lines(post("/import", "multipart/form-data; boundary=b", big + std::string(50000, 'z')))[0],
            "HTTP/1.0 413 Request body too large");
  // Here the size is fine, but the data doesn't begin with the delimiter.
  EXPECT_EQ(head_lines(post("/import", "multipart/form-data; boundary=b", "junk" + body))[0],
            "HTTP/1.0 400 Malformed multipart body");
  // Of the six posts only the first and the one with the epilogue reached the hook. The directory
  // check after it shows that refused bodies leave no file behind either.
  EXPECT_EQ(calls(), 2u);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// A response whose body is a file is sent from it with its length, and the file is removed.
TEST_F(GatewayTest, FileBodiesAreSentAndRemoved) {
  const auto file = std::filesystem::path(home.path()) / "download.bin";
  std::string content;
  // A repeating alphabet instead of one letter, so that chunks sent out of order are likely to
  // show in the comparison.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the server opens it.
  std::ofstream(file, std::ios::binary) << content;
  start([&](const web::RequestData&) {
    web::ResponseData r{200, "application/octet-stream", "", {}};
    r.body_file = file;
    return r;
  });
  auto response = exchange(server->port(), "GET /export/database HTTP/1.1\r\n\r\n");
  EXPECT_EQ(head_lines(response)[0], "HTTP/1.0 200 OK");
  EXPECT_NE(response.find("Content-Length: 300000\r\n"), std::string::npos);
  EXPECT_EQ(body_of(response), content);
  // As the check follows the close of the connection directly, the removal has to come before that
  // close.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(GatewayTest, AClientThatStopsSendingIsDropped) {
  GatewayState quick;
  quick.read_timeout = std::chrono::milliseconds(300);
  start([](const web::RequestData&) { return web::ResponseData{200, "text/plain", "served", {}}; }, quick);

  net::io_context ioc;
  tcp::socket stalled(ioc);
  stalled.connect({net::ip::make_address("127.0.0.1"), server->port()});
  // Declares 100 bytes, sends 3 and keeps the socket open without a shutdown. The server sees
  // neither data nor an end of input, so only the 300 ms limit can end this request.
  net::write(stalled, net::buffer(std::string("POST /add HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc")));
  // The stalled client holds the single server thread only until its time runs out.
  auto response = exchange(server->port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(response), "served");
  // Only the second request counts; the unfinished one never became a record.
  EXPECT_EQ(calls(), 1u);
}

// Head and body share one deadline: a head that arrives just in time does not buy its body a
// time of its own.
TEST_F(GatewayTest, OneDeadlineForHeadAndBody) {
  GatewayState quick;
  // With one shared deadline the server closes after about 2000 ms. A fresh period for the body
  // would last until 1400 + 2000 = 3400 ms, and one renewed by each byte would not run out here.
  // The bound of 2900 ms below separates these cases.
  quick.read_timeout = std::chrono::milliseconds(2000);
  start([](const web::RequestData&) { return web::ResponseData{200, "text/plain", "served", {}}; }, quick);

  net::io_context ioc;
  tcp::socket slow(ioc);
  const auto began = std::chrono::steady_clock::now();
  slow.connect({net::ip::make_address("127.0.0.1"), server->port()});
  net::write(slow, net::buffer(std::string("POST /add HTTP/1.1\r\nHost: localhost\r\n")));
  std::this_thread::sleep_for(std::chrono::milliseconds(1400));
  net::write(slow, net::buffer(std::string("Content-Length: 100\r\n\r\nab")));
  // The body trickles in, a byte at a time, until the server closes the connection.
  boost::system::error_code ec;
  char byte = 'c';
  std::string answer;
  // Lets one thread alternate between sending and polling for the close; a blocking read would
  // stop the trickle.
  slow.non_blocking(true);
  while (std::chrono::steady_clock::now() - began < std::chrono::seconds(5)) {
    // At one byte per 100 ms the missing 98 bytes would take nearly 10 s, so the body can't
    // complete within the loop's 5 s. The read below overwrites this error code, so only its
    // result ends the loop.
    net::write(slow, net::buffer(&byte, 1), ec);
    char buf[512];
    std::size_t n = slow.read_some(net::buffer(buf), ec);
    answer.append(buf, n);
    // would_block only means that nothing has arrived yet; anything else is the server's close or
    // a reset.
    if (ec && ec != net::error::would_block) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, std::chrono::milliseconds(2900)) << "the request was read for longer than its deadline";
  EXPECT_EQ(answer, "") << "nobody to answer once the time is up";
  EXPECT_EQ(calls(), 0u);
}

TEST_F(GatewayTest, ForeignHostNamesAreRefusedOnLoopback) {
  storage::init_db();
  start([](const web::RequestData&) { return web::ResponseData{200, "text/plain", "served", {}}; });
  for (const char* host : {"evil.example", "evil.example:8080", "localhost.evil.example", "127.0.0.2", "[::2]:80"}) {
    auto response = exchange(server->port(), std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
    EXPECT_EQ(head_lines(response)[0], "HTTP/1.0 403 Forbidden") << host;
    EXPECT_NE(body_of(response).find("<h1>403 Forbidden</h1>"), std::string::npos);
    EXPECT_NE(body_of(response).find("<a href=\"/about\">about</a>"), std::string::npos) << "framed";
  }
  EXPECT_EQ(calls(), 0u);
  for (const char* host : {"localhost", "LOCALHOST:8080", "127.0.0.1:1", "[::1]:8080", "[::1]"}) {
    auto response = exchange(server->port(), std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
    EXPECT_EQ(body_of(response), "served") << host;
  }
}

// Listening on another loopback address, the server answers to that address as well.
TEST_F(GatewayTest, AnotherLoopbackAddressIsAcceptedAsItsOwnHost) {
  storage::init_db();
  GatewayState second;
  second.host = "127.0.0.2";
  start([](const web::RequestData&) { return web::ResponseData{200, "text/plain", "served", {}}; }, second);
  const std::string port = std::to_string(server->port());
  // The plain literal is wrapped in std::string because the braced list needs a single element
  // type.
  for (std::string host : {"127.0.0.2:" + port, std::string("127.0.0.2"), "localhost:" + port}) {
    auto response = exchange(server->port(), "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", true, "127.0.0.2");
    EXPECT_EQ(body_of(response), "served") << host;
  }
  for (std::string host : {"127.0.0.3:" + port, "evil.example:" + port}) {
    auto response = exchange(server->port(), "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", true, "127.0.0.2");
    EXPECT_EQ(head_lines(response)[0], "HTTP/1.0 403 Forbidden") << host;
  }
  exchange(server->port(), "GET / HTTP/1.0\r\n\r\n", true, "127.0.0.2");
  // Three accepted hosts plus the request without a Host header; the two refused ones never
  // reached the hook.
  ASSERT_EQ(calls(), 4u);
  EXPECT_EQ(seen.back().gateway_host, "127.0.0.2:" + port) << "without a Host header, the address it listens on";
}

TEST(LocalHostHeader, Cases) {
  struct Case {
    const char* header;
    const char* listen;
    bool local;
  };
  for (auto c : {Case{"localhost", "127.0.0.1", true}, Case{"127.0.0.1:80", "127.0.0.1", true},
                 Case{"[::1]:80", "127.0.0.1", true}, Case{"127.0.0.2:80", "127.0.0.1", false},
                 Case{"127.0.0.2:80", "127.0.0.2", true}, Case{"127.0.0.2", "127.0.0.2", true},
                 Case{"127.0.0.1", "127.0.0.2", true}, Case{"[127.0.0.2]", "127.0.0.2", false},
                 Case{"::1", "::1", false}, Case{"[::1]x", "::1", false}, Case{"[0:0:0:0:0:0:0:1]:9", "::1", true},
                 Case{"127.1", "127.0.0.1", false}, Case{"", "127.0.0.1", false},
                 Case{"127.0.0.2.evil.example", "127.0.0.2", false}, Case{"evil.example", "127.0.0.2", false}}) {
    EXPECT_EQ(is_local_host_header(c.header, c.listen), c.local) << c.header << " on " << c.listen;
  }
}

TEST(BrowserHost, Cases) {
  EXPECT_EQ(browser_host("127.0.0.1"), "localhost");
  EXPECT_EQ(browser_host("0.0.0.0"), "localhost");
  EXPECT_EQ(browser_host("::"), "localhost");
  EXPECT_EQ(browser_host("127.0.0.2"), "127.0.0.2");
  EXPECT_EQ(browser_host("::1"), "[::1]");
  EXPECT_EQ(browser_host("192.0.2.7"), "192.0.2.7");
}

// A handler that takes its time holds one worker: other connections are served meanwhile, up to
// the number of workers; beyond that they wait for one.
TEST_F(GatewayTest, SlowHandlersHoldUpNeitherTheOthersNorMoreThanTheirWorkers) {
  GatewayState two;
  two.workers = 2;
  start(slow_until_opened(), two);
  auto wait_for_calls = [this](std::size_t n) {
    // Polls for at most 500 x 10 ms = 5 s and returns the count it reached, so a failed assertion
    // shows how far it got.
    for (int i = 0; i < 500 && calls() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return calls();
  };

  auto slow1 = fetch("/slow1");
  // The slow request must be inside its handler before the quick one is sent; otherwise the quick
  // one could be served first and prove nothing.
  ASSERT_EQ(wait_for_calls(1), 1u);
  auto quick = fetch("/quick");
  ASSERT_EQ(quick.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "served beside the slow one";
  EXPECT_EQ(quick.get(), "/quick");

  auto slow2 = fetch("/slow2");
  // slow1, quick and slow2 make three; quick is done, so both workers are now held.
  ASSERT_EQ(wait_for_calls(3), 3u);
  auto waiting = fetch("/waiting");
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "both workers are busy, so the third request waits";
  // The record is stored before a hook runs, so an unchanged count shows that the third request
  // hasn't even been dispatched.
  EXPECT_EQ(calls(), 3u);

  open_gate();
  EXPECT_EQ(slow1.get(), "/slow1");
  EXPECT_EQ(slow2.get(), "/slow2");
  EXPECT_EQ(waiting.get(), "/waiting");
}

// At the connection limit the next client waits to be accepted, and is served once a connection
// ends; the server keeps going while every open connection is with a worker.
TEST_F(GatewayTest, ConnectionsBeyondTheLimitWaitTheirTurn) {
  GatewayState small;
  // As many workers as connections, so a third client is held back by the connection limit and not
  // by a lack of workers.
  small.workers = 2;
  small.max_connections = 2;
  start(slow_until_opened(), small);
  auto slow1 = fetch("/slow1");
  auto slow2 = fetch("/slow2");
  for (int i = 0; i < 500 && calls() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(calls(), 2u);
  auto third = fetch("/third");
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(calls(), 2u) << "not accepted while two connections are open";

  open_gate();
  // Pointers, because futures can't be copied into the list.
  for (auto* f : {&slow1, &slow2, &third}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(5)), std::future_status::ready) << "answered once released";
  }
  EXPECT_EQ(slow1.get(), "/slow1");
  EXPECT_EQ(slow2.get(), "/slow2");
  EXPECT_EQ(third.get(), "/third");

  // Many clients at once, far beyond the limit: all are answered in turn.
  std::vector<std::future<std::string>> many;
  // The gate is already open and "/many" isn't a held path, so these 20 clients only compete for
  // the two connections.
  for (int i = 0; i < 20; ++i) many.push_back(fetch("/many" + std::to_string(i)));
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(many[i].wait_for(std::chrono::seconds(10)), std::future_status::ready) << i;
    EXPECT_EQ(many[i].get(), "/many" + std::to_string(i));
  }
  // Lines written by threads at once are kept whole, one after the other.
  for (int i = 0; i < 20; ++i) {
    EXPECT_NE(log.str().find("[Gateway] GET /many" + std::to_string(i) + " HTTP/1.0\n"), std::string::npos) << i;
  }
}

// stop() returns only once every connection thread has ended, also when it is called a second
// time while the first call still waits for a handler.
TEST_F(GatewayTest, EveryStopWaitsForTheConnectionThreads) {
  hook_threads_ended = 0;
  GatewayState one;
  one.max_connections = 1;
  auto slow = slow_until_opened();
  start([slow](const web::RequestData& d) {
    // Marks the thread before the hook may block, so that its end is counted whatever the hook
    // does.
    mark_hook_thread();
    return slow(d);
  }, one);
  auto held = fetch("/slow");
  for (int i = 0; i < 500 && calls() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(calls(), 1u);

  // The first stop() runs in the background and gets 100 ms to begin waiting for the held handler
  // before the second is called below.
  auto first = std::async(std::launch::async, [this] { server->stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Started before the second stop(), because that call blocks this thread until the gate opens
  // 300 ms later.
  std::thread opener([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    open_gate();
  });
  server->stop();
  // Read directly after the return: a second stop() that came back early would find 0 here, as the
  // handler would still be at the gate.
  EXPECT_EQ(hook_threads_ended, 1) << "the second stop returned while the handler still ran";
  opener.join();
  first.get();
  // Waits without get(), which would rethrow an error of the request; only its end matters here.
  held.wait();
}

// A handler may stop the server: its stop() waits for the other connection threads, and the
// owner's stop() then joins the handler's own thread too.
TEST_F(GatewayTest, AHandlerStopsTheServer) {
  hook_threads_ended = 0;
  GatewayState three;
  // Room for the two held requests and the one that stops the server, all running at once.
  three.max_connections = 3;
  three.workers = 3;
  auto slow = slow_until_opened();
  std::promise<int> ended_when_stopped;
  start([&, slow](const web::RequestData& d) {
    mark_hook_thread();
    // Other paths go to the gated hook; only /stop runs the code below, on its own connection
    // thread.
    if (d.path != "/stop") return slow(d);
    // stop() waits for the two held handlers, so something outside this thread has to open the
    // gate. The 300 ms delay makes a stop() that doesn't wait report fewer than 2.
    std::thread opener([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      open_gate();
    });
    server->stop();
    // Still on the handler's thread, whose own marker is alive, so the count can be 2 but not yet
    // 3.
    ended_when_stopped.set_value(hook_threads_ended);
    opener.join();
    return web::ResponseData{200, "text/plain", "stopped", {}};
  }, three);
  auto slow1 = fetch("/slow1");
  auto slow2 = fetch("/slow2");
  // Both slow requests must be in their handlers before /stop is sent, or there would be nothing
  // for its stop() to wait for.
  for (int i = 0; i < 500 && calls() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(calls(), 2u);
  auto stopper = fetch("/stop");
  auto ended = ended_when_stopped.get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the handler's stop() returned";
  EXPECT_EQ(ended.get(), 2) << "both other connection threads had ended";

  // The hook refers to locals of this test, so the server also has to be finished before they go
  // out of scope.
  server->stop();
  EXPECT_EQ(hook_threads_ended, 3) << "the owner's stop() waited for the handler's thread as well";
  stopper.wait();
  slow1.wait();
  slow2.wait();
}

TEST(SplitTarget, Cases) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  // Parameters are cut from the last segment only: "/a;x/b;y?q=1" gives "/a;x/b" and "q=1". A
  // fragment is dropped, whether or not a query precedes it. An absolute URL loses its scheme and
  // authority, with "/" for a missing path, and percent escapes stay undecoded.
  for (auto c : {Case{"/", "/", ""}, Case{"/pages?p=2", "/pages", "p=2"}, Case{"/tags/a;b", "/tags/a", ""},
                 Case{"/a;x/b;y?q=1", "/a;x/b", "q=1"}, Case{"/p#frag", "/p", ""}, Case{"/p?q=1#f", "/p", "q=1"},
                 Case{"http://localhost:8080/about?x=1", "/about", "x=1"}, Case{"http://localhost:8080", "/", ""},
                 Case{"/r%C3%A9sum%C3%A9?p=2", "/r%C3%A9sum%C3%A9", "p=2"}}) {
    std::string path, query;
    split_target(c.target, path, query);
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

TEST(LoopbackHost, Cases) {
  EXPECT_TRUE(is_loopback_host("127.0.0.1"));
  EXPECT_TRUE(is_loopback_host("127.8.0.1"));
  EXPECT_TRUE(is_loopback_host("::1"));
  EXPECT_TRUE(is_loopback_host("localhost"));
  EXPECT_FALSE(is_loopback_host("0.0.0.0"));
  EXPECT_FALSE(is_loopback_host("192.0.2.1"));
}

}  // namespace
}  // namespace wrenlet::gateway
