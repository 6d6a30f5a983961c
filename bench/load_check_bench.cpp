// The load check: frames before routes. The real server with the simulator, one
// websocket window subscribed to NQ at 60 frames a second, while 50 clients post
// paper orders, limit orders and their cancels, and journal notes as fast as they
// are answered, for 60 s (QZV_LOAD_S sets another length). Reports the window's
// frames per second (mean and the slowest one-second window), the p50 and p99 of
// the clients' answers per kind in the measured time (after a second for the
// clients to get going), their rate, and the requests that failed. QZV_LOAD_NOTES=0
// leaves the journal notes out (their fsyncs then no longer pace the clients, so
// the orders alone show what the event loop can carry).
// Goal: mean >= 58, minimum >= 45 frames per second; p99 of an order <= 10 ms.
//
// How the clients load the server (the label names the mode):
// - By default each client keeps one connection alive for all its requests, as
//   the desk's pages in a browser do, and sends its next request the instant the
//   last answer arrives (closed loop). That measures throughput as much as
//   latency: with 50 clients always waiting, an answer waits for about 50
//   requests' worth of loop time, whatever one request costs.
// - QZV_LOAD_KEEPALIVE=0: each client opens a connection per request instead
//   (the accept and close then run on the loop for every request).
// - QZV_LOAD_RATE=R: paced (open loop): each client sends R requests a second at
//   fixed times. An answer's time counts from when its request was due, so an
//   answer that comes late also charges the wait of the requests behind it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <csignal>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "http_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int CLIENTS = 50;
constexpr int FRAME_HZ = 60;
const char* const CONTRACT = "NQ SIM";

struct Window {
  explicit Window(asio::io_context& ioc) : ws(ioc) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
  std::vector<Clock::time_point> frames;
  bool got_series = false;
};

void read_loop(const std::shared_ptr<Window>& w) {
  w->ws.async_read(w->buf, [w](beast::error_code ec, std::size_t) {
    if (ec) return;
    std::string text = beast::buffers_to_string(w->buf.data());
    w->buf.consume(w->buf.size());
    if (text.rfind(R"({"type":"frame")", 0) == 0) w->frames.push_back(Clock::now());
    else if (text.rfind(R"({"type":"series")", 0) == 0) w->got_series = true;
    read_loop(w);
  });
}

// Empty when the contract has prints; else the last roster seen.
std::string contract_ready(int port) {
  const auto end = Clock::now() + 30s;
  std::string last;
  while (Clock::now() < end) {
    if (auto r = qzv::e2e::http_get(port, "/api/symbols"); r.status == 200) {
      last = r.body;
      const qzv::json roster = qzv::json::parse(r.body);  // named: the loop reads into it
      for (const auto& row : roster["symbols"])
        if (row.value("symbol", "") == CONTRACT && row.value("ticks", 0) > 0) return {};
    }
    std::this_thread::sleep_for(100ms);
  }
  return last.empty() ? std::string("no roster") : last.substr(0, 300);
}

// The answers of the measured time: a request due before it (the clients' start,
// the first orders on the contract, the journal entry they open) is left out.
struct Answers {
  std::mutex mu;
  std::map<std::string, std::vector<double>> ms;  // by kind
  std::atomic<int> failed{0};
  std::atomic<Clock::rep> from{std::numeric_limits<Clock::rep>::max()};  // when the measured time began
  void add(const std::string& kind, Clock::time_point due, double v) {
    if (due.time_since_epoch().count() < from.load()) return;
    std::lock_guard lock(mu);
    ms[kind].push_back(v);
  }
};

// The placed order's id from an order answer. The answer lists every working
// order of the account, dozens of them under this load: the clients share one
// core, and parsing each answer whole would make them, not the server, the limit.
// The id is read where the answer starts; any other form is parsed whole.
std::string order_id_of(const std::string& body) {
  static const std::string HEAD = R"({"ok":true,"order":{"id":")";
  if (body.compare(0, HEAD.size(), HEAD) == 0) {
    const size_t end = body.find('"', HEAD.size());
    if (end != std::string::npos) return body.substr(HEAD.size(), end - HEAD.size());
  }
  const qzv::json placed = qzv::json_out::parse(body);
  if (placed.is_object() && placed.contains("order") && placed["order"].is_object())
    return placed["order"].value("id", "");
  return {};
}

struct Mode {
  bool notes = true;
  bool keep_alive = false;
  double rate = 0.0;  // requests a second per client; 0: closed loop
  std::string label() const {
    std::string out = keep_alive ? "kept-alive" : "connection per request";
    out += rate > 0 ? ", paced " + std::to_string(static_cast<int>(rate)) + "/s per client" : ", closed loop";
    if (!notes) out += ", no notes";
    return out;
  }
};

// One busy client: an order, a limit order and its cancel, a journal note, again.
void client(int port, int n, const Mode& mode, const std::atomic<bool>& stop, Answers& out) {
  qzv::e2e::KeptAliveClient conn(port);
  const auto period = mode.rate > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / mode.rate))
                                    : Clock::duration::zero();
  // Paced clients start spread over one period, so they do not all send at once.
  auto due = Clock::now() + period * n / CLIENTS;
  auto call = [&](const std::string& kind, const std::string& target, const qzv::json& body) {
    if (mode.rate > 0) {
      std::this_thread::sleep_until(due);
    } else {
      due = Clock::now();
    }
    const std::string text = body.dump();
    auto r = mode.keep_alive ? conn.request("POST", target, qzv::e2e::JSON_TYPE, text)
                             : qzv::e2e::http_request(port, "POST", target, qzv::e2e::JSON_TYPE, text);
    out.add(kind, due, std::chrono::duration<double, std::milli>(Clock::now() - due).count());
    due += period;
    if (r.status != 200) ++out.failed;
    return r;
  };
  const auto opened =
      call("journal", "/api/journal/open",
           {{"account", "SIM 1"}, {"symbol", CONTRACT}, {"side", "long"}, {"qty", 1}, {"tf", "1m"}, {"entryTs", 1}});
  const qzv::json entry_row = opened.status == 200 ? qzv::json_out::parse(opened.body) : qzv::json(nullptr);
  const std::string entry = entry_row.is_object() ? entry_row.value("id", "") : "";
  const std::string side = n % 2 ? "sell" : "buy";
  for (int i = 0; !stop; ++i) {
    call("order", "/api/trade/order", {{"symbol", CONTRACT}, {"side", side}, {"type", "market"}, {"qty", 1}});
    const auto placed = call("order", "/api/trade/order",
                             {{"symbol", CONTRACT}, {"side", "buy"}, {"type", "limit"}, {"qty", 1}, {"price", 1000.0}});
    const std::string id = placed.status == 200 ? order_id_of(placed.body) : std::string();
    call("cancel", "/api/trade/cancel", {{"symbol", CONTRACT}, {"id", id}});
    if (mode.notes && !entry.empty())
      call("journal", "/api/journal/note", {{"id", entry}, {"notes", "note " + std::to_string(i)}});
  }
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

void BM_FramesUnderLoad(benchmark::State& state) {
  const char* len = std::getenv("QZV_LOAD_S");
  const auto measure = std::chrono::seconds(len ? std::max(5, std::atoi(len)) : 60);
  Mode mode;
  const char* notes_env = std::getenv("QZV_LOAD_NOTES");
  mode.notes = !notes_env || std::string(notes_env) != "0";
  const char* keep_env = std::getenv("QZV_LOAD_KEEPALIVE");
  mode.keep_alive = !keep_env || std::string(keep_env) != "0";
  const char* rate_env = std::getenv("QZV_LOAD_RATE");
  mode.rate = rate_env ? std::max(0.0, std::atof(rate_env)) : 0.0;
  for (auto _ : state) {
    qzv::e2e::StationTree tree;
    tree.write_config({{"simulator_autostart_delay_s", 0.3},
                       {"frame_hz", FRAME_HZ},
                       {"max_orders_per_min", 100000},
                       {"max_position_qty", 1000000}});
    qzv::e2e::ServerProcess server;
    if (!server.serve(tree)) {
      state.SkipWithError("the server did not start");
      return;
    }
    const int port = tree.http_port();
    if (const std::string why = contract_ready(port); !why.empty()) {
      state.SkipWithError(("the simulated contract did not fill: " + why).c_str());
      return;
    }
    asio::io_context ioc;
    auto w = std::make_shared<Window>(ioc);
    try {
      tcp::resolver resolver(ioc);
      beast::get_lowest_layer(w->ws).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
      w->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
      w->ws.write(asio::buffer(qzv::json{{"op", "sub"}, {"symbol", CONTRACT}, {"tf", "1m"}}.dump()));
      read_loop(w);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    const auto snap_end = Clock::now() + 20s;
    while (!w->got_series && Clock::now() < snap_end) {
      ioc.restart();
      ioc.run_for(100ms);
    }
    std::atomic<bool> stop{false};
    Answers answers;
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; ++i) clients.emplace_back([&, i] { client(port, i, mode, stop, answers); });
    ioc.restart();
    ioc.run_for(1s);  // the clients get going
    const size_t first = w->frames.size();
    const auto t0 = Clock::now();
    answers.from = t0.time_since_epoch().count();
    ioc.restart();
    ioc.run_for(measure);
    const auto t1 = Clock::now();
    stop = true;
    for (auto& c : clients) c.join();

    // Frames per one-second window of the measured time.
    std::vector<int> per_second(static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(t1 - t0).count()), 0);
    for (size_t i = first; i < w->frames.size(); ++i) {
      const auto s = static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(w->frames[i] - t0).count());
      if (s < per_second.size()) ++per_second[s];
    }
    double sum = 0;
    int low = per_second.empty() ? 0 : *std::min_element(per_second.begin(), per_second.end());
    for (int f : per_second) sum += f;
    state.counters["fps_mean"] = per_second.empty() ? 0.0 : sum / static_cast<double>(per_second.size());
    state.counters["fps_min"] = low;
    for (const auto& [kind, v] : answers.ms) {
      state.counters[kind + "_n"] = static_cast<double>(v.size());
      state.counters[kind + "_p50_ms"] = pct(v, 0.50);
      state.counters[kind + "_p99_ms"] = pct(v, 0.99);
    }
    size_t total = 0;
    for (const auto& kv : answers.ms) total += kv.second.size();
    state.counters["req_per_s"] = static_cast<double>(total) / std::chrono::duration<double>(t1 - t0).count();
    state.counters["failed"] = answers.failed.load();
    state.SetLabel(mode.label() + "; data folder " + tree.data_dir().string());
    beast::error_code ec;
    beast::get_lowest_layer(w->ws).socket().close(ec);
    server.signal(SIGINT);
    server.wait_exit(10s);
  }
}

BENCHMARK(BM_FramesUnderLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
