// The phone application in process (no socket), as the tunnel hands requests in:
//   - BM_paired_snap: a paired GET /api/snap through the gate, the pairing check,
//     the query clamps and the encoding of a 250 KB snapshot; target under 2 ms;
//   - BM_foreign_host: a request the gate refuses 421; target under 50 us.
// Run a Release (or RelWithDebInfo) build.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "app/phone/phone_access.hpp"
#include "app/phone/phone_server.hpp"
#include "bench_phone.hpp"

namespace {

using qzv::json;
namespace phone = qzv::phone;
namespace http = qzv::http;

// A snapshot record of about 250 KB: 600 bars and a 220-level profile.
struct PhoneApp {
  boost::asio::io_context loop;
  qzv::bench::PairedPhone phone{loop, 250 * 1024};
  std::shared_ptr<http::Router>& app = phone.app;
  std::string& token = phone.token;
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
