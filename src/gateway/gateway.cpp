#include "gateway/gateway.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iostream>
#include <optional>

#include "web/multipart.h"

namespace wrenlet::gateway {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kServerName = "Wrenlet";
constexpr std::string_view kGatewayCsp =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; img-src 'self' data:";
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

// Two kinds of threads: one I/O thread runs every socket operation and timer of every connection
// (so reading, deadlines and writing go on while handlers run), and a pool of workers runs the
// dispatch hook. A slow handler (a page fetch, an import, a subscription sync) then holds one
// worker, not the interface.
struct GatewayServer::Impl {
  GatewayState state;
  net::io_context ioc{1};
  // With every connection of the limit at a worker, the loop has nothing of its own to wait for;
  // it must keep running for the answers the workers hand back.
  net::executor_work_guard<net::io_context::executor_type> keep_running = net::make_work_guard(ioc);
  tcp::acceptor acceptor{ioc};
  std::optional<net::thread_pool> workers;  // made in the constructor with state.workers threads
  std::thread thread;                       // the I/O thread, after start()
  // Read and written on the I/O thread only.
  std::size_t open_connections = 0;
  bool accepting = false;  // an accept is pending

  std::ostream& log() { return state.log ? *state.log : std::cout; }
  // One write per line: other threads print too.
  void log_line(std::string_view text) { log() << ("[Gateway] " + std::string(text) + "\n") << std::flush; }
  void accept_next();
  void connection_closed();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(GatewayServer::Impl& gw, tcp::socket socket) : gw_(gw), stream_(std::move(socket)) {}

  void start() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(gw_.state.header_limit));
    parser_->body_limit(gw_.state.body_limit);
    // One deadline for the whole request: a body read does not start a time of its own, or a
    // head sent just in time would buy its body as long again.
    deadline_ = std::chrono::steady_clock::now() + gw_.state.read_timeout;
    stream_.expires_at(deadline_);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

 private:
  void on_header(beast::error_code ec) {
    if (ec) return on_read_error(ec);
    auto& req = parser_->get();
    std::string path, query;
    split_target(sv(req.target()), path, query);
    // The query is left out of the log: the bookmark endpoint's carries its token.
    std::string target(req.target());
    request_line_ = std::string(req.method_string()) + " " + target.substr(0, target.find('?')) + " HTTP/" +
                    std::to_string(req.version() / 10) + "." + std::to_string(req.version() % 10);
    head_only_ = req.method() == http::verb::head;
    if (req.method() != http::verb::get && req.method() != http::verb::post) {
      return send_error(501, "Unsupported method (" + std::string(req.method_string()) + ")");
    }
    if (req.method() == http::verb::post && !parser_->is_done()) {
      stream_.expires_at(deadline_);
      http::async_read(stream_, buffer_, *parser_,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->on_read_error(ec);
                         self->process();
                       });
      return;
    }
    process();
  }

  void on_read_error(beast::error_code ec) {
    if (ec == http::error::header_limit) return send_error(431, "Request header fields too large");
    if (ec == http::error::body_limit) return send_error(413, "Request body too large");
    if (ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return send_error(400, "Bad request (" + ec.message() + ")");
    }
    // Timed out, or the client went away mid-request: nobody to answer.
    finish();
  }

  void process() {
    auto& req = parser_->get();
    web::RequestData data;
    data.method = req.method() == http::verb::post ? "POST" : "GET";
    std::string query;
    split_target(sv(req.target()), data.path, query);
    data.query = web::parse_form(query);

    auto host = req.find(http::field::host);
    bool has_host = host != req.end();
    data.gateway_host = has_host ? std::string(host->value())
                                 : browser_host(gw_.state.host) + ":" + std::to_string(gw_.state.port);
    if (has_host && is_loopback_host(gw_.state.host) && !is_local_host_header(sv(host->value()), gw_.state.host)) {
      return send_framed_refusal();
    }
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
    if (auto cookie = req.find(http::field::cookie); cookie != req.end()) {
      data.cookies = web::parse_cookies(sv(cookie->value()));
    }

    net::post(*gw_.workers, [self = shared_from_this(), data = std::move(data)] { self->dispatch(data); });
  }

  // On a worker thread: runs the hook, then hands the answer back to the I/O thread. Nothing
  // else of the session is touched here, and the I/O thread leaves it alone meanwhile.
  void dispatch(const web::RequestData& data) {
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
    net::post(stream_.get_executor(), [self = shared_from_this(), response = std::move(response),
                                       failure = std::move(failure)] {
      if (response) return self->send_response(*response);
      self->send_error(502, failure);
    });
  }

  void send_response(const web::ResponseData& r) {
    std::string head = "HTTP/1.0 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
    head += "Server: " + std::string(kServerName) + "\r\n";
    head += "Date: " + http_date() + "\r\n";
    head += "Content-Type: " + header_safe(r.content_type.empty() ? "text/html; charset=utf-8" : r.content_type) + "\r\n";
    head += "Referrer-Policy: no-referrer\r\n";
    head += "X-Content-Type-Options: nosniff\r\n";
    head += "X-Frame-Options: DENY\r\n";
    head += "Content-Security-Policy: " + std::string(kGatewayCsp) + "\r\n";
    for (const auto& [name, value] : r.headers) head += header_safe(name) + ": " + header_safe(value) + "\r\n";
    head += "\r\n";
    gw_.log_line(request_line_);
    write(head + r.body);
  }

  // The refusal of a request whose Host names something other than this machine's loopback.
  void send_framed_refusal() {
    web::ResponseData r;
    try {
      r = web::_respond(
          "<h1>403 Forbidden</h1><p>This interface answers only to localhost, 127.0.0.1, [::1] or the address it "
          "listens on.</p>", 403);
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

  void write(std::string bytes) {
    out_ = std::move(bytes);
    stream_.expires_after(kWriteTimeout);
    net::async_write(stream_, net::buffer(out_),
                     [self = shared_from_this()](beast::error_code, std::size_t) { self->finish(); });
  }

  void finish() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
    gw_.connection_closed();
  }

  GatewayServer::Impl& gw_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::chrono::steady_clock::time_point deadline_;  // when reading the request must be done
  std::string request_line_;
  bool head_only_ = false;  // a HEAD request gets no body, not even on an error page
  std::string out_;
};

}  // namespace

// At most state.max_connections connections are open at once, each holding at most a head and a
// body within the limits; further clients wait in the listening socket's queue until one ends.
void GatewayServer::Impl::accept_next() {
  if (accepting || open_connections >= state.max_connections) return;
  accepting = true;
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    accepting = false;
    if (ec == net::error::operation_aborted) return;
    if (!ec) {
      ++open_connections;
      std::make_shared<Session>(*this, std::move(socket))->start();
    }
    accept_next();
  });
}

void GatewayServer::Impl::connection_closed() {
  --open_connections;
  accept_next();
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
  impl_->state.port = impl_->acceptor.local_endpoint().port();
  impl_->workers.emplace(impl_->state.workers);
}

GatewayServer::~GatewayServer() { stop(); }

unsigned short GatewayServer::port() const { return impl_->state.port; }

void GatewayServer::run() {
  impl_->accept_next();
  impl_->ioc.run();
}

void GatewayServer::start() {
  impl_->thread = std::thread([this] { run(); });
}

void GatewayServer::stop() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Requests already in a handler finish first; their answers are dropped with the I/O loop.
  if (impl_->workers) impl_->workers->join();
}

}  // namespace wrenlet::gateway
