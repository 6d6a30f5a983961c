// The phone tunnel's own share of a relayed request, in process (no socket):
//   - BM_relay_1mb: the answer of one req frame through the phone application,
//     its snapshot stub answering 1 MB (decode, gate, pairing check, call,
//     base64, res text); target under 10 ms;
//   - BM_secret_unwrap: unwrapping the stored tunnel secret under K; target
//     under 50 us.
// Run a Release (or RelWithDebInfo) build.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "app/phone/phone_access.hpp"
#include "app/phone/phone_server.hpp"
#include "app/phone/tunnel.hpp"
#include "platform/crypto.hpp"
#include "testing/run_loop.hpp"

namespace {

using qzv::json;
namespace phone = qzv::phone;
namespace tunnel = qzv::tunnel;

// A snapshot record of about 1 MB.
json mb_snapshot() {
  json bars = json::array();
  for (int i = 0; i < 600; ++i)
    bars.push_back({{"t", 1772640000000 + i * 60000LL}, {"o", 21500.25 + i}, {"h", 21510.5 + i}, {"l", 21490.75 + i},
                    {"c", 21505.0 + i}, {"v", 1200 + i}});
  json snap = {{"symbol", "NQZ6"}, {"tf", "1m"}, {"bars", bars}};
  snap["pad"] = std::string(1024 * 1024 - qzv::json_out::compact(snap).size() - 10, 'x');
  return snap;
}

qzv::tasks::Task<json> answer(const json* snap) { co_return *snap; }

void BM_relay_1mb(benchmark::State& state) {
  boost::asio::io_context loop;
  phone::PhoneAccess access{nullptr};
  const json snap = mb_snapshot();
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

}  // namespace
