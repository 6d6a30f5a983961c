#pragma once
// Line-oriented TCP listener for the bridge add-ons: each connection carries one
// message per line in both directions. Everything runs on the executor given to
// the listener (the server's single-threaded event loop); none of these objects
// is thread-safe.
//
// Incoming lines are handed one at a time to `on_line`, and the next line is read
// only after its task has finished: a slow handler (a history merge) holds the
// peer back through TCP instead of piling lines up in memory. Outgoing lines are
// queued and written in order, one write outstanding at a time; a write that does
// not complete within the send timeout closes that connection.
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/tasks.hpp"

namespace qzv::bridge {

using tasks::Task;

// Longest incoming line (without its line feed); a longer one ends the connection.
inline constexpr size_t STREAM_LIMIT = 33554432;
// Longest wait for one outgoing line to be taken by the socket.
inline constexpr double SEND_TIMEOUT_S = 5.0;
// Open connections per listener. A reader buffers up to a line's limit plus one read,
// so this bounds what local processes can make the server hold (4 x 36 MiB for a
// bridge listener); a platform needs one connection, two while it reconnects.
inline constexpr size_t MAX_CONNECTIONS = 4;

// One accepted connection. Shared: the listener, its reader and whoever sends
// commands on it hold it; it is closed once, when any of them closes it or the
// peer goes.
class LineConn : public std::enable_shared_from_this<LineConn> {
 public:
  struct Impl;
  explicit LineConn(std::unique_ptr<Impl> impl);
  ~LineConn();
  LineConn(const LineConn&) = delete;
  LineConn& operator=(const LineConn&) = delete;

  // Connection number within its listener: 1 for the first accepted, then 2, ...
  uint64_t id() const;
  const std::string& peer_host() const;
  uint16_t peer_port() const;
  // "host:port" of the peer ("[::1]:port" for IPv6).
  std::string peer() const;

  // Queues one line (a line feed is appended) and returns at once; lines go out
  // in the order of the calls. Ignored when the connection is closed.
  void send(std::string line);
  // Queues one line and waits until it was written: true when it was, false when
  // the connection is or became closed or the send timeout closed it.
  Task<bool> send_wait(std::string line);

  // Closes the socket; the reader sees the end and `on_close` runs once.
  void close();
  // True until the connection is closed or closing.
  bool open() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

using LineConnPtr = std::shared_ptr<LineConn>;

struct LineHandlers {
  // A connection was accepted; called before its first line is read.
  std::function<void(const LineConnPtr&)> on_open;
  // One incoming line without its line feed (and without a trailing '\r' kept:
  // the line is as sent). The next line is read once the task has finished; an
  // exception from it is logged and reading goes on.
  std::function<Task<void>(const LineConnPtr&, std::string line)> on_line;
  // The connection ended: `error` is empty at the end of the stream or after a
  // local close, else the read error's text (an over-long line included). Called
  // once per connection, after its last `on_line`.
  std::function<void(const LineConnPtr&, const std::string& error)> on_close;
};

struct LineOptions {
  size_t max_line = STREAM_LIMIT;
  double send_timeout_s = SEND_TIMEOUT_S;
};

struct ListenResult {
  bool ok = false;
  bool socket_error = false;  // a socket call failed (a busy port, an address not here)
  std::string error;          // the failure's text
  uint16_t port = 0;          // the bound port (the chosen one when 0 was asked)
};

class LineListener {
 public:
  // name: for log records ("NinjaTrader", ...).
  LineListener(boost::asio::any_io_executor exec, std::string name, LineHandlers handlers,
               LineOptions options = {});
  ~LineListener();  // stops
  LineListener(const LineListener&) = delete;
  LineListener& operator=(const LineListener&) = delete;

  // Binds and listens on host:port (a numeric address or "localhost"; port 0
  // picks a free one) and starts accepting. Never throws. A second call while
  // listening fails.
  ListenResult listen(const std::string& host, uint16_t port);
  // Closes the acceptor and every open connection (each runs its `on_close`).
  // Safe to call more than once and when never started.
  void stop();

  bool listening() const;
  uint16_t port() const;  // bound port, 0 when not listening
  size_t open_connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Whether host names this machine's loopback interface: "localhost" (any case),
// an IPv4 address in 127.0.0.0/8, or ::1 (bracketed or not). Blanks around it are
// ignored.
bool is_loopback_host(std::string_view host);

// The text with every invalid UTF-8 sequence replaced by U+FFFD (the bytes as a
// decoder that replaces errors reads them). Valid text comes back unchanged.
std::string utf8_replace_invalid(std::string s);

}  // namespace qzv::bridge
