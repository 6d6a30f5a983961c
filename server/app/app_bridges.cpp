// The composition root's NinjaTrader, MetaTrader 5 and ATAS bridge listeners:
// their creation, their start and stop in the lifespan, the root requests of the
// windows and the history reload of the frame loop.
#include <boost/asio/io_context.hpp>

#include "app/app.hpp"
#include "bridge/clock_checks.hpp"
#include "app/frame_loop.hpp"
#include "app/stream.hpp"
#include "bridge/bridge_feed.hpp"
#include "market/feed_sim.hpp"
#include "market/hub.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::app {

// Defined with the Bookmap parts: the clock checks that the bridges feed.
clock_checks::ClockChecks* bookmap_clock_checks(BookmapParts* parts);

struct BridgeParts {
  std::unique_ptr<bridge::NT8Feed> nt8;
  std::unique_ptr<bridge::MT5Feed> mt5;
  std::unique_ptr<bridge::ATASFeed> atas;
};

// The simulator guard reads the NinjaTrader connection through this (app_feeds.cpp).
bool bridges_nt8_connected(const BridgeParts* parts) { return parts && parts->nt8 && parts->nt8->connected(); }

namespace {

ListenOutcome outcome_of(const bridge::ListenResult& r) {
  ListenOutcome o;
  o.ok = r.ok;
  o.socket_error = r.socket_error;
  o.error = r.error;
  return o;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The feed that serves a contract by its station name.
bridge::NT8Feed* feed_of(BridgeParts& b, std::string_view contract) {
  if (ends_with(contract, " MT5")) return b.mt5.get();
  if (ends_with(contract, " ATAS")) return b.atas.get();
  return b.nt8.get();
}

Task<std::string> request_root_note(BridgeParts* b, std::string feed, std::string root) {
  bridge::NT8Feed* f = feed == "mt5" ? b->mt5.get() : feed == "atas" ? b->atas.get() : b->nt8.get();
  if (!f) co_return std::string();
  auto asked = f->request_root(std::move(root));
  auto answer = co_await std::move(asked);
  co_return answer.second;
}

// Days of history asked for when the history_days setting cannot be read.
constexpr int64_t HISTORY_DAYS_FALLBACK = 3;

// The history reload of a contract: the contract is dropped and created afresh,
// then its source is asked again.
}  // namespace

// Also the trade routes' POST /api/history/reload (app_trading.cpp).
Task<json> history_reload(App* app, BridgeParts* b, std::string symbol_in, std::optional<json> days_in) {
  hub::Hub& hub = *app->hub;
  const std::string symbol = pyfmt::strip(symbol_in);
  auto st = hub.resolve(symbol);
  if (!st) co_return json{{"ok", false}, {"error", "unknown symbol " + pyfmt::quote(symbol)}};
  const std::string contract = st->symbol;
  int64_t days = config::tunable_int(app->settings, "history_days", HISTORY_DAYS_FALLBACK);
  if (days_in) {
    auto c = config::coerce_setting("history_days", *days_in);
    if (!c.ok) co_return json{{"ok", false}, {"error", c.error}};
    days = c.value.is_number_integer() ? c.value.get<int64_t>() : days;
  }
  if (ends_with(contract, " BMAP"))
    co_return json{{"ok", false},
                   {"symbol", contract},
                   {"error", "Bookmap has no history replay - the tape only grows while Bookmap streams"}};
  const bool sim = ends_with(contract, " SIM");
  const auto* spec = config::find_instrument(pyfmt::upper_ascii(hub::root_of(contract)));
  const bool crypto = spec && spec->exchange == "BINANCE";
  bridge::NT8Feed* feed = (sim || crypto) ? nullptr : feed_of(*b, contract);
  if (!sim && !crypto && (!feed || !feed->connected()))
    co_return json{{"ok", false},
                   {"symbol", contract},
                   {"error", std::string(feed ? feed->label() : "the bridge") + " is not connected - nothing to reload from"}};
  if (crypto && !app->crypto_reseed)
    // Without the crypto feed nothing would refill the pair: it is left as it is.
    co_return json{{"ok", false}, {"error", "crypto pairs are reloaded by the crypto feed"}};
  if (sim) {
    app->sim->stop();
    try {
      app->sim->start();
    } catch (const std::exception& e) {
      app->sim->mark_failed();
      co_return json{{"ok", false}, {"error", std::string("simulator start failed: ") + e.what()}};
    }
    co_return json{{"ok", true}, {"symbol", contract}, {"source", "sim"}, {"message", "simulated history rebuilt"}};
  }
  const std::string root = pyfmt::upper_ascii(hub::root_of(contract));
  std::string served;
  if (auto it = hub.by_root.find(root); it != hub.by_root.end()) served = it->second;
  hub.drop_symbol(contract);
  auto fresh = hub.ensure_symbol(contract);
  if (!fresh) co_return json{{"ok", false}, {"error", "could not re-create " + contract}};
  if (!served.empty() && served != contract) {
    auto other = hub.find(served);
    if (other && other->tick_count() > 0) hub.by_root[root] = served;
  }
  if (crypto) {
    app->crypto_reseed(root);
    co_return json{{"ok", true}, {"symbol", contract}, {"source", "binance"}, {"message", "reloading " + contract + " from Binance"}};
  }
  auto asked = feed->reload_history(contract, days);
  co_return co_await std::move(asked);
}

void App::create_bridges(const market::Executors&) {
  bridges = std::make_shared<BridgeParts>();
  bridge::FeedEnv env;
  env.loop = loop.get_executor();
  env.pool = &pool;
  bridges->nt8 = std::make_unique<bridge::NT8Feed>(*hub, settings, env);
  bridges->mt5 = std::make_unique<bridge::MT5Feed>(*hub, settings, env);
  bridges->atas = std::make_unique<bridge::ATASFeed>(*hub, settings, env);
}

void App::wire_bridges(LifespanHooks& h) {
  BridgeParts* b = bridges.get();
  h.start_nt8_listener = [b] {
    ListenOutcome o = outcome_of(b->nt8->start());
    if (!o.ok) o.error = "NinjaTrader bridge listener: " + o.error;
    return o;
  };
  h.start_mt5_listener = [b] { return outcome_of(b->mt5->start()); };
  h.start_atas_listener = [b] { return outcome_of(b->atas->start()); };
  h.mt5_port = std::to_string(b->mt5->port());
  h.atas_port = std::to_string(b->atas->port());
  h.stop_nt8_listener = [b] { b->nt8->stop(); };
  h.stop_mt5_listener = [b] { b->mt5->stop(); };
  h.stop_atas_listener = [b] { b->atas->stop(); };

  stream->deps().hooks.request_root = [b](std::string feed, std::string root) {
    return request_root_note(b, std::move(feed), std::move(root));
  };
  frames->deps().hooks.history_reload = [this, b](std::string contract) {
    return history_reload(this, b, std::move(contract), std::nullopt);
  };
  // After a NinjaTrader history merge the windows of the root get a new snapshot
  // and an automatic reload is considered. Only NinjaTrader: a reload drops the
  // contract's prints, and MetaTrader 5 stamps in broker time, where gaps that
  // would trigger reloads are common.
  frame_loop::FrameLoop* frame_loop = frames.get();
  b->nt8->on_history_done = [frame_loop](const std::string& contract) { frame_loop->history_done(contract); };

  // The clock checks read the three feeds' connection marks, ask them for the
  // reference instrument, and own the reaction to a clock step (the hub's marks,
  // then the feeds', with one now).
  if (clock_checks::ClockChecks* clock = bookmap_clock_checks(bookmap.get())) {
    auto bind = [](bridge::NT8Feed* f, clock_checks::BridgeFeed& out) {
      out.link = [f] {
        clock_checks::LinkState s;
        s.connected = f->connected();
        s.link_gen = static_cast<int64_t>(f->link_gen());
        s.link_at = f->link_at();
        s.beat_gen = static_cast<int64_t>(f->beat_gen());
        s.beat_at = f->beat_at();
        s.beat_delay_ms = f->beat_delay_ms();
        s.bridge_version = f->bridge_version();
        return s;
      };
      out.order_refusal = [f](const std::string& root) { return f->order_refusal(root); };
      out.request_root = [f](std::string root) { return f->request_root(std::move(root)); };
      out.note_clock_step = [f](int64_t delta, int64_t now) { f->note_clock_step(delta, now); };
    };
    bind(b->nt8.get(), clock->deps().nt);
    bind(b->mt5.get(), clock->deps().mt5);
    bind(b->atas.get(), clock->deps().atas);
    b->nt8->on_first_beat = [clock] { clock->first_beat(); };
    frames->deps().hooks.clock_step = [clock](int64_t step, int64_t now) { clock->clock_stepped(step, now); };
  }
}

}  // namespace qzv::app
