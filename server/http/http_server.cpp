// HTTP/1.1 server on Boost.Beast, one coroutine per connection on the single
// event loop: the listener and the HTTP session (a keep-alive loop through the
// router). Upgrade requests on websocket paths go to http_server_ws.cpp.
#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "http/http_beast.hpp"
#include "platform/listen_address.hpp"
#include "platform/log.hpp"

namespace qzv::http {

namespace detail {

std::shared_ptr<spdlog::logger> http_log() {
  static auto logger = qzv::log::get("qzv.http");
  return logger;
}

std::string loggable(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

void spawn(asio::io_context& loop, Task<void> task, const char* what) {
  asio::co_spawn(loop, std::move(task), [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      http_log()->error("{} ended with an error: {}", what, ex.what());
    } catch (...) {
      http_log()->error("{} ended with an error", what);
    }
  });
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

Endpoints endpoints_of(tcp::socket& s) {
  Endpoints e;
  boost::system::error_code ec;
  auto remote = s.remote_endpoint(ec);
  if (!ec) {
    e.client_host = remote.address().to_string();
    e.client_port = remote.port();
  }
  auto local = s.local_endpoint(ec);
  if (!ec) {
    e.local_host = local.address().to_string();
    e.local_port = local.port();
  }
  return e;
}

Request to_request(BeastRequest& breq, const Endpoints& ep) {
  std::vector<Headers::Field> fields;
  fields.reserve(16);
  for (const auto& f : breq) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  Request req = make_request(std::string(breq.method_string()), breq.target(), std::move(breq.body()),
                             std::move(fields));
  req.version = static_cast<int>(breq.version());
  req.client_host = ep.client_host;
  req.client_port = ep.client_port;
  req.local_host = ep.local_host;
  req.local_port = ep.local_port;
  return req;
}

using BeastResponse = bhttp::response<bhttp::string_body>;

void fill_header(BeastResponse& res, const Response& r) {
  res.result(static_cast<unsigned>(r.status));
  for (const auto& [name, value] : r.headers.fields()) {
    if (!r.content_type.empty() && iequals(name, "content-type")) continue;
    // Framing is the server's business.
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection"))
      continue;
    res.insert(name, value);
  }
  if (!r.content_type.empty()) res.set(bhttp::field::content_type, r.content_type);
}

bool bodiless_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// A malformed request (as opposed to a peer that went away or timed out).
bool is_parse_error(const boost::system::error_code& ec) {
  static const auto& http_category = bhttp::make_error_code(bhttp::error::bad_target).category();
  return ec.category() == http_category && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message && ec != bhttp::error::header_limit && ec != bhttp::error::body_limit;
}

constexpr const char* DETAIL_INVALID = "invalid HTTP request";
constexpr const char* DETAIL_TWO_HOSTS = "more than one Host header";

// The answer to a request that could not be read, or nullopt when there is none
// to give (the peer went away or timed out).
struct Refusal {
  int status;
  std::string detail;
};
std::optional<Refusal> refusal_for(const boost::system::error_code& ec, const ServerOptions& opt) {
  if (ec == bhttp::error::header_limit) return Refusal{431, "request header fields too large"};
  if (ec == bhttp::error::body_limit) return Refusal{413, opt.too_large_detail};
  if (ec == bhttp::error::bad_content_length && opt.bad_length_too_large) return Refusal{413, opt.too_large_detail};
  if (is_parse_error(ec)) return Refusal{400, DETAIL_INVALID};
  return std::nullopt;
}

// A request may name its host once (RFC 9112): with two, the checks of the
// Host and the server that reads it could each take another one.
bool several_hosts(const bhttp::request_parser<bhttp::string_body>& parser) {
  return parser.get().count(bhttp::field::host) > 1;
}

// Accept failures that no retry mends: the listening socket itself is gone.
bool accept_error_lasts(const boost::system::error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument || ec == asio::error::not_socket;
}

constexpr auto WARN_EVERY = std::chrono::minutes(1);
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(50);

void set_header_limit(bhttp::request_parser<bhttp::string_body>& parser, const ServerOptions& opt) {
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opt.header_limit, UINT32_MAX)));
}

// The file of a file answer, read whole (the station's files are pages, scripts,
// styles and pictures). False when it cannot be read.
bool read_file(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------
// One request from bytes

ParsedRequest parse_request(std::string_view bytes, const ServerOptions& opt) {
  ParsedRequest out;
  auto refuse = [&](int status, std::string detail) {
    out.status = status;
    out.detail = std::move(detail);
    return out;
  };
  bhttp::request_parser<bhttp::string_body> parser;
  set_header_limit(parser, opt);
  parser.body_limit(boost::none);
  size_t used = 0;
  bool limit_checked = false;
  boost::system::error_code ec;
  while (!parser.is_done()) {
    if (parser.is_header_done() && !limit_checked) {
      // As a connection does: the declared length first, then the limit while reading.
      limit_checked = true;
      if (several_hosts(parser)) return refuse(400, DETAIL_TWO_HOSTS);
      if (parser.content_length() && *parser.content_length() > opt.body_limit)
        return refuse(413, opt.too_large_detail);
      parser.body_limit(opt.body_limit);
      continue;
    }
    if (used == bytes.size()) {
      if (!parser.got_some() || !parser.need_eof()) return refuse(400, DETAIL_INVALID);
      parser.put_eof(ec);
      if (ec) break;
      continue;
    }
    const size_t n = parser.put(asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == bhttp::error::need_more) {
      // All the bytes were offered: what is missing never comes.
      ec = {};
      if (n == 0) return refuse(400, DETAIL_INVALID);
      continue;
    }
    if (ec) break;
    if (n == 0) return refuse(400, DETAIL_INVALID);  // nothing taken: no progress
  }
  if (ec) {
    auto refusal = refusal_for(ec, opt);
    return refuse(refusal ? refusal->status : 400, refusal ? refusal->detail : DETAIL_INVALID);
  }
  if (several_hosts(parser)) return refuse(400, DETAIL_TWO_HOSTS);
  Endpoints ep;
  ep.client_host = "127.0.0.1";
  ep.local_host = opt.host;
  ep.local_port = opt.port;
  auto breq = parser.release();
  out.request = to_request(breq, ep);
  return out;
}

// ---------------------------------------------------------------------------
// Listener

ListenResult Server::Impl::listen() {
  ListenResult result;
  boost::system::error_code ec;
  tcp::endpoint ep;
  auto address = asio::ip::make_address(opt.host, ec);
  if (!ec) {
    ep = tcp::endpoint(address, opt.port);
  } else {
    // A host name ("localhost"): resolved once, at start-up.
    tcp::resolver resolver(loop);
    auto found = resolver.resolve(opt.host, std::to_string(opt.port), ec);
    if (ec || found.empty()) {
      result.message = "cannot listen on " + opt.host + ": the address is not valid";
      result.reason = "bad_address";
      result.system = ec ? ec.message() : "the address is not valid";
      return result;
    }
    ep = found.begin()->endpoint();
  }
  acceptor.open(ep.protocol(), ec);
  if (!ec) listen_address::prepare(acceptor, ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(opt.backlog > 0 ? opt.backlog : asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    result.message = "cannot listen on " + opt.host + ":" + std::to_string(opt.port) + ": " + ec.message();
    result.system = ec.message();
    result.reason = ec == asio::error::address_in_use ? "address_in_use" : "bind_failed";
    return result;
  }
  bound_port = acceptor.local_endpoint(ec).port();
  spawn(loop, accept_loop(), "http listener");
  result.ok = true;
  return result;
}

bool Server::Impl::Throttle::due(std::chrono::steady_clock::time_point now) {
  if (logged && now - last < WARN_EVERY) {
    ++held;
    return false;
  }
  logged = true;
  last = now;
  return true;
}

Task<void> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  asio::steady_timer pause(loop);
  std::optional<std::chrono::steady_clock::time_point> failing_since;
  while (!stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (stopping || ec == asio::error::operation_aborted) break;
    const auto now = std::chrono::steady_clock::now();
    if (ec) {
      // Out of descriptors and the like: wait a moment instead of spinning.
      if (!failing_since) failing_since = now;
      const bool given_up = opt.accept_give_up.count() > 0 && now - *failing_since >= opt.accept_give_up;
      if (opt.on_listener_end && (accept_error_lasts(ec) || given_up)) {
        end_listener(ec.message());
        break;
      }
      if (accept_warnings.due(now)) {
        const size_t held = std::exchange(accept_warnings.held, 0);
        if (held > 0)
          http_log()->warn("accept failed: {} ({} more failures since the last warning)", ec.message(), held);
        else
          http_log()->warn("accept failed: {}", ec.message());
      }
      pause.expires_after(ACCEPT_PAUSE);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    failing_since.reset();
    boost::system::error_code ignored;
    if (opt.max_connections > 0 && http_conns.size() + ws_sessions.size() >= opt.max_connections) {
      // The newest goes: the ones already held may be serving a request.
      socket.close(ignored);
      if (refusals.due(now)) {
        const size_t held = std::exchange(refusals.held, 0);
        if (held > 0)
          http_log()->warn("refused a connection on port {}: {} are open, the most it holds ({} more refused since "
                           "the last warning)",
                           bound_port, opt.max_connections, held);
        else
          http_log()->warn("refused a connection on port {}: {} are open, the most it holds", bound_port,
                           opt.max_connections);
      }
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<HttpConn>(std::move(socket));
    http_conns.insert(conn);
    spawn(loop, serve_http(conn), "http session");
  }
}

void Server::Impl::end_listener(std::string reason) {
  boost::system::error_code ignored;
  acceptor.close(ignored);
  asio::post(loop, [cb = opt.on_listener_end, reason = std::move(reason)] { cb(reason); });
}

// ---------------------------------------------------------------------------
// HTTP session

const WebSocketHandler* Server::Impl::ws_handler_for(std::string_view path) const {
  for (const auto& [p, h] : ws_routes)
    if (p == path) return &h;
  return nullptr;
}

void Server::Impl::access(const Endpoints& ep, std::string_view method, std::string_view path, unsigned version,
                          int status) {
  if (!opt.access_log) return;
  auto log = http_log();
  if (!log->should_log(spdlog::level::info)) return;
  log->info("{}:{} - \"{} {} HTTP/{}.{}\" {}", ep.client_host, ep.client_port, loggable(method), loggable(path),
            version / 10, version % 10, status);
}

Task<void> Server::Impl::write_error(beast::tcp_stream& stream, unsigned version, int status,
                                     std::string_view detail) {
  Response r = Response::error(status, detail);
  BeastResponse res{static_cast<bhttp::status>(status), version ? version : 11};
  fill_header(res, r);
  res.body() = std::move(r.body);
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_after(opt.io_timeout);
  co_await bhttp::async_write(stream, res, use_tuple);
}

// One body type for every answer keeps the serializer instantiated once.
Task<bool> Server::Impl::write_response(beast::tcp_stream& stream, const Request& req, Response& r,
                                        bool keep_alive) {
  const bool head = req.method == "HEAD";
  if (r.file && !bodiless_status(r.status)) {
    std::string content;
    if (read_file(*r.file, content)) {
      r.body = std::move(content);
    } else {
      r = Response::error(404, DETAIL_NOT_FOUND);
    }
  }
  if (bodiless_status(r.status)) r.body.clear();

  BeastResponse res{static_cast<bhttp::status>(r.status), static_cast<unsigned>(req.version)};
  fill_header(res, r);
  res.keep_alive(keep_alive);
  if (head) {
    // The header of the GET answer, with its length, and no body.
    if (!bodiless_status(r.status)) res.content_length(r.body.size());
  } else {
    res.body() = std::move(r.body);
    res.prepare_payload();
  }
  stream.expires_after(opt.io_timeout);
  auto [ec, n] = co_await bhttp::async_write(stream, res, use_tuple);
  co_return !ec;
}

Task<void> Server::Impl::serve_http(std::shared_ptr<HttpConn> conn) {
  auto self = shared_from_this();
  auto& stream = conn->stream;
  auto& buffer = conn->buffer;
  const Endpoints ep = endpoints_of(stream.socket());
  bool handed_over = false;
  bool first = true;

  while (!stopping) {
    bhttp::request_parser<bhttp::string_body> parser;
    set_header_limit(parser, opt);
    // The header is read without a body limit; the limit of the route that will
    // answer (or the server's) is checked against the declared length and then
    // applied while the body is read.
    parser.body_limit(boost::none);
    conn->busy = false;
    // A new connection must send its request within the I/O time; a kept-alive
    // one may idle longer between requests.
    stream.expires_after(first ? opt.io_timeout : opt.idle_timeout);
    first = false;
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    conn->busy = true;
    if (ec) {
      if (auto refusal = refusal_for(ec, opt)) co_await write_error(stream, 11, refusal->status, refusal->detail);
      break;
    }
    if (several_hosts(parser)) {
      co_await write_error(stream, parser.get().version(), 400, DETAIL_TWO_HOSTS);
      break;
    }
    stream.expires_after(opt.io_timeout);
    size_t body_limit = opt.body_limit;
    std::string too_large = opt.too_large_detail;
    {
      Request probe = make_request(std::string(parser.get().method_string()), parser.get().target());
      const Route* route = router.route_for(probe.method, probe.path);
      if (route && route->body_limit) {
        body_limit = route->body_limit;
        too_large = route->too_large_detail.empty() ? too_large : route->too_large_detail;
      }
    }
    if (parser.content_length() && *parser.content_length() > body_limit) {
      co_await write_error(stream, parser.get().version(), 413, too_large);
      break;
    }
    if (!parser.is_done()) {
      parser.body_limit(body_limit);
      if (iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        BeastResponse cont{bhttp::status::continue_, parser.get().version()};
        auto [cec, cn] = co_await bhttp::async_write(stream, cont, use_tuple);
        if (cec) break;
      }
      auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
      if (bec) {
        if (bec == bhttp::error::body_limit)
          co_await write_error(stream, parser.get().version(), 413, too_large);
        else if (is_parse_error(bec))
          co_await write_error(stream, parser.get().version(), 400, DETAIL_INVALID);
        break;
      }
    }

    auto breq = parser.release();
    if (boost::beast::websocket::is_upgrade(breq)) {
      // Websocket upgrades never pass the router or its middleware.
      Request probe = make_request(std::string(breq.method_string()), breq.target());
      if (const WebSocketHandler* handler = ws_handler_for(probe.path)) {
        Request req = to_request(breq, ep);
        http_conns.erase(conn);
        handed_over = true;
        hand_over(std::move(stream), std::move(breq), std::move(req), ep, *handler);
        break;
      }
    }

    const bool keep = breq.keep_alive();
    Request req = to_request(breq, ep);
    stream.expires_never();  // a handler may take its time; the loop goes on meanwhile
    Response res = co_await router.handle(req);
    const int status = res.status;
    bool ok = co_await write_response(stream, req, res, keep && !stopping);
    access(ep, req.method, req.path, static_cast<unsigned>(req.version), status);
    if (!ok || !keep) break;
  }

  if (!handed_over) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.close();
    http_conns.erase(conn);
  }
  check_stopped();
}

// ---------------------------------------------------------------------------
// Stop

void Server::Impl::stop(std::function<void()> cb) {
  if (cb) on_stopped.push_back(std::move(cb));
  if (stopping) {
    check_stopped();
    return;
  }
  stopping = true;
  boost::system::error_code ec;
  acceptor.close(ec);
  for (const auto& c : http_conns)
    if (!c->busy) c->stream.cancel();  // an idle keep-alive wait ends now
  for (WsSession* ws : ws_sessions) ws_begin_shutdown(ws);
  grace.expires_after(opt.stop_grace);
  grace.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
    if (!e) self->cut_all();
  });
  check_stopped();
}

void Server::Impl::cut_all() {
  for (const auto& c : http_conns) {
    boost::system::error_code ec;
    c->stream.socket().close(ec);
  }
  for (WsSession* ws : ws_sessions) ws_cut(ws);
}

void Server::Impl::check_stopped() {
  if (!stopping || !http_conns.empty() || !ws_sessions.empty() || on_stopped.empty()) return;
  grace.cancel();
  auto callbacks = std::move(on_stopped);
  on_stopped.clear();
  for (auto& cb : callbacks) asio::post(loop, std::move(cb));
}

// ---------------------------------------------------------------------------
// Server

Server::Server(boost::asio::io_context& loop, const Router& router, ServerOptions options)
    : impl_(std::make_shared<Impl>(loop, router, std::move(options))) {}

Server::~Server() {
  if (impl_ && !impl_->stopping) impl_->stop({});
}

void Server::websocket(std::string path, WebSocketHandler handler) {
  impl_->ws_routes.emplace_back(std::move(path), std::move(handler));
}

ListenResult Server::listen() { return impl_->listen(); }
uint16_t Server::port() const { return impl_->bound_port; }
const std::string& Server::host() const { return impl_->opt.host; }
void Server::stop(std::function<void()> on_stopped) { impl_->stop(std::move(on_stopped)); }
bool Server::stopping() const { return impl_->stopping; }
size_t Server::connection_count() const { return impl_->http_conns.size() + impl_->ws_sessions.size(); }

}  // namespace qzv::http
