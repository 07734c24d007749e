#include "gateway/gateway.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "text/thread_annotations.h"
#include "web/multipart.h"

namespace wrenlet::gateway {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kServerName = "Wrenlet";
// The security headers of every response, unless the response sets the header itself.
constexpr std::pair<std::string_view, std::string_view> kGatewayHeaders[] = {
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy",
     "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; img-src 'self' data:"},
};
constexpr auto kWriteTimeout = std::chrono::seconds(30);

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string reason_phrase(int status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  if (text == "<unknown-status>") return {};
  return std::string(text);
}

// Header text from a record or an error message: a line break would end the header early and
// let the rest be read as headers of its own.
std::string header_safe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::string html_escape(std::string_view s) { return web::esc(s); }

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// True when a Host value's port, if it has one, is a number: the checks of its name allow any
// text after the colon, which a page must not put into an address.
bool port_is_number(std::string_view host) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos || host.find(']', colon) != std::string_view::npos) return true;
  const auto port = host.substr(colon + 1);
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A file removed when this goes out of scope: a received upload or a sent download.
struct RemovedAtEnd {
  std::filesystem::path file;
  ~RemovedAtEnd() {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
};

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (lower(host) == "localhost") return true;
  boost::system::error_code ec;
  auto addr = net::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

bool is_local_host_header(std::string_view value, std::string_view listen_host) {
  std::string host = lower(value);
  std::string name;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    std::string rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    name = host.substr(1, close - 1);
  } else {
    name = host.substr(0, host.find(':'));
    if (name == "localhost") return true;
  }
  boost::system::error_code ec;
  auto named = net::ip::make_address(name, ec);
  // Only the literal forms: a v4 address in brackets or a v6 one without them is no host name.
  if (ec || named.is_v6() != (host.front() == '[')) return false;
  if (named == net::ip::make_address("127.0.0.1") || named == net::ip::make_address("::1")) return true;
  auto listening = net::ip::make_address(std::string(listen_host), ec);
  return !ec && named == listening;
}

std::string browser_host(std::string_view listen_host) {
  boost::system::error_code ec;
  auto address = net::ip::make_address(std::string(listen_host), ec);
  if (ec) return std::string(listen_host);
  if (address == net::ip::make_address("127.0.0.1") || address.is_unspecified()) return "localhost";
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

void split_target(std::string_view target, std::string& path, std::string& query) {
  // Absolute form: skip scheme and authority.
  if (auto scheme_end = target.find("://"); scheme_end != std::string_view::npos &&
                                           target.substr(0, scheme_end).find('/') == std::string_view::npos) {
    auto path_start = target.find_first_of("/?#", scheme_end + 3);
    target = path_start == std::string_view::npos ? std::string_view{} : target.substr(path_start);
  }
  auto fragment = target.find('#');
  if (fragment != std::string_view::npos) target = target.substr(0, fragment);
  auto q = target.find('?');
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  std::string_view p = q == std::string_view::npos ? target : target.substr(0, q);
  auto last_slash = p.rfind('/');
  auto semi = p.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
  if (semi != std::string_view::npos) p = p.substr(0, semi);
  path = p.empty() ? "/" : std::string(p);
}

// Each of state.max_connections connection threads accepts a connection and serves it to the
// end: reads the request under its deadline, runs the dispatch hook, writes the answer and closes.
// No request changes threads on its way, and a slow handler (a page fetch, an import, a
// subscription sync) holds one connection thread while the others go on serving. At most
// state.workers hooks run at once; a request read beyond that waits for one to finish. While
// every connection thread is busy, further clients wait in the listening socket's queue.
struct GatewayServer::Impl {
  GatewayState state;
  net::io_context ioc{1};  // only for opening the listening socket; never run
  tcp::acceptor acceptor{ioc};
  bool loopback_only = true;  // listening on a loopback address
  int stop_fd = -1;  // an eventfd, readable once stop() begins; every wait watches it
  // Filled by start() under mu; fixed once start() has run, so stop() reads it past signal_stop()
  // under join_mu alone.
  std::vector<std::thread> threads;
  Mutex join_mu;  // held by the stop() that joins the connection threads
  Mutex log_mu;   // one line at a time: the log stream is shared by the connection threads
  Mutex mu;       // guards the fields below
  std::condition_variable_any changed;      // a hook or a connection thread ended, or the server stopped
  std::condition_variable_any accept_turn;  // a parked connection thread may go and accept
  std::size_t dispatching GUARDED_BY(mu) = 0;    // hooks running now
  std::size_t accepting GUARDED_BY(mu) = 0;      // connection threads waiting in accept()
  std::size_t serving GUARDED_BY(mu) = 0;        // connection threads not yet ended
  std::size_t stopping_here GUARDED_BY(mu) = 0;  // connection threads waiting in their own stop()
  bool started GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;

  std::ostream& log() REQUIRES(log_mu) { return state.log ? *state.log : std::cout; }
  // One write per line, under log_mu: other threads print too, and a string stream given as the
  // log is no safer to share than any other object.
  void log_line(std::string_view text) EXCLUDES(log_mu) {
    MutexLock lock(log_mu);
    log() << ("[Gateway] " + std::string(text) + "\n") << std::flush;
  }
  // Marks the server stopped and wakes every wait; later calls do nothing.
  void signal_stop();
  // Called as a connection thread exits.
  void thread_ended();
  void serve();
  bool take_accept_turn();
  void accepted();
  bool acquire_worker();
  void release_worker();
};

namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for events, the deadline passes or the server stops. Returns 0 when
// ready, else the error that ends the exchange.
boost::system::error_code wait_for(int fd, short events, Clock::time_point deadline, int stop_fd) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return net::error::timed_out;
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, boost::system::system_category()};
    }
    if (fds[1].revents) return net::error::operation_aborted;
    if (fds[0].revents) return {};
  }
}

// A connected socket (non-blocking) read through the HTTP parser: each read waits at most until
// the one deadline of the whole request.
class DeadlineSocket {
 public:
  DeadlineSocket(int fd, Clock::time_point deadline, int stop_fd) : fd_(fd), deadline_(deadline), stop_fd_(stop_fd) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    auto it = net::buffer_sequence_begin(buffers);
    auto end = net::buffer_sequence_end(buffers);
    while (it != end && net::mutable_buffer(*it).size() == 0) ++it;
    if (it == end) return 0;
    net::mutable_buffer into(*it);
    for (;;) {
      ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = {errno, boost::system::system_category()};
        return 0;
      }
      if ((ec = wait_for(fd_, POLLIN, deadline_, stop_fd_))) return 0;
    }
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  Clock::time_point deadline_;
  int stop_fd_;
};

// One connection from its request to its close, on the connection thread that accepted it.
class Session {
 public:
  Session(GatewayServer::Impl& gw, int fd) : gw_(gw), fd_(fd) {}
  ~Session() { ::close(fd_); }

  void run() {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(gw_.state.header_limit));
    // The parser checks a declared length against the limit as the head ends: the upload path's
    // larger limit holds until the head tells which path this is.
    parser.body_limit(gw_.state.upload_path.empty() ? gw_.state.body_limit
                                                    : std::max(gw_.state.upload_limit, gw_.state.body_limit));
    // One deadline for the whole request: a body read does not start a time of its own, or a
    // head sent just in time would buy its body as long again.
    DeadlineSocket stream(fd_, Clock::now() + gw_.state.read_timeout, gw_.stop_fd);
    beast::flat_buffer buffer;
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) return on_read_error(ec);
    auto& req = parser.get();
    std::string target(req.target());
    // The query is left out of the log: the bookmark endpoint's carries its token.
    request_line_ = std::string(req.method_string()) + " " + target.substr(0, target.find('?')) + " HTTP/" +
                    std::to_string(req.version() / 10) + "." + std::to_string(req.version() % 10);
    head_only_ = req.method() == http::verb::head;
    if (req.method() != http::verb::get && req.method() != http::verb::post) {
      return send_error(501, "Unsupported method (" + std::string(req.method_string()) + ")");
    }
    if (req.method() == http::verb::post && is_upload_path(target)) {
      auto type = req.find(http::field::content_type);
      std::string boundary = type == req.end() ? "" : web::multipart_boundary(sv(type->value()));
      if (!boundary.empty() && !gw_.state.upload_dir.empty()) {
        return receive_to_file(std::move(parser), stream, buffer, boundary);
      }
    }
    if (auto length = parser.content_length(); length && *length > gw_.state.body_limit) {
      return send_error(413, "Request body too large");
    }
    parser.body_limit(gw_.state.body_limit);
    if (req.method() == http::verb::post && !parser.is_done()) {
      http::read(stream, buffer, parser, ec);
      if (ec) return on_read_error(ec);
    }
    process(parser.get());
  }

 private:
  bool is_upload_path(std::string_view target) const {
    if (gw_.state.upload_path.empty()) return false;
    std::string path, query;
    split_target(target, path, query);
    return path == gw_.state.upload_path;
  }

  // A multipart body for the upload path, received into a file of the upload directory: small
  // fields are read from it as usual, large ones handed over where they lie. The file goes once
  // the request is answered.
  void receive_to_file(http::request_parser<http::string_body>&& head, DeadlineSocket& stream,
                       beast::flat_buffer& buffer, const std::string& boundary) {
    std::string name = (gw_.state.upload_dir / "upload-XXXXXX").string();
    int fd = ::mkstemp(name.data());
    if (fd < 0) return send_error(500, "Cannot receive the upload");
    ::close(fd);
    RemovedAtEnd removal{name};
    http::request_parser<http::file_body> parser(std::move(head));
    parser.body_limit(std::max(gw_.state.upload_limit, gw_.state.body_limit));
    beast::error_code ec;
    parser.get().body().open(name.c_str(), beast::file_mode::write, ec);
    if (ec) return send_error(500, "Cannot receive the upload");
    if (!parser.is_done()) http::read(stream, buffer, parser, ec);
    parser.get().body().close();
    if (ec) return on_read_error(ec);
    web::RequestData data;
    if (!read_head(parser.get(), data)) return;
    auto form = web::parse_multipart_file(name, boundary, gw_.state.body_limit);
    if (!form) return send_error(400, "Malformed multipart body");
    data.body = std::move(form->first);
    data.uploads = std::move(form->second);
    dispatch(data);
  }

  void on_read_error(beast::error_code ec) {
    if (ec == http::error::header_limit) return send_error(431, "Request header fields too large");
    if (ec == http::error::body_limit) return send_error(413, "Request body too large");
    if (ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return send_error(400, "Bad request (" + ec.message() + ")");
    }
    // Timed out, or the client went away mid-request: nobody to answer.
  }

  // Fills data from the request's head: method, path, query, host and cookies. False, having
  // answered, when the Host names something other than this machine.
  template <class Body>
  bool read_head(const http::request<Body>& req, web::RequestData& data) {
    data.method = req.method() == http::verb::post ? "POST" : "GET";
    std::string query;
    split_target(sv(req.target()), data.path, query);
    data.query = web::parse_form(query);

    auto host = req.find(http::field::host);
    bool has_host = host != req.end();
    if (has_host && gw_.loopback_only && !is_local_host_header(sv(host->value()), gw_.state.host)) {
      send_framed_refusal();
      return false;
    }
    // Pages may name the Host only once it is known to be this machine; a server listening beyond
    // loopback checks none, so its pages name the address it was configured with.
    data.gateway_host = has_host && gw_.loopback_only && port_is_number(sv(host->value()))
                            ? std::string(host->value())
                            : browser_host(gw_.state.host) + ":" + std::to_string(gw_.state.port);
    if (auto cookie = req.find(http::field::cookie); cookie != req.end()) {
      data.cookies = web::parse_cookies(sv(cookie->value()));
    }
    return true;
  }

  void process(const http::request<http::string_body>& req) {
    web::RequestData data;
    if (!read_head(req, data)) return;
    if (data.method == "POST") {
      const std::string& body = req.body();
      auto type = req.find(http::field::content_type);
      std::string boundary = type == req.end() ? "" : web::multipart_boundary(sv(type->value()));
      if (!boundary.empty()) {
        // A file upload: its content is repaired to UTF-8 field by field rather than refused.
        auto fields = web::parse_multipart(body, boundary);
        if (!fields) return send_error(400, "Malformed multipart body");
        data.body = std::move(*fields);
      } else {
        if (web::to_valid_utf8(body) != body) {
          return send_error(400, "Request body is not valid UTF-8");
        }
        data.body = web::parse_form(body);
      }
    }
    dispatch(data);
  }

  void dispatch(const web::RequestData& data) {
    if (!gw_.acquire_worker()) return;  // stopping
    std::optional<web::ResponseData> response;
    std::string failure;
    try {
      if (!gw_.state.local_dispatch) throw std::runtime_error("no dispatch hook installed");
      response = gw_.state.local_dispatch(data);
    } catch (const std::exception& e) {
      failure = std::string("Gateway error: ") + e.what();
    } catch (...) {
      failure = "Gateway error: unknown failure";
    }
    gw_.release_worker();
    if (response) return send_response(*response);
    send_error(502, failure);
  }

  void send_response(const web::ResponseData& r) {
    std::string head = "HTTP/1.0 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
    head += "Server: " + std::string(kServerName) + "\r\n";
    head += "Date: " + http_date() + "\r\n";
    head += "Content-Type: " + header_safe(r.content_type.empty() ? "text/html; charset=utf-8" : r.content_type) + "\r\n";
    // The gateway's own security headers stand in for the record's only where it has none: two
    // policies would both apply, the stricter of each, and the page's own is the one written for it.
    for (const auto& [name, value] : kGatewayHeaders) {
      if (!r.headers.find(name)) head += std::string(name) + ": " + std::string(value) + "\r\n";
    }
    for (const auto& [name, value] : r.headers) head += header_safe(name) + ": " + header_safe(value) + "\r\n";
    if (!r.body_file.empty()) return send_file(r.body_file, std::move(head));
    head += "\r\n";
    gw_.log_line(request_line_);
    head += r.body;
    write(head);
  }

  // The head, then the file's content piece by piece; the file is removed in every case.
  void send_file(const std::filesystem::path& file, std::string head) {
    RemovedAtEnd removal{file};
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      return send_error(500, "The download could not be read");
    }
    head += "Content-Length: " + std::to_string(st.st_size) + "\r\n\r\n";
    gw_.log_line(request_line_);
    bool sent = write(head);
    std::string piece(64 * 1024, '\0');
    while (sent && !head_only_) {
      ssize_t n = ::read(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent = write(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
  }

  // The refusal of a request whose Host names something other than this machine's loopback.
  void send_framed_refusal() {
    web::ResponseData r;
    try {
      using web::operator""_html;
      r = web::_respond(
          "<h1>403 Forbidden</h1><p>This interface answers only to localhost, 127.0.0.1, [::1] or the address it "
          "listens on.</p>"_html,
          "forbidden", 403);
    } catch (const std::exception& e) {
      return send_error(502, std::string("Gateway error: ") + e.what());
    }
    send_response(r);
  }

  // The server's own error page, with Connection: close and a Content-Length, and none of the
  // security headers of a dispatched response.
  void send_error(int status, const std::string& message) {
    std::string reason = header_safe(message);
    std::string body =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Error response</title></head>\n"
        "<body>\n<h1>Error response</h1>\n<p>Error code: " +
        std::to_string(status) + "</p>\n<p>Message: " + html_escape(message) + "</p>\n</body>\n</html>\n";
    std::string head = "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\n";
    head += "Server: " + std::string(kServerName) + "\r\n";
    head += "Date: " + http_date() + "\r\n";
    head += "Connection: close\r\n";
    head += "Content-Type: text/html;charset=utf-8\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    gw_.log_line(std::to_string(status));
    if (!request_line_.empty()) gw_.log_line(request_line_);
    write(head_only_ ? head : head + body);
  }

  // Writes the whole answer within its own time; closing the socket then ends the connection.
  // False when the client went away or would not read in time.
  bool write(std::string_view bytes) {
    const auto deadline = Clock::now() + kWriteTimeout;
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !wait_for(fd_, POLLOUT, deadline, gw_.stop_fd)) {
        continue;
      }
      return false;  // the client went away, or would not read in time
    }
    return true;
  }

  GatewayServer::Impl& gw_;
  int fd_;
  std::string request_line_;
  bool head_only_ = false;  // a HEAD request gets no body, not even on an error page
};

}  // namespace

bool GatewayServer::Impl::acquire_worker() {
  MutexLock lock(mu);
  while (!stopped && dispatching >= state.workers) changed.wait(lock);
  if (stopped) return false;
  ++dispatching;
  return true;
}

void GatewayServer::Impl::release_worker() {
  {
    MutexLock lock(mu);
    --dispatching;
  }
  changed.notify_all();
}

// Three connection threads wait in accept() at most; the others are parked until those are all
// busy. The kernel hands connections to waiting threads in turn, so with every thread waiting a
// quiet interface would wake a different one (cold stack, cold allocator arena) for each
// request. With three, a steady stream of requests goes round the same three (a client that
// connects again at once finds one waiting while another still closes the last connection), and
// the rest join in only while requests overlap.
constexpr std::size_t kAcceptingThreads = 3;

bool GatewayServer::Impl::take_accept_turn() {
  MutexLock lock(mu);
  while (!stopped && accepting >= kAcceptingThreads) accept_turn.wait(lock);
  if (stopped) return false;
  ++accepting;
  return true;
}

void GatewayServer::Impl::accepted() {
  bool wake = false;
  {
    MutexLock lock(mu);
    --accepting;
    wake = accepting == 0;
  }
  // This thread is about to be busy: one more goes to accept so new clients are not kept waiting.
  if (wake) accept_turn.notify_one();
}

namespace {
// Names the server whose connection thread this is, if any: a stop() called from a hook must not
// wait for its own thread. Made first on the thread, it is destroyed last as the thread exits, so
// the thread counts as ended only once the thread-local state of the hooks run on it is gone.
struct ConnectionThreadMark {
  GatewayServer::Impl* server = nullptr;
  ~ConnectionThreadMark() {
    if (server) server->thread_ended();
  }
};
thread_local ConnectionThreadMark own_server;
}  // namespace

void GatewayServer::Impl::thread_ended() {
  {
    MutexLock lock(mu);
    --serving;
  }
  changed.notify_all();
}

// A connection thread: one accepted connection at a time, until the server stops.
void GatewayServer::Impl::serve() {
  own_server.server = this;
  const int listener = acceptor.native_handle();
  while (take_accept_turn()) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    accepted();
    if (fd < 0) {
      // Out of descriptors or memory for the moment: try again shortly rather than spin. Any
      // other failure (a connection reset before it was taken, the socket shut by stop()) goes
      // straight back to the next turn, which ends the thread once the server stops.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    try {
      Session(*this, fd).run();
    } catch (const std::exception& e) {
      log_line(std::string("connection failed: ") + e.what());
    }
  }
}

void GatewayServer::Impl::signal_stop() {
  {
    MutexLock lock(mu);
    if (stopped) return;
    stopped = true;
  }
  // Wakes every wait: accept() on the listening socket, polls on connections, the worker queue.
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(stop_fd, &one, sizeof one);
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  changed.notify_all();
  accept_turn.notify_all();
}

GatewayServer::GatewayServer(GatewayState state) : impl_(std::make_unique<Impl>()) {
  impl_->state = std::move(state);
  impl_->state.workers = std::max<std::size_t>(impl_->state.workers, 1);
  impl_->state.max_connections = std::max<std::size_t>(impl_->state.max_connections, 1);
  auto address = net::ip::make_address(impl_->state.host);
  tcp::endpoint endpoint(address, impl_->state.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(net::socket_base::max_listen_connections);
  // A connection is handed over once its first bytes have arrived: the request's deadline runs
  // from its first byte, and a connection opened ahead of use (browsers open spares) holds no
  // connection thread while it stays silent. One that stays silent is handed over after about a
  // second all the same, and its deadline then runs as usual.
  int defer_seconds = 1;
  ::setsockopt(impl_->acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
  impl_->state.port = impl_->acceptor.local_endpoint().port();
  impl_->loopback_only = is_loopback_host(impl_->state.host);
  impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->stop_fd < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

GatewayServer::~GatewayServer() {
  stop();
  ::close(impl_->stop_fd);
}

unsigned short GatewayServer::port() const { return impl_->state.port; }

void GatewayServer::run() {
  start();
  {
    MutexLock lock(impl_->mu);
    while (!impl_->stopped) impl_->changed.wait(lock);
  }
  stop();  // a hook may have stopped the server: its thread is joined here
}

void GatewayServer::start() {
  MutexLock lock(impl_->mu);
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  // Counted before any of them runs, so that a stop() from the first hook waits for all.
  impl_->serving = impl_->state.max_connections;
  for (std::size_t i = 0; i < impl_->state.max_connections; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] { impl->serve(); });
  }
}

void GatewayServer::stop() {
  Impl& gw = *impl_;
  gw.signal_stop();
  if (own_server.server == &gw) {
    // From a hook: its own thread ends only once the hook returns, so wait for the others alone
    // (and not for those stopping from their hooks too, which wait in turn); the owner's stop()
    // joins them all.
    MutexLock lock(gw.mu);
    ++gw.stopping_here;
    while (gw.serving != gw.stopping_here) gw.changed.wait(lock);
    --gw.stopping_here;
    return;
  }
  // Every caller off the connection threads returns only once all of them have ended, a second
  // caller included: the first joins them while holding join_mu. Past signal_stop() the list of
  // threads no longer changes.
  MutexLock joining(gw.join_mu);
  for (auto& t : gw.threads) {
    if (t.joinable()) t.join();
  }
  boost::system::error_code ignored;
  gw.acceptor.close(ignored);
}

}  // namespace wrenlet::gateway
