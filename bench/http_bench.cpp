// Requests per second of the HTTP layer: the station's server with one small JSON
// route (behind one pass-through middleware, as every request passes the guard)
// on an ephemeral loopback port, driven over keep-alive connections by a load
// generator of its own. Each benchmark iteration is one batch of requests; a batch
// that does not finish within its time limit fails the run instead of hanging.
//
//   http_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <memory>
#include <spdlog/sinks/null_sink.h>
#include <thread>
#include <vector>

#include "http/http_server.hpp"
#include "platform/log.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace qzv;

constexpr size_t BATCH = 2000;                       // requests per iteration
constexpr auto BATCH_LIMIT = std::chrono::seconds(20);  // a batch that takes longer fails

// The server on its own thread, as the station runs it: one event loop.
class Station {
 public:
  explicit Station(bool access_log) {
    router_.use([](http::Request& req, http::Next next) -> http::Task<http::Response> {
      http::Response res = co_await next(req);
      res.headers.set("X-Content-Type-Options", "nosniff");
      co_return res;
    });
    router_.get("/api/clock", [](http::Request& req) {
      json out = json::object();
      out["epoch_ms"] = 1767225600000;
      out["exchange"] = req.query.str_or("exchange", "CME");
      out["utc"] = "2026-01-01T00:00:00Z";
      return http::Response::json(out);
    });
    http::ServerOptions opt;
    opt.access_log = access_log;
    server_ = std::make_unique<http::Server>(loop_, router_, opt);
    auto result = server_->listen();
    if (!result.ok) throw std::runtime_error(result.message);
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~Station() {
    std::promise<void> stopped;
    asio::post(loop_, [&] { server_->stop([&] { stopped.set_value(); }); });
    stopped.get_future().wait_for(std::chrono::seconds(10));
    work_.reset();
    loop_.stop();
    thread_.join();
  }
  uint16_t port() const { return server_->port(); }

 private:
  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(loop_);
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// Keep-alive connections, each sending one request and reading its answer in turn.
class LoadGenerator {
 public:
  LoadGenerator(uint16_t port, size_t connections) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    for (size_t i = 0; i < connections; ++i) {
      auto c = std::make_unique<Conn>(ioc_);
      c->stream.connect(ep);
      c->stream.socket().set_option(tcp::no_delay(true));
      conns_.push_back(std::move(c));
    }
  }

  // Sends total requests over all connections; false when one failed or the
  // batch ran out of time.
  bool run(size_t total) {
    remaining_ = total;
    failed_ = false;
    active_ = conns_.size();
    for (auto& c : conns_) asio::co_spawn(ioc_, drive(*c), asio::detached);
    ioc_.restart();
    ioc_.run_for(BATCH_LIMIT);
    return active_ == 0 && !failed_;
  }

 private:
  struct Conn {
    explicit Conn(asio::io_context& ioc) : stream(ioc) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
  };

  asio::awaitable<void> drive(Conn& c) {
    static const std::string request = "GET /api/clock?exchange=CME HTTP/1.1\r\nHost: 127.0.0.1:7020\r\n\r\n";
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    while (remaining_ > 0 && !failed_) {
      --remaining_;
      auto [wec, wn] = co_await asio::async_write(c.stream, asio::buffer(request), use_tuple);
      if (wec) break;
      bhttp::response_parser<bhttp::string_body> parser;
      auto [rec, rn] = co_await bhttp::async_read(c.stream, c.buffer, parser, use_tuple);
      if (rec || parser.get().result_int() != 200 || parser.get().body().empty()) {
        failed_ = true;
        break;
      }
    }
    if (remaining_ > 0 && !failed_) failed_ = true;
    --active_;
  }

  asio::io_context ioc_;
  std::vector<std::unique_ptr<Conn>> conns_;
  size_t remaining_ = 0;
  size_t active_ = 0;
  bool failed_ = false;
};

void run_batches(benchmark::State& state, bool access_log) {
  Station station(access_log);
  LoadGenerator load(station.port(), static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (!load.run(BATCH)) {
      state.SkipWithError("a batch of requests failed or timed out");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BATCH));
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * BATCH), benchmark::Counter::kIsRate);
}

// Connections: 1 (the latency-bound case of one window), 4 and 16 (many windows).
void BM_KeepAliveJson(benchmark::State& state) { run_batches(state, /*access_log=*/false); }
BENCHMARK(BM_KeepAliveJson)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same with the access log formatting every request (into a null sink, so
// the terminal does not set the pace).
void BM_KeepAliveJsonAccessLog(benchmark::State& state) {
  auto logger = qzv::log::get("qzv.http");
  auto saved = logger->sinks();
  logger->sinks().clear();
  logger->sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
  run_batches(state, /*access_log=*/true);
  logger->sinks() = saved;
}
BENCHMARK(BM_KeepAliveJsonAccessLog)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
