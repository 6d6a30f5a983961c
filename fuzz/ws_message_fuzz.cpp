// Websocket messages: each line of the input is one text message of a window,
// handed to the stream as its receive loop hands it over. Nothing may escape; a
// settings change leaves a config.json that loads again.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/stream.hpp"
#include "core/config.hpp"
#include "fuzz/market_checks.hpp"
#include "market/feed_sim.hpp"
#include "testing/fake_ws.hpp"
#include "testing/temp_dir.hpp"

using namespace qzv;
namespace fs = std::filesystem;

namespace {

constexpr int64_t NOW = 1'765'000'000'000;
constexpr size_t MAX_MESSAGES = 16;

// One station per process (a stream, its hub with one simulated contract, one
// window); the settings and config.json are put back before every input.
struct Station {
  testing::TempDir dir{"qzv-fuzz-ws"};
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  config::Settings settings;
  config::Settings baseline;
  std::unique_ptr<hub::Hub> hub;
  std::unique_ptr<stream::Stream> stream;
  std::shared_ptr<testing::FakeWs> ws;

  Station() {
    settings.set("forecast_enabled", false);
    baseline = settings;
    hub::StateEnv env;
    env.clock = [] { return NOW; };
    hub = std::make_unique<hub::Hub>(settings, env);
    auto st = hub->ensure_symbol("NQ" + std::string(feed::SUFFIX));
    feed::SimRng rng(feed::HISTORY_SEED);
    auto seeded = feed::seed_prints(21000.0, 0.25, NOW - 2 * 3'600'000, NOW, rng);
    for (const auto& p : seeded.prints) st->add_trade(p.ts, p.price, p.qty, p.side);
    stream::StreamDeps d;
    d.hub = hub.get();
    d.settings = &settings;
    d.pool = &pool;
    d.loop = io.get_executor();
    d.config_file = dir / "config.json";
    d.server_started_ms = NOW - 60'000;
    d.login_required = [] { return false; };
    d.session_user = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    d.wall_ms = [] { return NOW; };
    d.mono_s = [] { return 100.0; };
    stream = std::make_unique<stream::Stream>(std::move(d));
  }

  // The window, connected as /ws connects one (greeted, then waiting for messages).
  stream::ClientPtr window() {
    for (auto& c : stream->clients())
      if (ws && c->ws.get() == ws.get()) return c;
    auto req = http::make_request("GET", "/ws", {},
                                  {{"Host", "127.0.0.1:7020"}, {"Origin", "http://127.0.0.1:7020"}});
    ws = std::make_shared<testing::FakeWs>(io, std::move(req));
    boost::asio::co_spawn(io, stream->websocket_endpoint(ws), boost::asio::detached);
    for (int i = 0; i < 100 && stream->clients().empty(); ++i) {
      io.restart();
      io.poll();
    }
    QZV_FUZZ_CHECK(!stream->clients().empty(), "the window was not admitted");
    return stream->clients().back();
  }
};

Station& station() {
  static Station* s = new Station();  // lives to the end of the process
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Station& s = station();
  s.settings = s.baseline;
  std::error_code ec;
  fs::remove(s.dir / "config.json", ec);
  bool settings_op = false;
  fuzz::each_line(std::string_view(reinterpret_cast<const char*>(data), size), MAX_MESSAGES, [&](std::string_view m) {
    settings_op = settings_op || m.find("settings") != std::string_view::npos;
    auto client = s.window();
    fuzz::run_to_end(s.io, s.stream->handle_text(client, std::string(m)), "handle_text");
    fuzz::check_states(*s.hub);
  });
  if (settings_op && fs::exists(s.dir / "config.json", ec)) {
    try {
      (void)config::load_settings(s.dir / "config.json", false, std::nullopt);
    } catch (const config::ConfigUnreadable& e) {
      QZV_FUZZ_CHECK(false, std::string("the written config.json does not load: ") + e.what());
    }
  }
  if (s.ws) s.ws->sent.clear();
  return 0;
}
