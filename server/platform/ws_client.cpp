// The websocket client: Boost.Beast over plain TCP (test peers on loopback) or
// TLS with the system's trust store.
#include "platform/ws_client.hpp"
#include "platform/tls_trust.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <stdexcept>

#include "platform/host_check.hpp"
#include "platform/net_seam.hpp"

namespace qzv::ws_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

struct Address {
  bool tls = false;
  std::string host;
  std::string port;
  bool default_port = false;
  std::string target;
};

Address parse_address(const std::string& url) {
  Address a;
  std::string rest;
  if (url.rfind("wss://", 0) == 0) {
    a.tls = true;
    rest = url.substr(6);
  } else if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else {
    throw std::invalid_argument("not a websocket address: " + url);
  }
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  a.target = slash == std::string::npos ? "/" : rest.substr(slash);
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    a.host = authority.substr(0, colon);
    a.port = authority.substr(colon + 1);
  } else {
    a.host = authority;
    a.port = a.tls ? "443" : "80";
    a.default_port = true;
  }
  if (a.host.empty()) throw std::invalid_argument("no host in " + url);
  // Plain websockets carry no protection on the way: only to this computer.
  if (!a.tls && !host_check::is_loopback_host(a.host))
    throw std::invalid_argument("a plain ws:// address must name this computer: " + url);
  return a;
}

// The masking buffer of a connection (see configure).
constexpr size_t WRITE_PIECE_BYTES = 128 * 1024;

milliseconds to_ms(double seconds) { return milliseconds(static_cast<int64_t>(seconds * 1000)); }

// Requests and answers go out as soon as they are written: with Nagle's rule a
// message the stream writes in several pieces would wait for the peer's delayed
// acknowledgement of the first (about 40 ms on every answer over 4 KB).
void no_delay(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().set_option(tcp::no_delay(true), ec);
}

// A fresh client context per connection, so that overrides installed by a test
// after start-up apply; the system's anchors are loaded in every build.
std::shared_ptr<ssl::context> tls_context() {
  auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls_trust::add_system_roots(c->native_handle());
  c->set_verify_mode(ssl::verify_peer);
  if (auto seam = net_seam::current()) seam->add_trust(c->native_handle());
  return c;
}

template <class Ws>
void configure(Ws& ws, const StreamOptions& o) {
  if (o.ping_s > 0) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = to_ms(o.connect_timeout_s);
    // Beast pings once half the idle time passed without traffic and gives up
    // after the whole of it.
    t.idle_timeout = to_ms(o.ping_s * 2);
    t.keep_alive_pings = true;
    ws.set_option(t);
  }
  bool has_agent = false;
  for (const auto& [name, value] : o.headers)
    if (beast::iequals(name, "User-Agent")) has_agent = true;
  ws.set_option(websocket::stream_base::decorator([headers = o.headers, has_agent](websocket::request_type& req) {
    if (!has_agent) req.set(beast::http::field::user_agent, "QZV/1.0");
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  ws.read_message_max(o.message_limit);
  // A client masks what it sends through a buffer of this size, and each piece of
  // that size goes out as a frame and a socket write of its own: Beast's 4 KB made
  // the tunnel's 107 KB answer to a busy snapshot 27 frames and 27 sends, each a
  // wake-up of the peer. One piece now carries such an answer; longer messages
  // still leave room between their frames for pings and pongs.
  ws.write_buffer_bytes(WRITE_PIECE_BYTES);
}

template <class Ws>
class BeastClient : public StreamClient {
 public:
  template <class... Args>
  BeastClient(std::shared_ptr<ssl::context> ctx, bool pings, milliseconds write_bound, Args&&... args)
      : ctx_(std::move(ctx)), pings_(pings), write_bound_(write_bound), ws_(std::forward<Args>(args)...) {}
  Ws& ws() { return ws_; }

  asio::awaitable<std::optional<std::string>> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == websocket::error::closed) co_return std::nullopt;
    if (ec) throw boost::system::system_error(ec);
    co_return beast::buffers_to_string(buffer_.data());
  }

  asio::awaitable<std::optional<std::string>> read_for(milliseconds wait) override {
    // Without websocket time-outs the TCP layer's expiry bounds the read (and
    // ends it with beast::error::timeout).
    beast::get_lowest_layer(ws_).expires_after(wait);
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (!ec) beast::get_lowest_layer(ws_).expires_never();
    if (ec == websocket::error::closed) co_return std::nullopt;
    if (ec) throw boost::system::system_error(ec);
    co_return beast::buffers_to_string(buffer_.data());
  }

  asio::awaitable<void> write(std::string text) override {
    if (!pings_) beast::get_lowest_layer(ws_).expires_after(write_bound_);
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (!pings_ && !ec) beast::get_lowest_layer(ws_).expires_never();
    if (ec) throw boost::system::system_error(ec);
  }

  asio::awaitable<void> close(milliseconds wait) override {
    if (ws_.is_open()) {
      if (pings_) {
        websocket::stream_base::timeout t{};
        t.handshake_timeout = wait;
        t.idle_timeout = websocket::stream_base::none();
        ws_.set_option(t);
      } else {
        beast::get_lowest_layer(ws_).expires_after(wait);
      }
      auto [ec] = co_await ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    close_now();
  }

  void close_now() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  std::shared_ptr<ssl::context> ctx_;  // outlives the stream that refers to it
  bool pings_;
  milliseconds write_bound_;
  Ws ws_;
  beast::flat_buffer buffer_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// The look-up of host:port (or of the test seam's loopback address for it),
// given up after `wait`.
asio::awaitable<tcp::resolver::results_type> resolve(asio::any_io_executor ex, const Address& a, milliseconds wait) {
  std::string host = a.host, port = a.port;
  if (auto seam = net_seam::current()) {
    if (auto to = seam->connect_to(a.host, a.port)) std::tie(host, port) = *to;
  }
  // The timer's handler may run after this frame is gone: it holds what it touches.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer timer(ex);
  timer.expires_after(wait);
  timer.async_wait([resolver, timed_out](const boost::system::error_code& ec) {
    if (!ec) {
      *timed_out = true;
      resolver->cancel();
    }
  });
  auto [ec, results] = co_await resolver->async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (*timed_out) throw boost::system::system_error(beast::error::timeout);
  if (ec) throw boost::system::system_error(ec);
  co_return results;
}

}  // namespace

asio::awaitable<std::shared_ptr<StreamClient>> connect_stream(asio::any_io_executor ex, std::string url,
                                                              StreamOptions options) {
  const Address a = parse_address(url);
  const auto connect_timeout = to_ms(options.connect_timeout_s);
  const bool pings = options.ping_s > 0;
  auto endpoints = co_await resolve(ex, a, connect_timeout);
  const std::string host_header = a.default_port ? a.host : a.host + ":" + a.port;
  if (!a.tls) {
    auto client = std::make_shared<BeastClient<PlainWs>>(nullptr, pings, connect_timeout, ex);
    auto& lowest = beast::get_lowest_layer(client->ws());
    lowest.expires_after(connect_timeout);
    co_await lowest.async_connect(endpoints, asio::use_awaitable);
    no_delay(lowest);
    if (pings) lowest.expires_never();
    configure(client->ws(), options);
    co_await client->ws().async_handshake(host_header, a.target, asio::use_awaitable);
    lowest.expires_never();
    co_return client;
  }
  auto ctx = tls_context();
  auto client = std::make_shared<BeastClient<TlsWs>>(ctx, pings, connect_timeout, ex, *ctx);
  auto& lowest = beast::get_lowest_layer(client->ws());
  auto& tls = client->ws().next_layer();
  if (!SSL_set_tlsext_host_name(tls.native_handle(), a.host.c_str()))
    throw boost::system::system_error(
        beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
  tls.set_verify_callback(ssl::host_name_verification(a.host));
  lowest.expires_after(connect_timeout);
  co_await lowest.async_connect(endpoints, asio::use_awaitable);
  no_delay(lowest);
  co_await tls.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  if (pings) lowest.expires_never();
  configure(client->ws(), options);
  co_await client->ws().async_handshake(host_header, a.target, asio::use_awaitable);
  lowest.expires_never();
  co_return client;
}

}  // namespace qzv::ws_client
