// The phone tunnel's own share of a relayed request, in process (no socket):
//   - BM_relay_1mb: the answer of one req frame through the phone application,
//     its snapshot stub answering 1 MB (decode, gate, pairing check, call,
//     base64, res text); target under 10 ms;
//   - BM_secret_unwrap: unwrapping the stored tunnel secret under K; target
//     under 50 us;
//   - BM_relay_snap_through_hub/80: GET /api/snap of a busy market (an 80 KB
//     record, the size of the phone's snapshot of a busy NQ with 600 bars,
//     footprint ladders and its profile; /16 a quiet one) relayed through the
//     fake hub on loopback,
//     which acknowledges as the system does by default (delayed): from the
//     hub's req frame to its res frame over the station's websocket client,
//     200 requests; targets p50 under 3 ms and p99 under 6 ms (a client socket
//     without no-delay waits about 40 ms for the hub's acknowledgement on every
//     answer over 4 KB).
// Run a Release (or RelWithDebInfo) build.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "app/phone/phone_access.hpp"
#include "app/phone/phone_server.hpp"
#include "app/phone/tunnel.hpp"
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

// A snapshot record of about `bytes` bytes: up to 600 bars and a 220-level
// profile (fewer for a small record), padded to the size.
json snapshot_of(size_t bytes) {
  const int bars_n = static_cast<int>(std::min<size_t>(600, bytes / 200));
  const int rows_n = static_cast<int>(std::min<size_t>(220, bytes / 1000));
  json bars = json::array();
  for (int i = 0; i < bars_n; ++i)
    bars.push_back({{"t", 1772640000000 + i * 60000LL}, {"o", 21500.25 + i}, {"h", 21510.5 + i}, {"l", 21490.75 + i},
                    {"c", 21505.0 + i}, {"v", 1200 + i}});
  json snap = {{"symbol", "NQZ6"}, {"tf", "1m"}, {"bars", bars}};
  json profile = json::array();
  for (int i = 0; i < rows_n; ++i) profile.push_back({{"p", 21400.0 + i * 0.25}, {"b", 40 + i}, {"a", 50 + i}});
  snap["profile"] = profile;
  const size_t used = qzv::json_out::compact(snap).size() + 10;
  snap["pad"] = std::string(bytes > used ? bytes - used : 0, 'x');
  return snap;
}

qzv::tasks::Task<json> answer(const json* snap) { co_return *snap; }

void BM_relay_1mb(benchmark::State& state) {
  boost::asio::io_context loop;
  phone::PhoneAccess access{nullptr};
  const json snap = snapshot_of(1024 * 1024);
  phone::PhoneCallbacks cb;
  const json* s = &snap;
  cb.snapshot = [s](std::string, std::string, int64_t, std::string, int64_t) { return answer(s); };
  phone::PhoneServer server(loop, access, "web/phone", cb, "bench");
  std::shared_ptr<qzv::http::Router> app = server.build_app();
  const std::string token = *access.pair(access.fresh_code(), "192.168.1.50");
  tunnel::Callbacks tcb;
  tcb.app = [app]() -> tunnel::App { return app; };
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

qzv::tasks::Task<json> hello_of(json hello) { co_return hello; }

void BM_relay_snap_through_hub(benchmark::State& state) {
  qzv::testing::FakeHub hub;
  hub.add_account("anna", "pw-anna");
  hub.start();
  qzv::testing::TempDir dir("qzv-tunnel-bench");
  qzv::config::Settings settings;
  settings.set("qzv_hub_url", hub.base_url());
  qzv::auth::AuthManager manager(settings, dir.path());
  const json hello = manager.tunnel_proof("anna", hub.tunnel_secret());
  if (!hello.contains("user")) {
    state.SkipWithError("the fake hub gave no proof");
    return;
  }

  boost::asio::io_context loop;
  auto work = boost::asio::make_work_guard(loop);
  phone::PhoneAccess access{nullptr};
  const json snap = snapshot_of(static_cast<size_t>(state.range(0)) * 1024);
  phone::PhoneCallbacks cb;
  const json* s = &snap;
  cb.snapshot = [s](std::string, std::string, int64_t, std::string, int64_t) { return answer(s); };
  phone::PhoneServer server(loop, access, "web/phone", cb, "bench");
  std::shared_ptr<qzv::http::Router> app = server.build_app();
  const std::string token = *access.pair(access.fresh_code(), "192.168.1.50");
  tunnel::Callbacks tcb;
  const std::string hub_url = hub.base_url();
  tcb.hub_address = [hub_url] { return hub_url; };
  tcb.login = [hello] { return hello_of(hello); };
  tcb.app = [app]() -> tunnel::App { return app; };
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
  for (int tries = 0; tries < 20 && !up; ++tries) {
    if (hub.tunnel().wait_connected(1, std::chrono::seconds(5)) && hub.tunnel().send(frame(-1 - tries)))
      up = hub.tunnel().wait_res(-1 - tries, std::chrono::seconds(2)).has_value();
  }
  std::vector<double> ms;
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
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    auto at = [&ms](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * (ms.size() - 1) + 0.5))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = ms.back();
  }
  auto stopped = boost::asio::co_spawn(loop, t.stop(), boost::asio::use_future);
  stopped.wait();
  work.reset();
  loop.stop();
  runner.join();
}
BENCHMARK(BM_relay_snap_through_hub)->Arg(80)->Arg(16)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
