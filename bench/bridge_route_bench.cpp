// The bridge route end to end: the real server with a fake NinjaTrader add-on
// that answers each order command at once with its receipt and a Filled report.
// Measures HTTP order -> command line on the fake's socket -> receipt and report
// -> HTTP answer over 1,000 orders; reports p50 and p99 in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

void BM_BridgeOrderRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    qzv::e2e::StationTree tree;
    // The rate limit raised so that 1,000 orders pass in a few seconds.
    tree.write_config({{"simulator_enabled", false}, {"history_auto_reload_s", 0}, {"max_orders_per_min", 100000},
                       {"max_position_qty", 1000000}});
    qzv::e2e::ServerProcess server;
    if (!server.serve(tree)) {
      state.SkipWithError("the server did not start");
      return;
    }
    const int port = tree.http_port();
    FakeAddon nt;
    ReceiptPolicy accounts;
    accounts.reports = {json{{"type", "accounts"},
                             {"accounts", json::array({{{"name", "Sim101"}, {"sim", true}, {"connected", true}}})},
                             {"ts", "$now"}}};
    nt.respond("accounts", "", accounts);
    ReceiptPolicy order;
    order.kind = ReceiptPolicy::Kind::ok_id;
    order.id = "1";
    order.reports = {json{{"type", "order"}, {"ref", "$ref"}, {"state", "Filled"}, {"account", "Sim101"}}};
    nt.respond("order", "Sim101", order);
    if (!nt.connect(static_cast<uint16_t>(tree.config()["bridge_port"].get<int>())) ||
        !nt.send(json{{"type", "hello"}, {"version", "1.9"}, {"symbols", json::array()}, {"source", "nt8"}})) {
      state.SkipWithError("the fake add-on did not connect");
      return;
    }
    std::this_thread::sleep_for(2500ms);  // the account list arrives on the tick
    qzv::e2e::http_request(port, "POST", "/api/trade/route", {{"Content-Type", "application/json"}},
                           R"({"route":"nt","account":"Sim101"})");
    std::vector<double> ms;
    ms.reserve(ORDERS);
    int failed = 0;
    const std::string body = R"({"symbol":"NQ 09-26","side":"buy","type":"market","qty":1,"account":"Sim101"})";
    for (int i = 0; i < ORDERS; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = qzv::e2e::http_request(port, "POST", "/api/trade/order", {{"Content-Type", "application/json"}}, body);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (r.status != 200 || qzv::json_out::parse(r.body).value("ok", false) != true) ++failed;
    }
    std::sort(ms.begin(), ms.end());
    state.counters["orders"] = ORDERS;
    state.counters["failed"] = failed;
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  }
}

}  // namespace

BENCHMARK(BM_BridgeOrderRoundTrip)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
