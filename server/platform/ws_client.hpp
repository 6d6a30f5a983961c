#pragma once
// The station's websocket client (ws:// for loopback peers, wss:// with the
// system's trust store, certificate and host name checks). The Beast and TLS types
// stay in ws_client.cpp. Connections honour the test seam's host map and extra CA
// (platform/net_seam.hpp) while SNI, the Host header and the certificate check
// keep the real host name.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qzv::ws_client {

struct StreamOptions {
  // A ping after this long without traffic, the connection given up after twice
  // it. 0 or less: no pings and no idle time-out; the caller bounds each read.
  double ping_s = 20.0;
  size_t message_limit = 1 << 20;  // a larger message is a read failure
  // Bounds the name look-up, the TCP connect, the TLS and the websocket handshakes.
  double connect_timeout_s = 15.0;
  // Headers of the upgrade request (User-Agent is "QZV/1.0" unless given here).
  std::vector<std::pair<std::string, std::string>> headers;
};

class StreamClient {
 public:
  virtual ~StreamClient() = default;
  // The next message (text, or binary bytes as they came); nullopt once the peer
  // closed the connection. A failure (a message above the limit, a lost
  // connection, no answer to the pings) throws boost::system::system_error.
  virtual boost::asio::awaitable<std::optional<std::string>> read() = 0;
  // Like read, but throws system_error with boost::beast::error::timeout when no
  // message came within `wait` (the connection is then unusable). Only for
  // connections without pings.
  virtual boost::asio::awaitable<std::optional<std::string>> read_for(std::chrono::milliseconds wait) = 0;
  // Sends one text message; throws system_error on failure. Without pings the
  // write is bounded by the connect time-out.
  virtual boost::asio::awaitable<void> write(std::string text) = 0;
  // The closing handshake, given up after `wait`; the socket is closed in every
  // case and nothing is thrown.
  virtual boost::asio::awaitable<void> close(std::chrono::milliseconds wait) = 0;
  // Cuts the connection at once; a pending read ends with an error.
  virtual void close_now() = 0;
};

// Connects ws:// or wss:// on the executor. Throws std::invalid_argument for an
// address of another kind or a ws:// address whose host is not loopback and boost::system::system_error when the connection
// fails (a time-out as boost::beast::error::timeout).
boost::asio::awaitable<std::shared_ptr<StreamClient>> connect_stream(boost::asio::any_io_executor ex,
                                                                     std::string url, StreamOptions options);

}  // namespace qzv::ws_client
