/*
 * Runs one websocket connection on the caller's thread and turns asynchronous reads into calls
 * with a time limit. The constructor connects and completes the handshake, so a constructed window
 * can send and read at once. Each read runs the io_context itself until a message arrives or the
 * time is up. Waiting for a type repeats such reads with the time that is left and stores the
 * messages it passes over. A read that times out closes the socket, which ends the window's use.
 */
#include "ws_client.hpp"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace qzv::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct WsWindow::Connection {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
};

WsWindow::WsWindow(int port, const std::string& cookie) : conn_(std::make_unique<Connection>()) {
  asio::ip::tcp::resolver resolver(conn_->ioc);
  beast::get_lowest_layer(conn_->ws).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
  if (!cookie.empty())
    conn_->ws.set_option(websocket::stream_base::decorator(
        [cookie](websocket::request_type& req) { req.set(beast::http::field::cookie, cookie); }));
  conn_->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
}

WsWindow::~WsWindow() = default;

void WsWindow::send(const std::string& text) { conn_->ws.write(asio::buffer(text)); }

std::optional<json> WsWindow::read(std::chrono::milliseconds timeout) {
  beast::flat_buffer buf;
  bool done = false;
  beast::error_code ec;
  conn_->ws.async_read(buf, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  // A context that ran out of work in an earlier read stays stopped, and would run nothing here
  // without the restart.
  conn_->ioc.restart();
  conn_->ioc.run_for(timeout);
  if (!done) {
    // The pending read refers to locals of this call: close the socket and let it
    // finish (aborted) before they go.
    beast::get_lowest_layer(conn_->ws).close();
    conn_->ioc.restart();
    conn_->ioc.run();
    return std::nullopt;
  }
  if (ec) return std::nullopt;
  return json::parse(beast::buffers_to_string(buf.data()));
}

std::optional<json> WsWindow::until(const std::string& type, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // The cast drops fractions, so less than a millisecond left would become 0; the floor still
    // gives the read a moment.
    auto m = read(std::max(left, std::chrono::milliseconds(1)));
    if (!m) return std::nullopt;
    if ((*m)["type"] == type) return m;
    seen_.push_back(std::move(*m));
  }
  return std::nullopt;
}

}  // namespace qzv::e2e
