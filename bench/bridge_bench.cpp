// Bridge feed throughput. End to end: trade lines from an add-on stand-in over
// loopback TCP into the NinjaTrader feed and the market state, and out as frames
// to one window at 60 frames a second, with the whole server side (listener,
// feed, market state, frame building) on one event-loop thread. Then the cost of
// one line split into its parse and its apply. Target: at least 300,000 lines a
// second end to end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <thread>

#include "app/stream.hpp"
#include "bench_tape.hpp"
#include "bridge/bridge_feed.hpp"
#include "market/hub.hpp"
#include "platform/json_out.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string CONTRACT = "NQ 12-26";
constexpr size_t LINES_PER_ROUND = 400'000;

std::string trade_line(const qzv::bench::Tape& tape, size_t i, int64_t shift) {
  static const char* SIDES[] = {"S", "?", "B"};
  qzv::json m = {{"type", "trade"},     {"symbol", CONTRACT},         {"ts", tape.t[i] + shift},
                 {"p", tape.p[i]},      {"q", tape.q[i]},             {"side", SIDES[tape.s[i] + 1]},
                 {"bid", tape.p[i] - 0.25}, {"ask", tape.p[i]}};
  return m.dump() + "\n";
}

// The server side: hub, feed and one window's frames on one loop thread.
struct Station {
  asio::io_context io;
  asio::thread_pool pool{2};
  qzv::config::Settings settings;
  std::unique_ptr<qzv::hub::Hub> hub;
  std::unique_ptr<qzv::bridge::NT8Feed> feed;
  std::unique_ptr<qzv::stream::Stream> stream;
  std::shared_ptr<qzv::stream::Client> window;
  asio::steady_timer frame_timer{io};
  std::atomic<size_t> applied{0};
  std::atomic<int64_t> frames{0};
  std::atomic<int64_t> frame_bytes{0};
  std::thread loop;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};

  Station() {
    settings.set("bridge_port", 0);
    qzv::hub::StateEnv env;
    env.exec.work = [this](qzv::market::Task t) { asio::post(pool, std::move(t)); };
    env.exec.loop = [this](qzv::market::Task t) { asio::post(io, std::move(t)); };
    hub = std::make_unique<qzv::hub::Hub>(settings, env);
    qzv::bridge::FeedEnv fe;
    fe.loop = io.get_executor();
    fe.pool = &pool;
    feed = std::make_unique<qzv::bridge::NT8Feed>(*hub, settings, fe);
    qzv::stream::StreamDeps sd;
    sd.hub = hub.get();
    sd.settings = &settings;
    sd.pool = &pool;
    sd.loop = io.get_executor();
    stream = std::make_unique<qzv::stream::Stream>(std::move(sd));
    window = std::make_shared<qzv::stream::Client>(nullptr);
    hub->set_series_in_use([this](const std::string& s) { return stream->subscribed_timeframes(s); });
    feed->start();
    schedule_frame();
    loop = std::thread([this] { io.run(); });
  }
  ~Station() {
    asio::post(io, [this] {
      frame_timer.cancel();
      feed->stop();
    });
    guard.reset();
    std::this_thread::sleep_for(50ms);
    io.stop();
    loop.join();
    pool.join();
  }
  // One frame of the window at 60 Hz, built and serialised as the stream does.
  void schedule_frame() {
    frame_timer.expires_after(std::chrono::microseconds(16'667));
    frame_timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      auto st = hub->find(CONTRACT);
      if (st) {
        if (!window->symbol) stream->select(*window, CONTRACT, "1m");
        // The window's snapshot would have built its series; here a worker does.
        if (!st->get_series("1m")) st->request_series("1m");
        if (auto f = stream->build_frame(*window, qzv::hub::now_ms(), false)) {
          frame_bytes += static_cast<int64_t>(qzv::json_out::compact(*f).size());
          frames += 1;
        }
        applied = st->tick_count();
      }
      schedule_frame();
    });
  }
};

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

bool write_all(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void BM_TradeLinesEndToEnd(benchmark::State& state) {
  Station station;
  const auto tape = qzv::bench::make_tape(LINES_PER_ROUND, qzv::bench::TAPE_START_MS, 7, 84'000);
  const int fd = connect_to(station.feed->bound_port());
  if (fd < 0) {
    state.SkipWithError("cannot connect to the feed");
    return;
  }
  // A reader that drains what the server sends (the depth command).
  std::thread drain([fd] {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  int64_t shift = 0;
  size_t expected = 0;
  int64_t total_lines = 0;
  const int64_t frames_before = station.frames.load();
  for (auto _ : state) {
    state.PauseTiming();
    std::string batch;
    batch.reserve(LINES_PER_ROUND * 140);
    for (size_t i = 0; i < tape.size(); ++i) batch += trade_line(tape, i, shift);
    shift += 86'400'000;
    expected += tape.size();
    state.ResumeTiming();
    if (!write_all(fd, batch)) {
      state.SkipWithError("send failed");
      break;
    }
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (station.applied.load() < std::min<size_t>(expected, 4'000'000) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(200us);
    total_lines += static_cast<int64_t>(tape.size());
  }
  ::shutdown(fd, SHUT_RDWR);
  drain.join();
  ::close(fd);
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(total_lines), benchmark::Counter::kIsRate);
  state.counters["frames"] = static_cast<double>(station.frames.load() - frames_before);
  state.counters["frame_bytes"] = static_cast<double>(station.frame_bytes.load());
}
BENCHMARK(BM_TradeLinesEndToEnd)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The full path's parse: the UTF-8 check and the JSON document of one trade line
// (every line that is not a plain print or quote goes this way).
void BM_TradeLineParse(benchmark::State& state) {
  const auto tape = qzv::bench::make_tape(100'000, qzv::bench::TAPE_START_MS, 7, 84'000);
  std::vector<std::string> lines;
  for (size_t i = 0; i < tape.size(); ++i) {
    std::string l = trade_line(tape, i, 0);
    l.pop_back();
    lines.push_back(std::move(l));
  }
  size_t i = 0;
  for (auto _ : state) {
    auto m = qzv::json_out::parse_or_discarded(qzv::bridge::utf8_replace_invalid(lines[i]));
    benchmark::DoNotOptimize(m);
    if (++i == lines.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TradeLineParse);

// Apply alone: what the feed does with a parsed print (market state and counter).
void BM_TradeApply(benchmark::State& state) {
  qzv::config::Settings settings;
  qzv::hub::Hub hub(settings);
  const auto tape = qzv::bench::make_tape(200'000, qzv::bench::TAPE_START_MS, 7, 84'000);
  size_t i = 0;
  int64_t shift = 0;
  for (auto _ : state) {
    auto st = hub.ensure_symbol(CONTRACT);
    st->add_trade(tape.t[i] + shift, tape.p[i], tape.q[i], tape.s[i], true, tape.p[i] - 0.25, tape.p[i]);
    st->quote().bid = tape.p[i] - 0.25;
    st->quote().ask = tape.p[i];
    hub.feed["trades"] = hub.feed["trades"].get<int64_t>() + 1;
    if (++i == tape.size()) {
      i = 0;
      shift += 86'400'000;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TradeApply);

// Parse and apply: the feed's whole handling of one line, without the socket.
void BM_TradeLineParseAndApply(benchmark::State& state) {
  asio::io_context io;
  qzv::config::Settings settings;
  qzv::hub::Hub hub(settings);
  qzv::bridge::FeedEnv fe;
  fe.loop = io.get_executor();
  qzv::bridge::NT8Feed feed(hub, settings, fe);
  const auto tape = qzv::bench::make_tape(200'000, qzv::bench::TAPE_START_MS, 7, 84'000);
  std::vector<std::string> lines;
  for (size_t i = 0; i < tape.size(); ++i) {
    std::string l = trade_line(tape, i, 0);
    l.pop_back();
    lines.push_back(std::move(l));
  }
  const size_t batch = static_cast<size_t>(state.range(0));
  size_t at = 0;
  int64_t shift = 0;
  for (auto _ : state) {
    auto run = [](qzv::bridge::NT8Feed* f, const std::vector<std::string>* ls, size_t from,
                  size_t n) -> qzv::tasks::Task<void> {
      for (size_t k = 0; k < n; ++k) {
        auto job = f->handle_line(nullptr, (*ls)[(from + k) % ls->size()]);
        co_await std::move(job);
      }
    };
    asio::co_spawn(io, run(&feed, &lines, at, batch), asio::detached);
    io.run();
    io.restart();
    at += batch;
    if (at >= lines.size()) {
      // The next lap over the tape a day later, so that prints stay in order.
      state.PauseTiming();
      shift += 86'400'000;
      for (size_t i = 0; i < tape.size(); ++i) {
        lines[i] = trade_line(tape, i, shift);
        lines[i].pop_back();
      }
      at = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch));
}
BENCHMARK(BM_TradeLineParseAndApply)->Arg(1000);

}  // namespace
