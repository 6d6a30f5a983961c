/*
 * Answers REST requests for trades and candles and keeps websocket connections open, all on one
 * background thread that runs the io_context. The test thread reaches it in two ways: settings and
 * records pass through `mu`, while work on the sockets is posted to the loop and awaited through a
 * promise. A REST handler first looks for a scripted answer, otherwise computes rows from the
 * symbol's settings, and records the call before it returns the response. stop() joins the thread
 * before it drops the server.
 */
#include "testing/fake_exchange.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/http_router.hpp"
#include "http/http_server.hpp"

namespace qzv::testing {

namespace asio = boost::asio;
using http::Request;
using http::Response;
using http::Task;

namespace {

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t interval_ms(const std::string& interval) {
  if (interval == "1d") return 86'400'000;
  if (interval == "1h") return 3'600'000;
  if (interval == "5m") return 300'000;
  return 60'000;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

struct FakeExchange::Impl {
  struct Book {
    int64_t first_id = 1;
    int64_t last_id = 1'000'000;
    // 0 is replaced by the start time when a request is answered, not when the book is set.
    int64_t newest_ms = 0;
    int64_t spacing_ms = 20'000;
  };
  struct Candles {
    int64_t newest_ms = 0;  // 0: now
    int64_t available = -1;  // -1: unlimited
  };

  // Guards the settings and records down to `connects`. It isn't recursive, so code that holds it
  // must not call take_script() or record().
  mutable std::mutex mu;
  std::map<std::string, Book> books;
  std::map<std::string, Candles> candles;
  std::map<std::string, std::vector<Scripted>> scripts;
  std::vector<Call> calls;
  std::vector<std::string> targets;
  size_t connects = 0;
  int64_t started_ms = 0;

  // Loop only.
  std::vector<std::shared_ptr<http::WebSocket>> clients;
  // Mirrors the length of `clients`, so that stream_clients() can read it from another thread
  // without touching the vector.
  std::atomic<size_t> open{0};

  asio::io_context loop;
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::thread thread;

  // Takes the next answer queued for a route, or nullopt for an ordinary one. Just the front entry
  // is looked at: with skip=2 two requests get nullopt, the third gets the script, and then the
  // entry is erased. An entry with `always` stays at the front, so those queued behind it wait
  // until clear_scripts().
  std::optional<Scripted> take_script(const std::string& route) {
    std::lock_guard lock(mu);
    auto it = scripts.find(route);
    if (it == scripts.end() || it->second.empty()) return std::nullopt;
    Scripted& front = it->second.front();
    if (front.skip > 0) {
      --front.skip;
      return std::nullopt;
    }
    Scripted s = front;
    if (!s.always) it->second.erase(it->second.begin());
    return s;
  }

  void record(const Request& req, const std::string& route, int status) {
    Call c;
    c.route = route;
    c.target = req.path + (req.query_string.empty() ? "" : "?" + req.query_string);
    for (const auto& [k, v] : req.query.pairs()) c.query[k] = v;
    c.user_agent = std::string(req.header("user-agent"));
    c.status = status;
    c.at = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }

  Response scripted(const Request& req, const std::string& route, const Scripted& s) {
    Response r = Response::text(s.body, s.status, "application/json");
    for (const auto& [k, v] : s.headers) r.headers.add(k, v);
    record(req, route, s.status);
    return r;
  }

  Response agg_trades(Request& req) {
    if (auto s = take_script("aggTrades")) return scripted(req, "aggTrades", *s);
    const std::string symbol = req.query.str_or("symbol", "");
    const int64_t limit = std::clamp<int64_t>(req.query.int_or("limit", 500), 1, 1000);
    const std::optional<int64_t> from = req.query.opt_int("fromId");
    Book b;
    {
      std::lock_guard lock(mu);
      if (auto it = books.find(symbol); it != books.end()) b = it->second;
      if (b.newest_ms == 0) b.newest_ms = started_ms;
    }
    int64_t lo, hi;
    // Both ends are inclusive. With ids 1..1,000,000 and limit 500, no fromId gives
    // 999,501..1,000,000, and fromId=999,999 gives two rows. A fromId past last_id leaves lo above
    // hi, so the loop adds nothing and the answer is an empty array.
    if (from) {
      lo = std::max(b.first_id, *from);
      hi = std::min(b.last_id, lo + limit - 1);
    } else {
      hi = b.last_id;
      lo = std::max(b.first_id, hi - limit + 1);
    }
    json rows = json::array();
    for (int64_t id = lo; id <= hi; ++id) {
      // Times count back from the newest id: three ids before last_id at 20,000 ms spacing is
      // 60,000 ms before newest_ms.
      rows.push_back({{"a", id},
                      {"p", fixed(100.0 + static_cast<double>(id % 100) * 0.01, 2)},
                      {"q", "0.01000000"},
                      {"f", id},
                      {"l", id},
                      {"T", b.newest_ms - (b.last_id - id) * b.spacing_ms},
                      {"m", id % 2 == 0},
                      {"M", true}});
    }
    record(req, "aggTrades", 200);
    return Response::json(rows);
  }

  Response klines(Request& req) {
    if (auto s = take_script("klines")) return scripted(req, "klines", *s);
    const std::string symbol = req.query.str_or("symbol", "");
    const std::string interval = req.query.str_or("interval", "1m");
    const int64_t limit = std::clamp<int64_t>(req.query.int_or("limit", 500), 1, 1000);
    const std::optional<int64_t> end_time = req.query.opt_int("endTime");
    Candles c;
    {
      std::lock_guard lock(mu);
      if (auto it = candles.find(symbol); it != candles.end()) c = it->second;
    }
    const int64_t iv = interval_ms(interval);
    const int64_t newest_at = c.newest_ms ? c.newest_ms : wall_ms();
    const int64_t newest = newest_at / iv * iv;
    // With one-minute candles, available=3 and newest=120,000, the oldest opens at 0. available=0
    // puts oldest one bucket after newest, which yields no rows; INT64_MIN leaves `limit` as the
    // sole bound in the max below.
    const int64_t oldest = c.available < 0 ? INT64_MIN : newest - (c.available - 1) * iv;
    int64_t last = newest;
    // endTime picks the bucket that contains it, capped at the newest: at one minute 179,999 gives
    // 120,000. Division truncates toward zero, so -1 would land in bucket 0; negative values go to
    // the bucket before it instead.
    if (end_time) last = std::min(newest, *end_time >= 0 ? *end_time / iv * iv : -iv);
    json rows = json::array();
    const int64_t first = std::max(oldest, last - (limit - 1) * iv);
    for (int64_t t = first; t <= last; t += iv) {
      const double base = 100.0 + static_cast<double>((t / iv) % 50) * 0.1;
      rows.push_back(json::array({t, fixed(base, 2), fixed(base + 0.5, 2), fixed(base - 0.5, 2), fixed(base + 0.1, 2),
                                  "12.50000000", t + iv - 1, "1250.0", 42, "5.25000000", "525.0", "0"}));
    }
    record(req, "klines", 200);
    return Response::json(rows);
  }
};

namespace {

// Runs for the life of one connection on the loop thread. The socket is taken by value so that the
// coroutine frame keeps it alive across suspensions.
Task<void> serve_stream(FakeExchange::Impl* impl, std::shared_ptr<http::WebSocket> ws) {
  if (!co_await ws->accept()) co_return;
  {
    std::lock_guard lock(impl->mu);
    const auto& req = ws->request();
    impl->targets.push_back(req.path + (req.query_string.empty() ? "" : "?" + req.query_string));
    ++impl->connects;
  }
  // Listed before `open` goes up, so once wait_clients() sees the count, a following send_raw()
  // finds this socket in the list.
  impl->clients.push_back(ws);
  ++impl->open;
  // Incoming messages are dropped; the loop is there to notice the end of the connection.
  while (co_await ws->receive()) {
  }
  auto& v = impl->clients;
  v.erase(std::remove(v.begin(), v.end(), ws), v.end());
  --impl->open;
}

// Works on its own copy of the list, because serve_stream() may erase from `clients` while a send
// is suspended. Sockets are written one after another and share one text buffer; the promise is
// set after the last, which releases the waiting test thread.
Task<void> send_all(std::vector<std::shared_ptr<http::WebSocket>> clients, std::shared_ptr<const std::string> text,
                    std::shared_ptr<std::promise<size_t>> done) {
  size_t n = 0;
  for (auto& c : clients)
    if (co_await c->send_shared(text)) ++n;
  done->set_value(n);
}

Task<void> close_all(std::vector<std::shared_ptr<http::WebSocket>> clients, std::shared_ptr<std::promise<void>> done) {
  for (auto& c : clients) {
    std::string reason = "bye";
    co_await c->close(1000, std::move(reason));
  }
  done->set_value();
}

}  // namespace

FakeExchange::FakeExchange() : FakeExchange(Options{}) {}

FakeExchange::FakeExchange(Options options) : options_(options), impl_(std::make_shared<Impl>()) {
  Impl* impl = impl_.get();
  impl->router.get("/api/v3/aggTrades", [impl](Request& req) { return impl->agg_trades(req); });
  impl->router.get("/api/v3/klines", [impl](Request& req) { return impl->klines(req); });
}

FakeExchange::~FakeExchange() { stop(); }

void FakeExchange::start() {
  if (impl_->server) return;
  http::ServerOptions opt;
  opt.access_log = false;
  opt.stop_grace = std::chrono::milliseconds(100);
  opt.ws_ping_interval = options_.ping_interval;
  impl_->started_ms = wall_ms();
  // A previous stop() leaves the io_context stopped, and run() would return at once without this.
  impl_->loop.restart();
  impl_->server = std::make_unique<http::Server>(impl_->loop, impl_->router, opt);
  Impl* impl = impl_.get();
  impl_->server->websocket("/stream", [impl](std::shared_ptr<http::WebSocket> ws) { return serve_stream(impl, ws); });
  // Listening before the thread starts means the port is known when start() returns.
  auto result = impl_->server->listen();
  if (!result.ok) throw std::runtime_error("fake exchange cannot listen: " + result.message);
  port_ = impl_->server->port();
  impl_->thread = std::thread([impl] { impl->loop.run(); });
}

void FakeExchange::stop() {
  if (!impl_->server) return;
  if (impl_->thread.joinable()) {
    Impl* impl = impl_.get();
    // The server is stopped on its own loop thread, and its callback ends run(), which lets join()
    // return. After that no other thread touches `clients`.
    asio::post(impl->loop, [impl] { impl->server->stop([impl] { impl->loop.stop(); }); });
    impl_->thread.join();
  }
  impl_->clients.clear();
  impl_->open = 0;
  impl_->server.reset();
}

std::string FakeExchange::stream_url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
std::string FakeExchange::rest_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

size_t FakeExchange::stream_clients() const { return impl_->open.load(); }

size_t FakeExchange::stream_connects() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connects;
}

std::vector<std::string> FakeExchange::stream_targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

// Polls every 5 ms for exactly `n`, so a higher count doesn't satisfy it. The check after the loop
// covers a zero timeout and a change during the last sleep.
bool FakeExchange::wait_clients(size_t n, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (stream_clients() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return stream_clients() == n;
}

// Blocks on the future until the loop thread has finished the sends, so calling it on that thread
// would deadlock. `clients` is read inside the posted function, since it belongs to the loop.
size_t FakeExchange::send_raw(const std::string& text) {
  if (!impl_->server) return 0;
  auto done = std::make_shared<std::promise<size_t>>();
  auto result = done->get_future();
  auto shared = std::make_shared<const std::string>(text);
  Impl* impl = impl_.get();
  asio::post(impl->loop, [impl, shared, done] { asio::co_spawn(impl->loop, send_all(impl->clients, shared, done), asio::detached); });
  return result.get();
}

size_t FakeExchange::send_frame(const std::string& stream, const json& data) {
  return send_raw(json_out::compact(json{{"stream", stream}, {"data", data}}));
}

size_t FakeExchange::send_oversized(size_t bytes) {
  json data = {{"pad", std::string(bytes, 'x')}};
  return send_raw(json_out::compact(json{{"stream", "btcusdt@aggTrade"}, {"data", data}}));
}

void FakeExchange::close_streams() {
  if (!impl_->server) return;
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  Impl* impl = impl_.get();
  asio::post(impl->loop, [impl, done] { asio::co_spawn(impl->loop, close_all(impl->clients, done), asio::detached); });
  result.get();
}

void FakeExchange::set_trades(const std::string& symbol, int64_t first_id, int64_t last_id, int64_t newest_ms,
                              int64_t spacing_ms) {
  std::lock_guard lock(impl_->mu);
  impl_->books[symbol] = Impl::Book{first_id, last_id, newest_ms, spacing_ms};
}

// newest_ms=0 follows the clock at each request, and a negative `available` means there is no
// oldest candle.
void FakeExchange::set_klines(const std::string& symbol, int64_t newest_ms, int64_t available) {
  std::lock_guard lock(impl_->mu);
  impl_->candles[symbol] = Impl::Candles{newest_ms, available};
}

void FakeExchange::script(const std::string& route, Scripted answer) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[route].push_back(std::move(answer));
}

FakeExchange::Scripted FakeExchange::reply(int status, std::string body,
                                           std::vector<std::pair<std::string, std::string>> headers) {
  Scripted s;
  s.status = status;
  s.body = std::move(body);
  s.headers = std::move(headers);
  return s;
}

void FakeExchange::clear_scripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

std::vector<FakeExchange::Call> FakeExchange::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

size_t FakeExchange::count(const std::string& route) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<size_t>(
      std::count_if(impl_->calls.begin(), impl_->calls.end(), [&](const Call& c) { return c.route == route; }));
}

// Leaves the websocket records, `connects` and `targets`, as they are.
void FakeExchange::clear_calls() {
  std::lock_guard lock(impl_->mu);
  impl_->calls.clear();
}

}  // namespace qzv::testing
