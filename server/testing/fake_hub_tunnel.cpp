#include "testing/fake_hub_tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "http/http_server.hpp"
#include "platform/crypto.hpp"
#include "testing/fake_hub.hpp"

namespace qzv::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

std::string text(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Decrypts TLS on a loopback port and passes the bytes on to the hub's plain
// port, both ways, so that wss reaches the same websocket as ws.
struct TlsFront {
  ssl::context tls{ssl::context::tls_server};  // outlives the sessions
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  uint16_t target = 0;
  uint16_t bound = 0;

  struct Session {
    Session(asio::io_context& ioc, tcp::socket sock, ssl::context& tls) : secure(std::move(sock), tls), plain(ioc) {}
    ssl::stream<tcp::socket> secure;
    tcp::socket plain;
    void close() {
      boost::system::error_code ec;
      secure.lowest_layer().close(ec);
      plain.close(ec);
    }
  };

  template <class From, class To>
  static asio::awaitable<void> pump(std::shared_ptr<Session> s, From& from, To& to) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec) break;
    }
    s->close();
  }

  std::vector<std::weak_ptr<Session>> sessions;  // on the front's loop

  // Cuts every connection through the front (no closing handshake).
  void cut() {
    asio::post(ioc, [this] {
      for (auto& w : sessions)
        if (auto s = w.lock()) s->close();
      sessions.clear();
    });
  }

  asio::awaitable<void> session(tcp::socket sock) {
    auto s = std::make_shared<Session>(ioc, std::move(sock), tls);
    sessions.push_back(s);
    auto [hec] = co_await s->secure.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    auto [cec] = co_await s->plain.async_connect({asio::ip::make_address("127.0.0.1"), target},
                                                 asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    // The front's own hop adds no wait: the hub's socket keeps the system's
    // acknowledgement, the relay forwards each piece as it comes.
    boost::system::error_code ignored;
    s->plain.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(ioc, pump(s, s->secure, s->plain), asio::detached);
    asio::co_spawn(ioc, pump(s, s->plain, s->secure), asio::detached);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc, session(std::move(sock)), asio::detached);
    }
  }

  TlsFront(const IssuedCert& cert, uint16_t to) : target(to) {
    tls.use_certificate_chain(asio::buffer(cert.cert_pem));
    tls.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    bound = acceptor.local_endpoint().port();
    asio::co_spawn(ioc, accept_loop(), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  ~TlsFront() {
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
  uint16_t port() const { return bound; }
};

}  // namespace

struct FakeTunnel::Impl {
  FakeHub* hub = nullptr;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  enum class Mode { ready, first, nothing };
  Mode mode = Mode::ready;
  std::string url;
  json first;
  std::vector<Hello> hellos;
  std::vector<json> received;
  std::vector<int64_t> res_order;
  std::map<int64_t, std::chrono::steady_clock::time_point> arrivals;
  size_t connections = 0;
  // The connection now, and the loop it lives on.
  std::shared_ptr<http::WebSocket> current;
  std::optional<asio::any_io_executor> exec;
  std::unique_ptr<TlsFront> front;

  bool proof_ok(const json& hello) {
    const std::string user = text(hello, "user"), nonce = text(hello, "nonce"), proof = text(hello, "proof");
    if (text(hello, "t") != "hello" || user.empty() || !hub->take_nonce(user, nonce)) return false;
    auto secret = fake_unb64url(hub->tunnel_secret());
    auto raw_nonce = fake_unb64url(nonce);
    if (!secret || !raw_nonce) return false;
    return fake_b64url(crypto::hmac_sha256(*secret, *raw_nonce)) == proof;
  }

  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<http::WebSocket> ws) {
    const bool accepted = co_await ws->accept();
    if (!accepted) co_return;
    auto ex = co_await asio::this_coro::executor;
    {
      std::lock_guard lk(self->mu);
      ++self->connections;
      self->current = ws;
      self->exec = ex;
    }
    self->cv.notify_all();
    auto hello = co_await ws->receive();
    if (hello) {
      const json frame = json_out::parse_or_discarded(hello->data);
      const bool ok = self->proof_ok(frame);
      Mode mode;
      std::string url;
      json first;
      {
        std::lock_guard lk(self->mu);
        self->hellos.push_back({frame, ok});
        mode = self->mode;
        url = self->url.empty() ? "https://hub.example/p/" + text(frame, "user") : self->url;
        first = self->first;
      }
      self->cv.notify_all();
      std::optional<std::string> answer;
      if (mode == Mode::first)
        answer = json_out::compact(first);
      else if (mode == Mode::ready && ok)
        answer = json_out::compact(json{{"t", "ready"}, {"url", url}});
      else if (mode == Mode::ready)
        answer = json_out::compact(json{{"t", "error"}, {"error", "bad proof"}});
      if (answer) {
        const bool sent = co_await ws->send_text(*answer);
        (void)sent;
      }
      for (;;) {
        auto m = co_await ws->receive();
        if (!m) break;
        const auto came = std::chrono::steady_clock::now();
        json doc = json_out::parse_or_discarded(m->data);
        {
          std::lock_guard lk(self->mu);
          if (doc.is_object() && text(doc, "t") == "res" && doc.contains("id") && doc["id"].is_number_integer()) {
            self->res_order.push_back(doc["id"].get<int64_t>());
            self->arrivals.emplace(doc["id"].get<int64_t>(), came);
          }
          self->received.push_back(doc.is_discarded() ? json(std::move(m->data)) : std::move(doc));
        }
        self->cv.notify_all();
      }
    }
    {
      std::lock_guard lk(self->mu);
      if (self->current == ws) self->current.reset();
    }
    self->cv.notify_all();
  }
};

FakeTunnel::FakeTunnel(FakeHub& hub) : impl_(std::make_shared<Impl>()) { impl_->hub = &hub; }

FakeTunnel::~FakeTunnel() { stop_tls(); }

void FakeTunnel::attach(http::Server& server, const std::string& path) {
  auto impl = impl_;
  server.websocket(path, [impl](std::shared_ptr<http::WebSocket> ws) { return Impl::serve(impl, std::move(ws)); });
}

void FakeTunnel::answer_ready(std::string url) {
  std::lock_guard lk(impl_->mu);
  impl_->mode = Impl::Mode::ready;
  impl_->url = std::move(url);
}

void FakeTunnel::answer_first(json frame) {
  std::lock_guard lk(impl_->mu);
  impl_->mode = Impl::Mode::first;
  impl_->first = std::move(frame);
}

void FakeTunnel::answer_nothing() {
  std::lock_guard lk(impl_->mu);
  impl_->mode = Impl::Mode::nothing;
}

bool FakeTunnel::send(const json& frame) { return send_text(json_out::compact(frame)); }

bool FakeTunnel::send_text(std::string text) {
  std::shared_ptr<http::WebSocket> ws;
  std::optional<asio::any_io_executor> ex;
  {
    std::lock_guard lk(impl_->mu);
    ws = impl_->current;
    ex = impl_->exec;
  }
  if (!ws || !ex) return false;
  asio::post(*ex, [ws, text = std::move(text), ex = *ex] {
    asio::co_spawn(ex, [](std::shared_ptr<http::WebSocket> w, std::string t) -> asio::awaitable<void> {
      const bool sent = co_await w->send_text(std::move(t));
      (void)sent;
    }(ws, text), asio::detached);
  });
  return true;
}

void FakeTunnel::drop() {
  std::shared_ptr<http::WebSocket> ws;
  std::optional<asio::any_io_executor> ex;
  {
    std::lock_guard lk(impl_->mu);
    ws = impl_->current;
    ex = impl_->exec;
  }
  if (!ws || !ex) return;
  {
    // Through the TLS front the connection breaks; on the plain port the hub
    // closes it with an error code.
    std::lock_guard lk(impl_->mu);
    if (impl_->front) {
      impl_->front->cut();
      return;
    }
  }
  asio::post(*ex, [ws, ex = *ex] {
    asio::co_spawn(ex, [](std::shared_ptr<http::WebSocket> w) -> asio::awaitable<void> {
      co_await w->close(1011, "dropped");
    }(ws), asio::detached);
  });
}

std::vector<FakeTunnel::Hello> FakeTunnel::hellos() const {
  std::lock_guard lk(impl_->mu);
  return impl_->hellos;
}

std::vector<json> FakeTunnel::received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received;
}

std::optional<json> FakeTunnel::wait_res(int64_t id, std::chrono::milliseconds wait) const {
  std::unique_lock lk(impl_->mu);
  std::optional<json> found;
  impl_->cv.wait_for(lk, wait, [&] {
    for (const auto& f : impl_->received)
      if (f.is_object() && text(f, "t") == "res" && f.value("id", json()) == json(id)) {
        found = f;
        return true;
      }
    return false;
  });
  return found;
}

std::optional<std::chrono::steady_clock::time_point> FakeTunnel::arrived(int64_t id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->arrivals.find(id);
  if (it == impl_->arrivals.end()) return std::nullopt;
  return it->second;
}

std::vector<int64_t> FakeTunnel::res_order() const {
  std::lock_guard lk(impl_->mu);
  return impl_->res_order;
}

size_t FakeTunnel::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}

bool FakeTunnel::connected() const {
  std::lock_guard lk(impl_->mu);
  return impl_->current != nullptr;
}

bool FakeTunnel::wait_connected(size_t n, std::chrono::milliseconds wait) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, wait, [&] { return impl_->connections >= n && impl_->current != nullptr; });
}

void FakeTunnel::clear() {
  std::lock_guard lk(impl_->mu);
  impl_->hellos.clear();
  impl_->received.clear();
  impl_->res_order.clear();
  impl_->arrivals.clear();
}

void FakeTunnel::start_tls(IssuedCert cert) {
  stop_tls();
  auto front = std::make_unique<TlsFront>(cert, impl_->hub->port());
  std::lock_guard lk(impl_->mu);
  impl_->front = std::move(front);
}

uint16_t FakeTunnel::tls_port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->front ? impl_->front->port() : 0;
}

void FakeTunnel::stop_tls() {
  std::unique_ptr<TlsFront> front;
  {
    std::lock_guard lk(impl_->mu);
    front = std::move(impl_->front);
  }
}

FakeTunnel& FakeHub::tunnel() {
  if (!tunnel_) tunnel_ = std::make_shared<FakeTunnel>(*this);
  return *tunnel_;
}

}  // namespace qzv::testing
