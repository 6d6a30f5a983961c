// The order routes end to end, 1,000 orders one after another.
// - The bridge route: the real server with a fake NinjaTrader add-on that answers
//   each order command at once with its receipt and a Filled report. Measures HTTP
//   order -> command line on the fake's socket -> receipt and report -> HTTP
//   answer; p50 and p99 in milliseconds. Target: p99 <= 2 ms, p50 <= 0.5 ms.
// - The paper route: market orders filled by the paper engine against the
//   add-on's quote. Target: p99 <= 1 ms.
// Every order writes store rows (the routing audit, the fill); they must not cost
// the answer a sync. The data folder is made under TMPDIR (default /tmp): point it
// at a real disk, not tmpfs, to measure what a trader's disk does; the folder is
// the benchmark's label.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "http_client.hpp"
#include "platform/json_out.hpp"
#include "testing/fake_addons.hpp"

namespace {

using namespace std::chrono_literals;
using qzv::json;
using qzv::testing::FakeAddon;
using qzv::testing::ReceiptPolicy;
constexpr int ORDERS = 1000;

struct Station {
  qzv::e2e::StationTree tree;
  qzv::e2e::ServerProcess server;
  FakeAddon nt;
  int port = 0;
};

// The server with a connected add-on that knows Sim101, quotes NQ and answers
// each order at once; empty with the reason in `error`.
std::unique_ptr<Station> start(std::string& error) {
  auto st = std::make_unique<Station>();
  // The rate limit raised so that 1,000 orders pass in a few seconds.
  st->tree.write_config({{"simulator_enabled", false}, {"history_auto_reload_s", 0},
                         {"max_orders_per_min", 100000}, {"max_position_qty", 1000000}});
  if (!st->server.serve(st->tree)) {
    error = "the server did not start";
    return nullptr;
  }
  st->port = st->tree.http_port();
  ReceiptPolicy accounts;
  accounts.reports = {json{{"type", "accounts"},
                           {"accounts", json::array({{{"name", "Sim101"}, {"sim", true}, {"connected", true}}})},
                           {"ts", "$now"}}};
  st->nt.respond("accounts", "", accounts);
  ReceiptPolicy order;
  order.kind = ReceiptPolicy::Kind::ok_id;
  order.id = "1";
  order.reports = {json{{"type", "order"}, {"ref", "$ref"}, {"state", "Filled"}, {"account", "Sim101"}}};
  st->nt.respond("order", "Sim101", order);
  if (!st->nt.connect(static_cast<uint16_t>(st->tree.config()["bridge_port"].get<int>())) ||
      !st->nt.send(json{{"type", "hello"}, {"version", "1.9"}, {"symbols", json::array({"NQ 09-26"})},
                        {"source", "nt8"}}) ||
      !st->nt.instrument("NQ 09-26", 0.25, 20.0) || !st->nt.histdone("NQ 09-26")) {
    error = "the fake add-on did not connect";
    return nullptr;
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  st->nt.quote("NQ 09-26", 21850.0, 21850.25, 5, 5, now);
  st->nt.trade("NQ 09-26", now, 21850.25, 1);
  std::this_thread::sleep_for(2500ms);  // the account list arrives on the tick
  return st;
}

// 1,000 orders one after another; p50 and p99 of the answers.
void orders(benchmark::State& state, Station& st, const std::string& body) {
  std::vector<double> ms;
  ms.reserve(ORDERS);
  int failed = 0;
  for (int i = 0; i < ORDERS; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = qzv::e2e::http_request(st.port, "POST", "/api/trade/order", {{"Content-Type", "application/json"}}, body);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (r.status != 200 || qzv::json_out::parse(r.body).value("ok", false) != true) ++failed;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["orders"] = ORDERS;
  state.counters["failed"] = failed;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  state.SetLabel("data folder " + st.tree.data_dir().string());
}

// route: the route selected before the orders, none for paper.
void round_trips(benchmark::State& state, const char* route, const std::string& body) {
  for (auto _ : state) {
    std::string error;
    auto st = start(error);
    if (!st) {
      state.SkipWithError(error.c_str());
      return;
    }
    if (route)
      qzv::e2e::http_request(st->port, "POST", "/api/trade/route", {{"Content-Type", "application/json"}},
                             std::string(R"({"route":")") + route + R"(","account":"Sim101"})");
    orders(state, *st, body);
  }
}

void BM_BridgeOrderRoundTrip(benchmark::State& state) {
  round_trips(state, "nt", R"({"symbol":"NQ 09-26","side":"buy","type":"market","qty":1,"account":"Sim101"})");
}

void BM_PaperOrderRoundTrip(benchmark::State& state) {
  round_trips(state, nullptr, R"({"symbol":"NQ 09-26","side":"buy","type":"market","qty":1})");
}

}  // namespace

BENCHMARK(BM_BridgeOrderRoundTrip)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PaperOrderRoundTrip)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
