#pragma once
// Internal to the crypto feed: the websocket client of the combined stream. The
// Beast and TLS types stay in crypto_ws.cpp.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace qzv::crypto::ws {

struct StreamOptions {
  double ping_s = 20.0;          // a ping after this long without traffic
  size_t message_limit = 1 << 20;  // a larger message ends the connection
  double connect_timeout_s = 15.0;
};

class StreamClient {
 public:
  virtual ~StreamClient() = default;
  // The next text message; nullopt once the peer closed the connection. A
  // failure (a message above the limit, a lost connection, no answer to the
  // pings) throws boost::system::system_error.
  virtual boost::asio::awaitable<std::optional<std::string>> read() = 0;
  // Cuts the connection at once; a pending read ends with an error.
  virtual void close_now() = 0;
};

// Connects ws:// or wss:// (with certificate and host name checks) on the
// executor. Throws std::invalid_argument for an address of another kind and
// boost::system::system_error when the connection fails.
boost::asio::awaitable<std::shared_ptr<StreamClient>> connect_stream(boost::asio::any_io_executor ex,
                                                                     std::string url, StreamOptions options);

}  // namespace qzv::crypto::ws
