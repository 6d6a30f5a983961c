// The websocket client of the combined stream: Boost.Beast over plain TCP (test
// peers on loopback) or TLS with the system's trust store.
#include "crypto/crypto_ws.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <stdexcept>

namespace qzv::crypto::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

struct Address {
  bool tls = false;
  std::string host;
  std::string port;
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
    // Without a port the scheme decides: 443 for wss, 80 for ws.
    a.port = a.tls ? "443" : "80";
  }
  if (a.host.empty()) throw std::invalid_argument("no host in " + url);
  return a;
}

// Built on the first TLS connection and shared by all later ones, so the trust store is set up
// once. It checks the certificate chain only; connect_stream adds the host name check to each
// connection.
ssl::context& tls_context() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return ctx;
}

// Must run before the websocket handshake, because the handshake time limit and the User-Agent
// decorator take effect there.
template <class Ws>
void configure(Ws& ws, const StreamOptions& o) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::milliseconds(static_cast<int64_t>(o.connect_timeout_s * 1000));
  // Beast pings once half the idle time passed without traffic and gives up
  // after the whole of it.
  t.idle_timeout = std::chrono::milliseconds(static_cast<int64_t>(o.ping_s * 2000));
  // Without pings a quiet but healthy connection would be dropped when the idle time ran out.
  t.keep_alive_pings = true;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "QZV/1.0"); }));
  ws.read_message_max(o.message_limit);
}

// One implementation for the plain and the TLS stream, which differ only in the layers below the
// websocket. All reads share one buffer, so a read must finish before the next one starts.
template <class Ws>
class BeastClient : public StreamClient {
 public:
  template <class... Args>
  explicit BeastClient(Args&&... args) : ws_(std::forward<Args>(args)...) {}
  Ws& ws() { return ws_; }

  // Errors arrive as values here, so a regular close can become nullopt while the rest are thrown.
  // The buffer is cleared first because async_read appends to it; the returned string is a copy
  // and outlives the next read.
  asio::awaitable<std::optional<std::string>> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == websocket::error::closed) co_return std::nullopt;
    if (ec) throw boost::system::system_error(ec);
    co_return beast::buffers_to_string(buffer_.data());
  }

  // Acts on the TCP socket beneath TLS and websocket, so no close frame is sent and nothing is
  // waited for. Errors are dropped, since the socket may already be closed. Beast streams are not
  // thread-safe, so call it on the stream's executor.
  void close_now() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  Ws ws_;
  beast::flat_buffer buffer_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

}  // namespace

// Works from the bottom layer up: resolve, TCP connect, TLS handshake if asked for, websocket
// handshake. A failure at one step throws out of the coroutine, and the client made so far is
// released with it.
asio::awaitable<std::shared_ptr<StreamClient>> connect_stream(asio::any_io_executor ex, std::string url,
                                                              StreamOptions options) {
  const Address a = parse_address(url);
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(a.host, a.port, asio::use_awaitable);
  const auto connect_timeout = std::chrono::milliseconds(static_cast<int64_t>(options.connect_timeout_s * 1000));
  const std::string host_header = a.host + ":" + a.port;
  if (!a.tls) {
    auto client = std::make_shared<BeastClient<PlainWs>>(ex);
    auto& lowest = beast::get_lowest_layer(client->ws());
    lowest.expires_after(connect_timeout);
    co_await lowest.async_connect(endpoints, asio::use_awaitable);
    // The websocket layer runs its own time limits from here on; the TCP stream's timer has to be
    // off, or it would cut the connection while in use.
    lowest.expires_never();
    configure(client->ws(), options);
    co_await client->ws().async_handshake(host_header, a.target, asio::use_awaitable);
    co_return client;
  }
  auto client = std::make_shared<BeastClient<TlsWs>>(ex, tls_context());
  auto& lowest = beast::get_lowest_layer(client->ws());
  auto& tls = client->ws().next_layer();
  // Sends the host name in the TLS greeting, so that a server with several names can pick the
  // matching certificate. It has to be set before the handshake.
  if (!SSL_set_tlsext_host_name(tls.native_handle(), a.host.c_str()))
    throw boost::system::system_error(
        beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
  // A valid chain alone would accept a certificate issued for another host; this also ties it to
  // the name being connected to.
  tls.set_verify_callback(ssl::host_name_verification(a.host));
  lowest.expires_after(connect_timeout);
  co_await lowest.async_connect(endpoints, asio::use_awaitable);
  co_await tls.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  // Only now is the timer lifted, so the TCP connect and the TLS handshake share one deadline:
  // with 15 s, a connect of 10 s leaves 5 s for TLS.
  lowest.expires_never();
  configure(client->ws(), options);
  co_await client->ws().async_handshake(host_header, a.target, asio::use_awaitable);
  co_return client;
}

}  // namespace qzv::crypto::ws
