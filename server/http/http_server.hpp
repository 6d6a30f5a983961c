#pragma once
// The station's HTTP/1.1 server: one listener on the event loop, keep-alive
// connections, every HTTP request through the router (and so its middleware), and
// websocket upgrades on registered paths handed to a handler of ours. Beast and the
// socket types stay in http_server.cpp; callers see only these declarations.
//
// Everything here runs on the one event loop given at construction; call the
// methods of Server and WebSocket from that loop only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_router.hpp"

namespace boost::asio {
class io_context;
}

namespace qzv::http {

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: an ephemeral port; read the bound one from Server::port()
  size_t body_limit = 64 * 1024 * 1024;  // larger bodies are answered 413
  size_t header_limit = 64 * 1024;       // larger header blocks are answered 431
  // A kept-alive connection without a new request is closed after this long.
  std::chrono::milliseconds idle_timeout{60'000};
  // Reading one request (after its first byte) and writing one answer.
  std::chrono::milliseconds io_timeout{30'000};
  // Every websocket is pinged after this long without traffic from the peer, and
  // dropped when another such interval passes without an answer.
  std::chrono::milliseconds ws_ping_interval{20'000};
  // Opening and closing handshakes of a websocket.
  std::chrono::milliseconds ws_handshake_timeout{30'000};
  size_t ws_message_limit = 16 * 1024 * 1024;
  // How long stop() lets running requests and closing handshakes finish before
  // it cuts the remaining connections.
  std::chrono::milliseconds stop_grace{5'000};
  bool access_log = true;  // one info line per request on "qzv.http"
  // Pending connections the listening socket queues; 0: the system's maximum.
  int backlog = 0;
  // Connections held at once (HTTP and websocket): one accepted beyond it is
  // closed at once, and the refusals are logged at most once a minute. 0: no bound.
  size_t max_connections = 0;
  // An accept that fails is retried after a short pause (its warning at most
  // once a minute). With on_listener_end set, the listener ends instead when the
  // failure is one no retry mends (the listening socket is gone) or when accepts
  // have failed without a break for accept_give_up (0: never for that reason);
  // the callback then runs on the loop with the system's reason. The server
  // itself goes on serving its open connections until it is stopped.
  std::chrono::milliseconds accept_give_up{0};
  std::function<void(std::string reason)> on_listener_end;
  // The sentence of a 413 for a body over the limit (a route's own limit keeps
  // its own sentence).
  std::string too_large_detail = "request body too large";
  // A Content-Length that is not a number is a malformed request (400, RFC
  // 9112); a server whose callers expect 413 for it sets this.
  bool bad_length_too_large = false;
};

// One request read from its bytes with the server's limits, as a connection reads
// it: the request, or the refusal the server answers instead (400 a malformed
// request or one with more than one Host header, 413 a declared or sent body
// over body_limit, 431 a header block over header_limit). Bytes that end before the request does are refused with 400
// here; a connection would wait for the rest (and answer nothing when the peer
// goes). Bytes after the request are left, as a connection keeps them for the next.
struct ParsedRequest {
  std::optional<Request> request;
  int status = 0;      // the refusal's status when there is no request
  std::string detail;  // and its sentence
};
ParsedRequest parse_request(std::string_view bytes, const ServerOptions& options);

struct WsMessage {
  std::string data;
  bool binary = false;
};

// One websocket connection, owned by whoever holds it (the websocket handler and
// the records it keeps). Sends are queued and written whole, one at a time, in
// the order they were made, so several tasks may send at once; receive is for one
// reading loop. Pings (ServerOptions::ws_ping_interval) need a receive pending.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The upgrade request (path, query, headers, cookies, peer address).
  virtual const Request& request() const = 0;

  // Completes the opening handshake; false when that failed (the connection is
  // then gone).
  virtual Task<bool> accept() = 0;
  // The next message; nullopt once the connection has ended (closed by either
  // side, failed, timed out). Only one receive may be pending at a time.
  virtual Task<std::optional<WsMessage>> receive() = 0;
  // Queues one text message and waits until it is written; false when the
  // connection is not open or the write failed.
  virtual Task<bool> send_text(std::string text) = 0;
  // The same for a message serialised once and sent to many connections.
  virtual Task<bool> send_shared(std::shared_ptr<const std::string> text) = 0;
  // After accept: sends a close frame with the code (after the messages queued
  // before it) and waits for it to be written; a pending receive ends when the
  // peer answers. Before accept: refuses the upgrade with an HTTP 403 answer (the
  // code is then only logged), as a websocket that is closed before it was
  // accepted is refused everywhere.
  virtual Task<void> close(uint16_t code, std::string reason = {}) = 0;

  virtual bool accepted() const = 0;
  // Accepted and neither closed nor failed.
  virtual bool is_open() const = 0;
  // The close code the peer sent, once it closed.
  virtual std::optional<uint16_t> peer_close_code() const = 0;
};

// Serves one websocket from upgrade to end. It must accept() or close() the
// connection; when it returns, an open connection is closed with 1000 and one
// neither accepted nor refused is refused.
using WebSocketHandler = std::function<Task<void>(std::shared_ptr<WebSocket>)>;

struct ListenResult {
  bool ok = false;
  std::string message;  // English sentence when not ok
  std::string reason;   // "address_in_use", "bad_address", "bind_failed"
  std::string system;   // the system's own reason alone ("Address already in use")
};

class Server {
 public:
  // The router must outlive every connection of the server.
  Server(boost::asio::io_context& loop, const Router& router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Upgrade requests to exactly this path go to the handler and never pass the
  // router or its middleware; other requests to the path go to the router.
  void websocket(std::string path, WebSocketHandler handler);

  // Binds host:port and starts accepting on the loop.
  ListenResult listen();
  // The bound port (the ephemeral one when port 0 was asked for); 0 before listen.
  uint16_t port() const;
  const std::string& host() const;

  // Stops accepting, ends idle connections, lets running requests finish (their
  // answers close the connection), closes websockets with 1001, and after
  // stop_grace cuts whatever is left. on_stopped runs on the loop once no
  // connection remains. Calling it again only adds the callback.
  void stop(std::function<void()> on_stopped = {});
  bool stopping() const;
  // Open HTTP connections and websockets.
  size_t connection_count() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qzv::http
