// The websocket side of the server: a connection taken over from the HTTP
// session after an upgrade request, behind the WebSocket interface. One writer
// coroutine per connection sends the queued messages in order, one frame at a
// time; pings and their time-outs are Beast's (keep-alive pings of the stream).
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "http/http_beast.hpp"

namespace qzv::http {

namespace detail {

namespace websocket = boost::beast::websocket;

namespace {
constexpr uint16_t CLOSE_NORMAL = 1000;
constexpr uint16_t CLOSE_GOING_AWAY = 1001;
constexpr size_t CLOSE_REASON_MAX = 123;  // the most a close frame carries
}  // namespace

class WsSession : public WebSocket, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<Server::Impl> server, beast::tcp_stream stream, BeastRequest upgrade, Request req,
            Endpoints ep)
      : server_(std::move(server)),
        ws_(std::move(stream)),
        upgrade_(std::move(upgrade)),
        req_(std::move(req)),
        ep_(std::move(ep)),
        wake_(ws_.get_executor()) {}

  const Request& request() const override { return req_; }
  bool accepted() const override { return accepted_; }
  bool is_open() const override { return accepted_ && open_; }
  std::optional<uint16_t> peer_close_code() const override { return peer_code_; }

  Task<bool> accept() override {
    if (accepted_ || refused_) co_return accepted_;
    auto self = shared_from_this();
    const ServerOptions& o = server_->opt;
    websocket::stream_base::timeout t{};
    t.handshake_timeout = o.ws_handshake_timeout;
    // Beast checks the peer at half the idle time: a ping when the last check
    // saw one answered (or any traffic), the drop when it did not.
    t.idle_timeout = o.ws_ping_interval * 2;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(o.ws_message_limit);
    beast::get_lowest_layer(ws_).expires_never();  // the websocket keeps its own time-outs
    auto [ec] = co_await ws_.async_accept(upgrade_, use_tuple);
    upgrade_ = {};
    if (ec) {
      refused_ = true;
      http_log()->info("{}:{} - \"WebSocket {}\" handshake failed: {}", ep_.client_host, ep_.client_port,
                       loggable(req_.path), ec.message());
      co_return false;
    }
    accepted_ = true;
    open_ = true;
    if (o.access_log)
      http_log()->info("{}:{} - \"WebSocket {}\" [accepted]", ep_.client_host, ep_.client_port, loggable(req_.path));
    spawn(server_->loop, writer(self), "websocket writer");
    co_return true;
  }

  Task<std::optional<WsMessage>> receive() override {
    if (!accepted_ || read_ended_) co_return std::nullopt;
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
    if (ec) {
      read_ended_ = true;
      if (ec == websocket::error::closed) peer_code_ = static_cast<uint16_t>(ws_.reason().code);
      end();
      co_return std::nullopt;
    }
    WsMessage m;
    m.binary = !ws_.got_text();
    m.data = beast::buffers_to_string(buffer.data());
    co_return m;
  }

  Task<bool> send_text(std::string text) override {
    auto shared = std::make_shared<const std::string>(std::move(text));
    bool ok = co_await send_shared(std::move(shared));
    co_return ok;
  }

  Task<bool> send_shared(std::shared_ptr<const std::string> text) override {
    if (!is_open() || closing_) co_return false;
    auto self = shared_from_this();
    auto item = std::make_shared<Out>(ws_.get_executor());
    item->text = std::move(text);
    bool ok = co_await enqueue(item);
    co_return ok;
  }

  Task<void> close(uint16_t code, std::string reason) override {
    auto self = shared_from_this();
    if (!accepted_) {
      if (!refused_) co_await refuse(code);
      co_return;
    }
    if (!open_ || closing_) co_return;
    closing_ = true;
    if (reason.size() > CLOSE_REASON_MAX) reason.resize(CLOSE_REASON_MAX);
    auto item = std::make_shared<Out>(ws_.get_executor());
    item->close = true;
    item->reason = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    co_await enqueue(item);
  }

  // Server stop: a close frame for an open connection.
  void begin_shutdown() {
    if (!accepted_ || !open_ || closing_) return;
    spawn(server_->loop, close(CLOSE_GOING_AWAY, "server stopping"), "websocket close");
  }

  void cut() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    end();
  }

  // After the handler returned: refuse a connection it never accepted, close an
  // open one, and let the peer's close frame arrive (bounded by the handshake
  // time-out) so the closing handshake ends cleanly.
  Task<void> finish() {
    if (!accepted_) {
      if (!refused_) co_await refuse(CLOSE_NORMAL);
      co_return;
    }
    if (is_open() && !closing_) co_await close(CLOSE_NORMAL, "");
    while (!read_ended_) {
      auto msg = co_await receive();
      if (!msg) break;
    }
  }

 private:
  struct Out {
    explicit Out(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
    std::shared_ptr<const std::string> text;
    bool close = false;
    websocket::close_reason reason;
    bool finished = false;
    bool ok = false;
    asio::steady_timer done;  // cancelled by the writer once the item is written (or dropped)
  };

  // Refuses the upgrade with a plain 403 before any handshake.
  Task<void> refuse(uint16_t code) {
    refused_ = true;
    auto& stream = beast::get_lowest_layer(ws_);
    stream.expires_after(server_->opt.io_timeout);
    bhttp::response<bhttp::string_body> res{bhttp::status::forbidden, upgrade_.version()};
    res.keep_alive(false);
    res.prepare_payload();
    co_await bhttp::async_write(stream, res, use_tuple);
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
    if (server_->opt.access_log)
      http_log()->info("{}:{} - \"WebSocket {}\" 403 (close code {})", ep_.client_host, ep_.client_port,
                       loggable(req_.path), code);
  }

  Task<bool> enqueue(std::shared_ptr<Out> item) {
    queue_.push_back(item);
    wake_.cancel();
    if (!item->finished) co_await item->done.async_wait(use_tuple);
    co_return item->ok;
  }

  static void complete(Out& item, bool ok) {
    item.ok = ok;
    item.finished = true;
    item.done.cancel();
  }

  void drop_queue() {
    while (!queue_.empty()) {
      complete(*queue_.front(), false);
      queue_.pop_front();
    }
  }

  Task<void> idle_until_woken() {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(use_tuple);
  }

  // The one writer of the connection.
  Task<void> writer(std::shared_ptr<WsSession> self) {
    for (;;) {
      while (queue_.empty() && open_) co_await idle_until_woken();
      if (queue_.empty() || !open_) break;
      auto item = queue_.front();
      queue_.pop_front();
      if (item->close) {
        auto [ec] = co_await ws_.async_close(item->reason, use_tuple);
        complete(*item, !ec);
        drop_queue();  // nothing may follow a close frame
        if (ec) {
          end();
        } else {
          // The pending receive ends when the peer answers.
          while (open_) co_await idle_until_woken();
        }
        break;
      }
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(*item->text), use_tuple);
      complete(*item, !ec);
      if (ec) end();
    }
    drop_queue();
  }

  void end() {
    open_ = false;
    wake_.cancel();
  }

  std::shared_ptr<Server::Impl> server_;
  websocket::stream<beast::tcp_stream> ws_;
  BeastRequest upgrade_;
  Request req_;
  Endpoints ep_;
  asio::steady_timer wake_;
  std::deque<std::shared_ptr<Out>> queue_;
  bool accepted_ = false;
  bool refused_ = false;
  bool open_ = false;
  bool closing_ = false;
  bool read_ended_ = false;
  std::optional<uint16_t> peer_code_;
};

namespace {

Task<void> serve_ws(std::shared_ptr<Server::Impl> server, std::shared_ptr<WsSession> ws, WebSocketHandler handler) {
  server->ws_sessions.insert(ws.get());
  try {
    std::shared_ptr<WebSocket> as_interface = ws;
    co_await handler(std::move(as_interface));
  } catch (const std::exception& e) {
    http_log()->error("websocket handler for {} failed: {}", loggable(ws->request().path), e.what());
  } catch (...) {
    http_log()->error("websocket handler for {} failed", loggable(ws->request().path));
  }
  try {
    co_await ws->finish();
  } catch (...) {
    // The connection is cut below either way.
  }
  ws->cut();
  server->ws_sessions.erase(ws.get());
  server->check_stopped();
}

}  // namespace

}  // namespace detail

void Server::Impl::hand_over(boost::beast::tcp_stream stream, detail::BeastRequest upgrade, Request req,
                             detail::Endpoints ep, const WebSocketHandler& handler) {
  stream.expires_never();
  auto ws = std::make_shared<detail::WsSession>(shared_from_this(), std::move(stream), std::move(upgrade),
                                                std::move(req), std::move(ep));
  detail::spawn(loop, detail::serve_ws(shared_from_this(), ws, handler), "websocket session");
}

void Server::Impl::ws_begin_shutdown(detail::WsSession* ws) { ws->begin_shutdown(); }
void Server::Impl::ws_cut(detail::WsSession* ws) { ws->cut(); }

}  // namespace qzv::http
