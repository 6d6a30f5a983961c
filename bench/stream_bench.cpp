// Websocket stream under load: the real server with the simulator, 30 windows on
// loopback (six on each of the five simulated contracts) at 60 frames a second
// for about five seconds. Reports the frame rate each window received and the
// server's CPU time per second of stream. Target: every window gets its full
// frame rate and the server stays under a quarter of one core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

#include "harness.hpp"
#include "http_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int WINDOWS = 30;
constexpr int FRAME_HZ = 60;
constexpr auto MEASURE = 5s;
const char* const CONTRACTS[] = {"NQ SIM", "ES SIM", "GC SIM", "6E SIM", "CL SIM"};

struct Window {
  explicit Window(asio::io_context& ioc) : ws(ioc) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
  int64_t frames = 0;
  bool got_series = false;
  bool closed = false;
};

bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

void read_loop(const std::shared_ptr<Window>& w) {
  w->ws.async_read(w->buf, [w](beast::error_code ec, std::size_t) {
    if (ec) {
      w->closed = true;
      return;
    }
    // Messages begin with their type; a prefix test keeps the reader cheap.
    std::string text = beast::buffers_to_string(w->buf.data());
    w->buf.consume(w->buf.size());
    if (starts_with(text, R"({"type":"frame")")) ++w->frames;
    else if (starts_with(text, R"({"type":"series")")) w->got_series = true;
    read_loop(w);
  });
}

// utime + stime of the process, in seconds.
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // Fields after the command name (which may hold spaces) start after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0.0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool simulator_ready(int port) {
  const auto end = Clock::now() + 20s;
  while (Clock::now() < end) {
    auto r = qzv::e2e::http_get(port, "/api/symbols");
    if (r.status == 200) {
      int ready = 0;
      const qzv::json roster = qzv::json::parse(r.body);
      for (const auto& row : roster["symbols"])
        for (const char* c : CONTRACTS)
          if (row.value("symbol", "") == c && row.value("ticks", 0) > 0) ++ready;
      if (ready == 5) return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void BM_StreamWindows(benchmark::State& state) {
  for (auto _ : state) {
    qzv::e2e::StationTree tree;
    tree.write_config({{"simulator_autostart_delay_s", 0.3}, {"frame_hz", FRAME_HZ}});
    qzv::e2e::ServerProcess server;
    if (!server.serve(tree)) {
      state.SkipWithError("the server did not start");
      return;
    }
    const int port = tree.http_port();
    if (!simulator_ready(port)) {
      state.SkipWithError("the simulated contracts did not fill");
      return;
    }

    asio::io_context ioc;
    std::vector<std::shared_ptr<Window>> windows;
    try {
      tcp::resolver resolver(ioc);
      auto endpoints = resolver.resolve("127.0.0.1", std::to_string(port));
      for (int i = 0; i < WINDOWS; ++i) {
        auto w = std::make_shared<Window>(ioc);
        beast::get_lowest_layer(w->ws).connect(endpoints);
        w->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
        qzv::json sub = {{"op", "sub"}, {"symbol", CONTRACTS[i % 5]}, {"tf", "1m"}};
        w->ws.write(asio::buffer(sub.dump()));
        windows.push_back(w);
        read_loop(w);
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }

    // Every window has its snapshot, then half a second to settle.
    const auto snap_end = Clock::now() + 20s;
    auto all_served = [&] {
      return std::all_of(windows.begin(), windows.end(), [](auto& w) { return w->got_series; });
    };
    while (!all_served() && Clock::now() < snap_end) {
      ioc.restart();
      ioc.run_for(100ms);
    }
    if (!all_served()) {
      state.SkipWithError("not every window got its snapshot");
      return;
    }
    ioc.restart();
    ioc.run_for(500ms);

    std::vector<int64_t> before;
    for (auto& w : windows) before.push_back(w->frames);
    const double cpu0 = cpu_seconds(server.pid());
    const double own0 = cpu_seconds(::getpid());
    const auto t0 = Clock::now();
    ioc.restart();
    ioc.run_for(MEASURE);
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu1 = cpu_seconds(server.pid());
    const double own1 = cpu_seconds(::getpid());
    // The frame loop's own measured rate: tells a slow loop from skipped windows.
    double loop_rate = 0.0;
    if (auto st = qzv::e2e::http_get(port, "/api/status"); st.status == 200)
      loop_rate = qzv::json::parse(st.body)["settings"].value("frameHzActual", 0.0);

    double fps_min = 1e18, fps_sum = 0.0;
    int lost = 0;
    for (size_t i = 0; i < windows.size(); ++i) {
      double fps = static_cast<double>(windows[i]->frames - before[i]) / elapsed;
      fps_min = std::min(fps_min, fps);
      fps_sum += fps;
      if (windows[i]->closed) ++lost;
    }
    state.counters["windows"] = WINDOWS;
    state.counters["frame_hz"] = FRAME_HZ;
    state.counters["fps_min"] = fps_min;
    state.counters["fps_mean"] = fps_sum / windows.size();
    state.counters["server_cpu_per_s"] = (cpu1 - cpu0) / elapsed;
    state.counters["closed_windows"] = lost;
    state.counters["server_frame_hz_actual"] = loop_rate;
    state.counters["client_cpu_per_s"] = (own1 - own0) / elapsed;

    for (auto& w : windows) {
      beast::error_code ec;
      beast::get_lowest_layer(w->ws).socket().close(ec);
    }
    ioc.restart();
    ioc.run_for(2s);
    server.signal(SIGINT);
    server.wait_exit(10s);
  }
}

BENCHMARK(BM_StreamWindows)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
