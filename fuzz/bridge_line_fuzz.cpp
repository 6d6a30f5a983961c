// Bridge lines: each line of the input goes to a NinjaTrader, a MetaTrader 5 and
// an ATAS feed over one market state, as their connections' readers hand lines
// over. The order-side lines go through the order router, as in the server.
// Nothing may escape handle_line, and the print arrays stay whole.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bridge/bridge_feed.hpp"
#include "fuzz/market_checks.hpp"
#include "trading/broker.hpp"

using namespace qzv;

namespace {

constexpr int64_t NOW = 1'765'000'000'000;  // a fixed clock: runs repeat exactly
constexpr size_t MAX_LINES = 64;

// Fresh per input, so that no input depends on the ones before it.
struct Rig {
  boost::asio::io_context io;
  config::Settings settings;
  std::unique_ptr<hub::Hub> hub;
  std::unique_ptr<bridge::NT8Feed> feeds[3];
  std::unique_ptr<broker::Router> router;

  Rig() {
    hub::StateEnv env;
    env.clock = [] { return NOW; };
    hub = std::make_unique<hub::Hub>(settings, env);
    bridge::FeedEnv fe;
    fe.loop = io.get_executor();
    fe.clock = [] { return NOW; };
    feeds[0] = std::make_unique<bridge::NT8Feed>(*hub, settings, fe);
    feeds[1] = std::make_unique<bridge::MT5Feed>(*hub, settings, fe);
    feeds[2] = std::make_unique<bridge::ATASFeed>(*hub, settings, fe);
    router = std::make_unique<broker::Router>(
        settings, broker::Router::StoreFn{}, [](json) -> tasks::Task<bool> { co_return true; }, [] { return true; },
        broker::Router::PaperFn{}, [] { return broker::Token{1, 2, 3}; }, [] { return NOW; });
    router->connection_names = {"nt8", "mt5", "atas"};
    for (auto& f : feeds) f->route = [r = router.get()](const json& m) { return r->consume(m); };
  }
  ~Rig() {
    for (auto& f : feeds) f->stop();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig rig;
  fuzz::each_line(std::string_view(reinterpret_cast<const char*>(data), size), MAX_LINES, [&](std::string_view line) {
    for (auto& feed : rig.feeds) {
      fuzz::run_to_end(rig.io, feed->handle_line(nullptr, std::string(line)), "handle_line");
      fuzz::check_states(*rig.hub);
    }
  });
  return 0;
}
