// The phone application in process (no socket), as the tunnel hands requests in:
//   - BM_paired_snap: a paired GET /api/snap through the gate, the pairing check,
//     the query clamps and the encoding of a 250 KB snapshot; target under 2 ms;
//   - BM_foreign_host: a request the gate refuses 421; target under 50 us.
// Run a Release (or RelWithDebInfo) build.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "app/phone/phone_access.hpp"
#include "app/phone/phone_server.hpp"
#include "bench_phone_snapshot.hpp"

namespace {

using qzv::json;
namespace phone = qzv::phone;
namespace http = qzv::http;

// A snapshot record of about 250 KB: 600 bars and a 220-level profile.
json big_snapshot() { return qzv::bench::phone_snapshot_of(250 * 1024); }

struct PhoneApp {
  boost::asio::io_context loop;
  phone::PhoneAccess access{nullptr};
  json snap = big_snapshot();
  std::unique_ptr<phone::PhoneServer> server;
  std::shared_ptr<http::Router> app;
  std::string token;

  static qzv::tasks::Task<json> answer(const json* snap) { co_return *snap; }

  PhoneApp() {
    phone::PhoneCallbacks cb;
    const json* s = &snap;
    cb.snapshot = [s](std::string, std::string, int64_t, std::string, int64_t) { return answer(s); };
    server = std::make_unique<phone::PhoneServer>(loop, access, "web/phone", cb, "bench");
    app = server->build_app();
    token = *access.pair(access.fresh_code(), "192.168.1.50");
  }
};

void BM_paired_snap(benchmark::State& state) {
  PhoneApp p;
  size_t bytes = 0;
  for (auto _ : state) {
    auto req = http::make_request("GET", "/api/snap?symbol=NQZ6&limit=600&fp=60", "",
                                  {{"Host", "192.168.1.20:7030"}, {"Cookie", "qzv_phone=" + p.token}});
    http::Response r = p.app->call(req);
    if (r.status != 200) state.SkipWithError("the snapshot was refused");
    bytes = r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.counters["answer_kb"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_paired_snap)->Unit(benchmark::kMicrosecond);

void BM_foreign_host(benchmark::State& state) {
  PhoneApp p;
  for (auto _ : state) {
    auto req = http::make_request("GET", "/api/snap?limit=600", "", {{"Host", "evil.example"}});
    http::Response r = p.app->call(req);
    if (r.status != 421) state.SkipWithError("the foreign host was served");
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_foreign_host)->Unit(benchmark::kMicrosecond);

}  // namespace
