#pragma once
// Internal to the HTTP layer (http_server.cpp and http_server_ws.cpp): the Beast
// and Asio types behind Server. Nothing outside these two files includes it.
//
// Note for coroutines here (GCC 12): keep each co_await in a statement of its own
// ("auto x = co_await f();"), never inside "if (!(co_await ...))" or next to a
// temporary lambda in one expression; GCC 12 miscompiles those forms.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <spdlog/spdlog.h>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_server.hpp"

namespace qzv::http {

namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using BeastRequest = bhttp::request<bhttp::string_body>;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<spdlog::logger> http_log();
// A path fit for a log line: control characters escaped, so a request cannot
// forge lines. The query is never logged (it may carry the access token).
std::string loggable(std::string_view path);
// Starts a coroutine on the loop; an exception that escapes it is logged.
void spawn(asio::io_context& loop, Task<void> task, const char* what);

struct Endpoints {
  std::string client_host;
  uint16_t client_port = 0;
  std::string local_host;
  uint16_t local_port = 0;
};

struct HttpConn {
  explicit HttpConn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  bool busy = false;  // a request is being read past its first byte, handled or answered
};

class WsSession;

}  // namespace detail

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(boost::asio::io_context& loop, const Router& router, ServerOptions options)
      : loop(loop), router(router), opt(std::move(options)), acceptor(loop), grace(loop) {}

  boost::asio::io_context& loop;
  const Router& router;
  ServerOptions opt;
  detail::tcp::acceptor acceptor;
  boost::asio::steady_timer grace;
  uint16_t bound_port = 0;
  bool stopping = false;
  std::vector<std::function<void()>> on_stopped;
  std::vector<std::pair<std::string, WebSocketHandler>> ws_routes;
  std::set<std::shared_ptr<detail::HttpConn>> http_conns;
  std::set<detail::WsSession*> ws_sessions;
  // A warning at most once a minute; the ones held back are counted.
  struct Throttle {
    bool logged = false;
    std::chrono::steady_clock::time_point last{};
    size_t held = 0;
    bool due(std::chrono::steady_clock::time_point now);
  };
  Throttle accept_warnings;
  Throttle refusals;

  ListenResult listen();
  Task<void> accept_loop();
  // The listener ends by itself: the acceptor closes and on_listener_end runs.
  void end_listener(std::string reason);
  Task<void> serve_http(std::shared_ptr<detail::HttpConn> conn);
  Task<bool> write_response(boost::beast::tcp_stream& stream, const Request& req, Response& res, bool keep_alive);
  Task<void> write_error(boost::beast::tcp_stream& stream, unsigned version, int status, std::string_view detail);
  void access(const detail::Endpoints& ep, std::string_view method, std::string_view path, unsigned version,
              int status);
  const WebSocketHandler* ws_handler_for(std::string_view path) const;

  // Websocket side (http_server_ws.cpp): takes the connection over from the
  // HTTP session and runs the handler on it.
  void hand_over(boost::beast::tcp_stream stream, detail::BeastRequest upgrade, Request req,
                 detail::Endpoints ep, const WebSocketHandler& handler);
  static void ws_begin_shutdown(detail::WsSession* ws);
  static void ws_cut(detail::WsSession* ws);

  void stop(std::function<void()> cb);
  void cut_all();
  void check_stopped();
};

}  // namespace qzv::http
