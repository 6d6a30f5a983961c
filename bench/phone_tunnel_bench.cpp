// The phone tunnel's own share of a relayed request, in process (no socket):
//   - BM_relay_1mb: the answer of one req frame through the phone application,
//     its snapshot stub answering 1 MB (decode, gate, pairing check, call,
//     base64, res text); target under 10 ms;
//   - BM_secret_unwrap: unwrapping the stored tunnel secret under K; target
//     under 50 us;
//   - BM_relay_snap_through_hub/80: GET /api/snap of a busy market (an 80 KB
//     record, the size of the phone's snapshot of a busy NQ with 600 bars,
//     footprint ladders and its profile; /16 a quiet one) relayed through the
//     fake hub on loopback, which acknowledges as the system does by default
//     (delayed): from the hub's req frame to its res frame over the station's
//     websocket client, parsed by the hub, 200 requests; targets p50 under 3 ms
//     and p99 under 6 ms (a client socket without no-delay waits about 40 ms for
//     the hub's acknowledgement on every answer over 4 KB). in_hub_p50_ms: until
//     the res frame was whole at the hub; the rest of p50 is the hub's own parse
//     of it (about 0.9 ms for the 107 KB frame of the 80 KB record).
// Run a Release (or RelWithDebInfo) build.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/phone/phone_access.hpp"
#include "app/phone/phone_server.hpp"
#include "app/phone/tunnel.hpp"
#include "bench_phone.hpp"
#include "core/auth.hpp"
#include "core/config.hpp"
#include "platform/crypto.hpp"
#include "testing/fake_hub.hpp"
#include "testing/fake_hub_tunnel.hpp"
#include "testing/run_loop.hpp"
#include "testing/temp_dir.hpp"

namespace {

using qzv::json;
namespace phone = qzv::phone;
namespace tunnel = qzv::tunnel;

void BM_relay_1mb(benchmark::State& state) {
  boost::asio::io_context loop;
  qzv::bench::PairedPhone phone(loop, 1024 * 1024);
  const std::string& token = phone.token;
  tunnel::Callbacks tcb;
  tcb.app = [app = phone.app]() -> tunnel::App { return app; };
  tunnel::Tunnel t(loop.get_executor(), tcb);
  const json frame = {{"t", "req"},
                      {"id", 7},
                      {"method", "GET"},
                      {"path", "/api/snap"},
                      {"query", "symbol=NQZ6&limit=600"},
                      {"headers", {{"host", "hub.example"}, {"cookie", "qzv_phone=" + token}}},
                      {"body", ""},
                      {"ip", "10.0.0.9"}};
  size_t bytes = 0;
  for (auto _ : state) {
    std::string res = qzv::testing::run_task(loop, t.answer(frame));
    if (res.find("\"status\":200") == std::string::npos) state.SkipWithError("the snapshot was refused");
    bytes = res.size();
    benchmark::DoNotOptimize(res.data());
  }
  state.counters["res_kb"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_relay_1mb)->Unit(benchmark::kMillisecond);

void BM_secret_unwrap(benchmark::State& state) {
  const std::string k = qzv::crypto::random_bytes(32);
  const std::string secret = qzv::crypto::random_bytes(43);
  const json stored = tunnel::wrap_secret(secret, k);
  for (auto _ : state) {
    auto plain = tunnel::unwrap_secret(stored, k);
    if (!plain) state.SkipWithError("the secret did not unwrap");
    benchmark::DoNotOptimize(plain->data());
  }
}
BENCHMARK(BM_secret_unwrap)->Unit(benchmark::kMicrosecond);

qzv::tasks::Task<json> hello_of(boost::asio::thread_pool& workers, qzv::auth::AuthManager* m, std::string secret) {
  auto job = [m, secret] { return m->tunnel_proof("anna", secret); };
  json hello = co_await qzv::tasks::on_worker(workers, std::move(job));
  hello["ver"] = "bench";
  co_return hello;
}

void BM_relay_snap_through_hub(benchmark::State& state) {
  qzv::testing::FakeHub hub;
  hub.add_account("anna", "pw-anna");
  hub.start();
  qzv::testing::TempDir dir("qzv-tunnel-bench");
  qzv::config::Settings settings;
  settings.set("qzv_hub_url", hub.base_url());
  qzv::auth::AuthManager manager(settings, dir.path());
  const std::string secret = hub.tunnel_secret();
  boost::asio::thread_pool workers(1);

  boost::asio::io_context loop;
  auto work = boost::asio::make_work_guard(loop);
  qzv::bench::PairedPhone phone(loop, static_cast<size_t>(state.range(0)) * 1024);
  const std::string& token = phone.token;
  tunnel::Callbacks tcb;
  const std::string hub_url = hub.base_url();
  tcb.hub_address = [hub_url] { return hub_url; };
  // A proof over a fresh challenge for every connection, off the loop.
  qzv::auth::AuthManager* m = &manager;
  tcb.login = [&workers, m, secret] { return hello_of(workers, m, secret); };
  tcb.app = [app = phone.app]() -> tunnel::App { return app; };
  tunnel::Tunnel t(loop.get_executor(), tcb);
  std::thread runner([&loop] { loop.run(); });
  boost::asio::post(loop, [&t] { t.start(); });

  auto frame = [&token](int64_t id) {
    return json{{"t", "req"},
                {"id", id},
                {"method", "GET"},
                {"path", "/api/snap"},
                {"query", "symbol=NQZ6&limit=600"},
                {"headers", {{"host", "hub.example"}, {"cookie", "qzv_phone=" + token}}},
                {"ip", "10.0.0.9"}};
  };
  // The tunnel is up once a request comes back (a req before the hub's ready
  // would be the station's refused first frame: retried after its reconnect).
  bool up = false;
  for (int tries = 0; tries < 10 && !up; ++tries) {
    for (int i = 0; i < 100 && hub.tunnel().hellos().size() <= static_cast<size_t>(tries); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the hub's ready goes out first
    if (hub.tunnel().send(frame(-1 - tries))) up = hub.tunnel().wait_res(-1 - tries, std::chrono::seconds(5)).has_value();
  }
  std::vector<double> ms;
  std::vector<double> in_hub_ms;  // until the res frame was whole at the hub, before its parse
  int64_t id = 0;
  if (!up) state.SkipWithError("the tunnel did not come up");
  for (auto _ : state) {
    if (!up) break;
    ++id;
    const auto t0 = std::chrono::steady_clock::now();
    const bool sent = hub.tunnel().send(frame(id));
    const auto res = sent ? hub.tunnel().wait_res(id, std::chrono::seconds(10)) : std::nullopt;
    const auto t1 = std::chrono::steady_clock::now();
    if (!res || (*res)["status"] != 200) {
      state.SkipWithError("a relayed snapshot did not come back");
      break;
    }
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1000.0);
    if (auto came = hub.tunnel().arrived(id)) in_hub_ms.push_back(std::chrono::duration<double, std::milli>(*came - t0).count());
  }
  auto at = [](std::vector<double>& v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
  };
  if (!ms.empty()) {
    state.counters["p50_ms"] = at(ms, 0.50);
    state.counters["p99_ms"] = at(ms, 0.99);
    state.counters["max_ms"] = ms.back();
  }
  if (!in_hub_ms.empty()) state.counters["in_hub_p50_ms"] = at(in_hub_ms, 0.50);
  auto stopped = boost::asio::co_spawn(loop, t.stop(), boost::asio::use_future);
  stopped.wait();
  work.reset();
  loop.stop();
  runner.join();
  workers.join();
}
BENCHMARK(BM_relay_snap_through_hub)->Arg(80)->Arg(16)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
