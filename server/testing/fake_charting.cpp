/*
 * Runs a scripted websocket server over TLS, with one background thread driving the accept loop
 * and the sessions as coroutines. A session records what the client sends until a message holds
 * the series request, picks its script, plays the steps in order, then cuts the connection or
 * reads on until the client is gone. The step builders only make data; session() gives them their
 * effect. The test thread sets scripts and reads results under the mutex, and the condition
 * variable tells it when a connection's record changes.
 */
#include "testing/fake_charting.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/pyfmt.hpp"

namespace qzv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<ssl::stream<beast::tcp_stream>>;

// ---- steps ----------------------------------------------------------------------------

FakeCharting::Step FakeCharting::send(std::string text) { return {Step::Kind::send, std::move(text), 0}; }
FakeCharting::Step FakeCharting::send_binary(std::string bytes) {
  return {Step::Kind::send_binary, std::move(bytes), 0};
}
FakeCharting::Step FakeCharting::frames(const std::vector<std::string>& payloads) {
  std::string all;
  for (const auto& p : payloads) all += frame(p);
  return send(std::move(all));
}
FakeCharting::Step FakeCharting::message(const std::string& m, const json& p) {
  json doc = json::object();
  doc["m"] = m;
  doc["p"] = p;
  return send(frame(json_out::compact(doc)));
}
FakeCharting::Step FakeCharting::pause(int ms) { return {Step::Kind::pause, "", ms}; }
FakeCharting::Step FakeCharting::drop() { return {Step::Kind::drop, "", 0}; }
FakeCharting::Step FakeCharting::heartbeat(const std::string& payload, int ms) {
  return {Step::Kind::heartbeat, payload, ms};
}
FakeCharting::Step FakeCharting::heartbeats_every(int ms) { return {Step::Kind::heartbeats_every, "", ms}; }

std::string FakeCharting::frame(const std::string& payload) {
  // The length leaves out the two markers and itself: "~h~1" becomes "~m~4~m~~h~1", and a two-byte
  // character such as "é" counts as 1.
  return "~m~" + std::to_string(pyfmt::cp_len(payload)) + "~m~" + payload;
}

std::vector<std::string> FakeCharting::bar_messages(const std::string& cs, size_t bars, size_t messages,
                                                    int64_t first_ts, int64_t step_s) {
  std::vector<std::string> out;
  if (messages == 0) messages = 1;
  // Rounds up: 10 bars in 4 messages give 3 per message, sent as 3, 3, 3 and 1. Rounding can also
  // yield fewer messages than asked, as 5 bars in 4 give 2, 2 and 1, and no bars give no message.
  const size_t per = (bars + messages - 1) / messages;
  size_t i = 0;
  while (i < bars) {
    json rows = json::array();
    for (size_t k = 0; k < per && i < bars; ++k, ++i) {
      // Prices and volumes with the many digits of a pair's quotes.
      const double base = 20000.0 + static_cast<double>(i % 997) * 0.2513 + static_cast<double>(i) * 1.0e-7;
      rows.push_back({{"i", i},
                      {"v", {first_ts + static_cast<int64_t>(i) * step_s, base, base * 1.00123456789,
                             base * 0.99876543211, base * 1.00031415926, 123456.789012 + static_cast<double>(i) / 7.0}}});
    }
    json p = json::array({cs, {{"s1", {{"s", rows}}}}});
    json doc = {{"m", "timescale_update"}, {"p", p}};
    out.push_back(frame(json_out::compact(doc)));
  }
  return out;
}

// ---- the server -------------------------------------------------------------------------

struct FakeCharting::Impl {
  ssl::context tls{ssl::context::tls_server};  // outlives the sessions that use it
  // One thread runs the sessions, so they never run at the same moment; the lock is there for the
  // test thread.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Step> steps;
  std::map<std::string, std::vector<Step>> by_symbol;
  std::map<std::string, std::vector<Step>> by_text;
  std::vector<Connection> conns;
  size_t handshake_failures = 0;

  // Changes one connection's record and wakes the waiters. Sessions keep an index and not a
  // reference, because conns may move its elements when another client connects.
  template <class F>
  void update(size_t id, F&& f) {
    {
      std::lock_guard lk(mu);
      f(conns[id]);
    }
    cv.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc, session(std::move(sock)), asio::detached);
    }
  }

  // The next message with a bound on the wait; nullopt on time-out or failure.
  static asio::awaitable<std::optional<std::string>> read(Ws& ws, std::chrono::milliseconds wait) {
    beast::flat_buffer buf;
    // An expired timer closes the socket in Beast, so after a time-out the connection cannot be
    // used again.
    beast::get_lowest_layer(ws).expires_after(wait);
    auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return std::nullopt;
    // Without this the old deadline would still run and could fail a later write.
    beast::get_lowest_layer(ws).expires_never();
    co_return beast::buffers_to_string(buf.data());
  }

  asio::awaitable<void> session(tcp::socket sock) {
    Ws ws(beast::tcp_stream(std::move(sock)), tls);
    // One 10 s limit covers the TLS handshake, the upgrade request and the websocket accept; it is
    // lifted after that.
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
    auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server,
                                                          asio::as_tuple(asio::use_awaitable));
    if (hec) {
      {
        std::lock_guard lk(mu);
        ++handshake_failures;
      }
      cv.notify_all();
      co_return;
    }
    beast::flat_buffer hbuf;
    beast::http::request<beast::http::string_body> req;
    auto [rec, rn] = co_await beast::http::async_read(ws.next_layer(), hbuf, req, asio::as_tuple(asio::use_awaitable));
    (void)rn;
    if (rec) co_return;
    Connection c;
    c.target = std::string(req.target());
    for (const auto& f : req) c.headers[std::string(f.name_string())] = std::string(f.value());
    size_t id = 0;
    {
      std::lock_guard lk(mu);
      id = conns.size();
      conns.push_back(c);
    }
    ws.read_message_max(64u << 20);
    // The upgrade request was read by hand to keep its target and headers, so it is passed in here
    // and not read again from the stream.
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    beast::get_lowest_layer(ws).expires_never();
    if (aec) {
      update(id, [](Connection& c) { c.finished = true; });
      co_return;
    }
    // Everything up to the series request is recorded; then the script plays.
    for (;;) {
      auto m = co_await read(ws, std::chrono::seconds(30));
      if (!m) {
        update(id, [](Connection& c) { c.closed_by_client = true, c.finished = true; });
        co_return;
      }
      update(id, [&](Connection& c) { c.received.push_back(*m); });
      if (m->find("\"create_series\"") != std::string::npos) break;
    }
    std::vector<Step> script;
    {
      std::lock_guard lk(mu);
      // The default comes first, a symbol match replaces it, and a text match replaces both. If
      // several keys match, the last in sorted order wins. The steps are copied, so a later
      // script() call does not touch a script being played.
      script = steps;
      for (const auto& [symbol, s] : by_symbol)
        for (const auto& m : conns[id].received)
          if (m.find("\"quote_add_symbols\"") != std::string::npos && m.find("\"" + symbol + "\"") != std::string::npos)
            script = s;
      for (const auto& [text, s] : by_text)
        for (const auto& m : conns[id].received)
          if (m.find(text) != std::string::npos) script = s;
    }
    bool dropped = false;
    std::deque<std::string> pending;  // heartbeats sent and not yet echoed
    for (const Step& s : script) {
      if (dropped) break;
      switch (s.kind) {
        case Step::Kind::send:
        case Step::Kind::send_binary: {
          // Heartbeats inside scripted messages are owed an echo too.
          for (size_t at = s.text.find("~m~"); at != std::string::npos; at = s.text.find("~m~", at + 3)) {
            const size_t end = s.text.find("~m~", at + 3);
            if (end == std::string::npos) break;
            if (s.text.compare(end + 3, 3, "~h~") == 0) {
              // For "~m~4~m~~h~1", at is 0, end is 4 and len is 4, so 4 + 3 - 0 + 4 = 11 bytes are
              // kept, the whole frame. The length counts code points and substr counts bytes,
              // which agree for ASCII payloads.
              const size_t len = std::strtoul(s.text.c_str() + at + 3, nullptr, 10);
              pending.push_back(s.text.substr(at, end + 3 - at + len));
            }
            // Moves to the closing marker of this header, so the next search starts behind it and
            // finds the following frame's opening one.
            at = end;
          }
          ws.binary(s.kind == Step::Kind::send_binary);
          auto [ec, n] = co_await ws.async_write(asio::buffer(s.text), asio::as_tuple(asio::use_awaitable));
          (void)n;
          if (ec) dropped = true;
          break;
        }
        case Step::Kind::pause: {
          asio::steady_timer t(ioc, std::chrono::milliseconds(s.ms));
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          break;
        }
        case Step::Kind::drop:
          dropped = true;
          break;
        case Step::Kind::heartbeat:
        case Step::Kind::heartbeats_every: {
          int count = 0;
          for (;;) {
            // A single heartbeat sends its payload as given; the endless kind numbers them itself,
            // "~h~1", "~h~2" and so on.
            const std::string hb = frame(s.kind == Step::Kind::heartbeat ? s.text : "~h~" + std::to_string(++count));
            ws.text(true);
            auto [ec, n] = co_await ws.async_write(asio::buffer(hb), asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) {
              dropped = true;
              break;
            }
            // For a single heartbeat `ms` is the time limit of the echo, but for the endless kind
            // it is the gap between beats, and each read there may take 3 s.
            const int wait = s.kind == Step::Kind::heartbeat ? s.ms : 3000;
            // Echoes of heartbeats sent in earlier messages may come first.
            pending.push_back(hb);
            std::optional<std::string> echo;
            while (!pending.empty()) {
              echo = co_await read(ws, std::chrono::milliseconds(wait));
              if (!echo) break;
              update(id, [&](Connection& c) { c.received.push_back(*echo); });
              // Echoes must come in sending order and byte for byte. Any other message here, even
              // a valid request, leaves pending filled and so fails the check below.
              if (*echo != pending.front()) break;
              pending.pop_front();
            }
            // In the endless kind silence means the client has gone, which is a normal end, so
            // heartbeats_echoed stays true.
            if (!echo && s.kind == Step::Kind::heartbeats_every) {
              update(id, [](Connection& c) { c.closed_by_client = true; });
              dropped = true;
              break;
            }
            if (!pending.empty()) {
              update(id, [](Connection& c) { c.heartbeats_echoed = false; });
              dropped = true;
              break;
            }
            if (s.kind == Step::Kind::heartbeat) break;
            asio::steady_timer t(ioc, std::chrono::milliseconds(s.ms));
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          break;
        }
      }
    }
    if (dropped) {
      // The socket is closed below the TLS and websocket layers, so the client gets no close frame
      // and no TLS close notice. Errors are ignored because the peer may already be gone.
      beast::error_code ec;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws).socket().close(ec);
      update(id, [](Connection& c) { c.dropped = true, c.finished = true; });
      co_return;
    }
    // The client ends the exchange: its close is answered by Beast.
    for (;;) {
      auto m = co_await read(ws, std::chrono::seconds(60));
      if (!m) break;
      update(id, [&](Connection& c) { c.received.push_back(*m); });
    }
    update(id, [](Connection& c) { c.closed_by_client = true, c.finished = true; });
  }
};

FakeCharting::FakeCharting(IssuedCert cert) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain(asio::buffer(cert.cert_pem));
  impl_->tls.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
}

FakeCharting::~FakeCharting() { stop(); }

void FakeCharting::start() {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  // Listening starts before the thread does, so a client may connect as soon as start() returns.
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before run(), which would return at once if the context had no work.
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

void FakeCharting::stop() {
  if (!impl_->thread.joinable()) return;
  // Sessions still in progress are abandoned where they stand, so their records may never show
  // finished.
  impl_->ioc.stop();
  impl_->thread.join();
}

void FakeCharting::script(std::vector<Step> steps) {
  std::lock_guard lk(impl_->mu);
  // Read when a connection sends its series request, so a client already connected but not yet
  // that far gets the new script.
  impl_->steps = std::move(steps);
}

void FakeCharting::script_when(const std::string& text, std::vector<Step> steps) {
  std::lock_guard lk(impl_->mu);
  impl_->by_text[text] = std::move(steps);
}

void FakeCharting::script_for(const std::string& symbol, std::vector<Step> steps) {
  std::lock_guard lk(impl_->mu);
  impl_->by_symbol[symbol] = std::move(steps);
}

std::vector<FakeCharting::Connection> FakeCharting::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns;
}

bool FakeCharting::wait_finished(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // Dropped connections and failed upgrades count as finished; failed TLS handshakes do not, as
  // they leave no record. On a time-out the result is still judged by the count at that moment.
  return impl_->cv.wait_for(lk, timeout, [&] {
    size_t done = 0;
    for (const auto& c : impl_->conns) done += c.finished ? 1 : 0;
    return done >= n;
  });
}

size_t FakeCharting::handshake_failures() const {
  std::lock_guard lk(impl_->mu);
  return impl_->handshake_failures;
}

}  // namespace qzv::testing
