// Bridge lines: each line of the input goes to one of a NinjaTrader, a MetaTrader
// 5 and an ATAS feed over one market state, as their connections' readers hand
// lines over. A line that begins with "M" or "A" goes, without that letter, to the
// MetaTrader 5 or the ATAS feed, one that begins with "N" without it to
// NinjaTrader, any other whole to NinjaTrader; so one input can interleave the
// three bridges, and each line costs one feed's reading, not three. The order-side
// lines go through the order router, as in the server. Nothing may escape
// handle_line, the print arrays stay whole, and every print kept is one the
// market state may take.
//
// The settings, the loop and the market state are made once per process and reset
// before each input (every contract dropped, the feed status block as it was
// made); the feeds and the router, which hold the bridge's and the orders' state,
// are made anew for each input that uses them, when it first does. A contract's print arrays (1.3 MB,
// mapped and unmapped afresh under AddressSanitizer for every state) come from a
// pool and go back to it when the state goes. So no input depends on the ones
// before it, and an input costs little more than its lines: the set-up of every
// input, the print arrays and three feeds reading every line were most of the
// target's time.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge_feed.hpp"
#include "fuzz/market_checks.hpp"
#include "trading/broker.hpp"

using namespace qzv;

namespace {

constexpr int64_t NOW = 1'765'000'000'000;  // a fixed clock: runs repeat exactly
constexpr size_t MAX_LINES = 64;

// Print arrays handed round: a state's arrays come back here when its last holder
// lets go, emptied for the next state.
class PrintPool {
 public:
  std::shared_ptr<market::PrintBuffer> get() {
    std::unique_ptr<market::PrintBuffer> b;
    if (free_.empty()) {
      b = std::make_unique<market::PrintBuffer>(hub::INITIAL_PRINT_CAPACITY);
    } else {
      b = std::move(free_.back());
      free_.pop_back();
      b->clear();
    }
    return {b.release(), [this](market::PrintBuffer* p) { free_.emplace_back(p); }};
  }

 private:
  std::vector<std::unique_ptr<market::PrintBuffer>> free_;
};

struct Rig {
  PrintPool pool;  // outlives the hub and every state
  boost::asio::io_context io;
  config::Settings settings;
  std::unique_ptr<hub::Hub> hub;
  json fresh_feed;  // the hub's feed status block as made
  std::unique_ptr<bridge::NT8Feed> feeds[3];
  std::unique_ptr<broker::Router> router;

  Rig() {
    hub::StateEnv env;
    env.clock = [] { return NOW; };
    env.first_prints = [this] { return pool.get(); };
    hub = std::make_unique<hub::Hub>(settings, env);
    fresh_feed = hub->feed;
  }

  // The state of a new station: no contract, the status block as made, and no
  // feed or router yet: each is made anew the first time an input needs it (most
  // inputs speak to one bridge and route no order), so an input runs little code
  // besides its own lines.
  void reset() {
    for (auto& f : feeds)
      if (f) f->stop();
    for (auto& f : feeds) f.reset();
    router.reset();
    // Cancelled history-rebuild timers leave their handlers queued: run them off.
    io.restart();
    io.poll();
    while (!hub->states().empty()) {
      const std::string symbol = hub->states().back()->symbol;
      hub->drop_symbol(symbol);
    }
    hub->by_root.clear();
    hub->clock_steps = 0;
    hub->feed = fresh_feed;
  }

  // The feed of bridge i (0 NinjaTrader, 1 MetaTrader 5, 2 ATAS) for this input.
  bridge::NT8Feed& feed(int i) {
    auto& f = feeds[i];
    if (f) return *f;
    bridge::FeedEnv fe;
    fe.loop = io.get_executor();
    fe.clock = [] { return NOW; };
    if (i == 0) f = std::make_unique<bridge::NT8Feed>(*hub, settings, fe);
    if (i == 1) f = std::make_unique<bridge::MT5Feed>(*hub, settings, fe);
    if (i == 2) f = std::make_unique<bridge::ATASFeed>(*hub, settings, fe);
    f->route = [this](const json& m) { return order_router().consume(m); };
    return *f;
  }

  broker::Router& order_router() {
    if (router) return *router;
    router = std::make_unique<broker::Router>(
        settings, broker::Router::StoreFn{}, [](json) -> tasks::Task<bool> { co_return true; }, [] { return true; },
        broker::Router::PaperFn{}, [] { return broker::Token{1, 2, 3}; }, [] { return NOW; });
    router->connection_names = {"nt8", "mt5", "atas"};
    return *router;
  }
};

Rig& rig() {
  static Rig* r = new Rig();  // one per process, to its end
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig& r = rig();
  r.reset();
  fuzz::each_line(std::string_view(reinterpret_cast<const char*>(data), size), MAX_LINES, [&](std::string_view line) {
    int which = 0;
    if (!line.empty() && (line[0] == 'N' || line[0] == 'M' || line[0] == 'A')) {
      if (line[0] != 'N') which = line[0] == 'M' ? 1 : 2;
      line.remove_prefix(1);
    }
    fuzz::run_to_end(r.io, r.feed(which).handle_line(nullptr, std::string(line)), "handle_line");
    fuzz::check_states(*r.hub);
  });
  fuzz::check_prints(*r.hub);
  return 0;
}
