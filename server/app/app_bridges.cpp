// The composition root's NinjaTrader, MetaTrader 5 and ATAS bridge listeners:
// their creation, their start and stop in the lifespan, the root requests of the
// windows and the history reload of the frame loop; and the glue that makes the
// three listeners the router's bridges: one merged account list, each command
// to the bridge of its account and nowhere else, the connection token, and
// execution stamps moved onto the data clock for the fill rows.
#include <boost/asio/io_context.hpp>
#include <array>
#include <cmath>

#include "app/app.hpp"
#include "bridge/clock_checks.hpp"
#include "app/frame_loop.hpp"
#include "app/stream.hpp"
#include "bridge/bridge_feed.hpp"
#include "market/feed_sim.hpp"
#include "market/hub.hpp"
#include "platform/pyfmt.hpp"
#include "trading/broker.hpp"

namespace qzv::app {

// Defined with the Bookmap parts: the clock checks that the bridges feed.
clock_checks::ClockChecks* bookmap_clock_checks(BookmapParts* parts);

struct BridgeParts {
  std::unique_ptr<bridge::NT8Feed> nt8;
  std::unique_ptr<bridge::MT5Feed> mt5;
  std::unique_ptr<bridge::ATASFeed> atas;
  // Bridge name to the raw rows of its last account report, and account name
  // (trimmed) to the bridge that reported it, rebuilt by every merge.
  std::map<std::string, json> rosters;
  std::map<std::string, std::string> account_bridge;
};

// The router of the trading parts (app_trading.cpp).
broker::Router* trading_router(TradingParts* parts);

namespace {
constexpr std::array<const char*, 3> BRIDGE_NAMES = {"nt8", "mt5", "atas"};

bridge::NT8Feed* feed_named(const BridgeParts& b, std::string_view name) {
  if (name == "nt8") return b.nt8.get();
  if (name == "mt5") return b.mt5.get();
  if (name == "atas") return b.atas.get();
  return nullptr;
}
}  // namespace

// The account report of one bridge merged with the rosters of the bridges still
// connected. A name two bridges report keeps the later one as owner, and both
// rows stay: the router counts the name twice and treats it as real money.
json merge_accounts(BridgeParts& b, const std::string& source, const json& report) {
  json rows = report.is_object() && report.contains("accounts") && report["accounts"].is_array() ? report["accounts"]
                                                                                                 : json::array();
  b.rosters[source] = std::move(rows);
  json merged = json::array();
  std::map<std::string, std::string> owners;
  for (const char* name : BRIDGE_NAMES) {
    bridge::NT8Feed* f = feed_named(b, name);
    if (name != source && !(f && f->connected())) {
      b.rosters.erase(name);
      continue;
    }
    auto it = b.rosters.find(name);
    if (it == b.rosters.end()) continue;
    for (const json& row : it->second) {
      if (!row.is_object()) continue;
      merged.push_back(row);
      auto n = row.find("name");
      if (n != row.end() && n->is_string()) {
        const std::string trimmed = pyfmt::strip(n->get<std::string>());
        if (!trimmed.empty()) owners[trimmed] = name;
      }
    }
  }
  b.account_bridge = std::move(owners);
  json out = report.is_object() ? report : json::object();
  out["accounts"] = std::move(merged);
  return out;
}

// The feed that reported the account; none for an account no bridge reported.
bridge::NT8Feed* bridge_for(const BridgeParts& b, const std::string& account) {
  auto it = b.account_bridge.find(pyfmt::strip(account));
  return it == b.account_bridge.end() ? nullptr : feed_named(b, it->second);
}

// The router's send: the only way from the router to a bridge.
Task<bool> send_to_bridge(BridgeParts* b, json command) {
  const bool query = command.is_object() && command.value("cmd", std::string()) == "accounts" &&
                     !command.contains("account");
  if (query) {
    bool any = false;
    for (const char* name : BRIDGE_NAMES) {
      bridge::NT8Feed* f = feed_named(*b, name);
      if (!f || !f->connected()) continue;
      auto pending = f->send(command);
      const bool ok = co_await std::move(pending);
      any = any || ok;
    }
    co_return any;
  }
  const std::string account = command.is_object() && command.contains("account") && command["account"].is_string()
                                  ? command["account"].get<std::string>()
                                  : std::string();
  bridge::NT8Feed* f = bridge_for(*b, account);
  if (!f) co_return false;
  auto pending = f->send(std::move(command));
  co_return co_await std::move(pending);
}

bool bridge_connected(const BridgeParts* b) {
  for (const char* name : BRIDGE_NAMES)
    if (bridge::NT8Feed* f = feed_named(*b, name); f && f->connected()) return true;
  return false;
}

// One element per bridge: the number of its current connection, none while it
// is not connected. A writer's address could come back after a reconnect.
broker::Token bridge_token(const BridgeParts* b) {
  broker::Token t;
  for (const char* name : BRIDGE_NAMES) {
    bridge::NT8Feed* f = feed_named(*b, name);
    if (f && f->connected()) t.push_back(f->link_gen());
    else t.push_back(std::nullopt);
  }
  return t;
}

std::map<std::string, std::string> bridge_owners(const BridgeParts* b) { return b->account_bridge; }

// One bridge by its connection key, for the dashboard's active test.
bool bridge_key_connected(const BridgeParts* b, const std::string& key) {
  bridge::NT8Feed* f = b ? feed_named(*b, key) : nullptr;
  return f && f->connected();
}
Task<bool> send_to_bridge_key(BridgeParts* b, std::string key, json command) {
  bridge::NT8Feed* f = b ? feed_named(*b, key) : nullptr;
  if (!f) co_return false;
  auto pending = f->send(std::move(command));
  co_return co_await std::move(pending);
}

namespace {

double number_or_zero(const json& obj, const char* key) {
  if (!obj.is_object()) return 0.0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0.0;
  const double v = it->get<double>();
  return std::isfinite(v) ? v : 0.0;
}

bool verdict_takes_delay(const std::string& v) { return v.empty() || v == "clock" || v == "late"; }

}  // namespace

// The proven part of the machine clock's lead over the feed clock, else 0.
int64_t exec_clock_ms(App* app, BridgeParts* b, const std::string& contract, int64_t now) {
  hub::Hub& hub = *app->hub;
  auto st = hub.resolve(contract);  // a fill never creates market state
  bridge::NT8Feed* nt = b->nt8.get();
  if (st && clock_checks::feed_source_for(st->symbol) == std::optional<std::string>("nt") && nt && nt->connected()) {
    const int64_t arrival = st->last_arrival();
    const bool fresh = arrival != 0 && now - arrival <= clock_checks::STAMP_STATION_FRESH_MS;
    if (fresh && st->feed_lag_samples() >= hub::STAMP_MIN_SAMPLES) {
      clock_checks::ClockChecks* cc = bookmap_clock_checks(app->bookmap.get());
      const std::string verdict = cc ? cc->stamps_of(st.get(), now).verdict : std::string();
      const int64_t lag = st->feed_lag_ms();
      if (verdict == "old") return lag;
      const auto delay = nt->beat_delay_ms();
      const bool current = delay && nt->beat_gen() == nt->link_gen();
      const bool counts = current && (now - nt->beat_at() <= 45000 || verdict == "late");
      if (counts && verdict_takes_delay(verdict)) return lag - *delay;
    }
  }
  const json& feed = hub.feed;
  const std::string verdict =
      feed.is_object() && feed.contains("stampState") && feed["stampState"].is_string() ? feed["stampState"].get<std::string>()
                                                                                        : std::string();
  const int64_t lag = static_cast<int64_t>(number_or_zero(feed, "feedLagMs"));
  const bool has_delay = feed.is_object() && feed.contains("beatDelayMs") && feed["beatDelayMs"].is_number();
  const int64_t delay = static_cast<int64_t>(number_or_zero(feed, "beatDelayMs"));
  if (lag == 0) return 0;
  if (verdict == "old") return lag;
  if (has_delay && verdict_takes_delay(verdict)) return lag - delay;
  return 0;
}

// The router's data clock: NinjaTrader stamps executions with the machine's
// clock and prints with the market-data clock; the fill rows stand on the latter.
int64_t journal_clock(App* app, BridgeParts* b, const std::string& contract, int64_t stamp) {
  if (clock_checks::feed_source_for(contract) != std::optional<std::string>("nt")) return stamp;
  try {
    return stamp - exec_clock_ms(app, b, contract, hub::now_ms());
  } catch (const std::exception&) {
    return stamp;
  }
}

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
  h.mt5_port = json_out::literal(settings.get("mt5_port"));
  h.atas_port = json_out::literal(settings.get("atas_port"));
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

  // The three listeners become the router's bridges: every parsed line that is
  // not a print or a quote goes to the router first; an account report is
  // merged with the other bridges' before it gets there.
  if (broker::Router* router = trading_router(trading.get())) {
    auto bind_route = [b, router](bridge::NT8Feed* f, std::string source) {
      f->route = [b, router, source](const json& m) {
        if (m.is_object() && m.value("type", std::string()) == "accounts")
          return router->consume(merge_accounts(*b, source, m));
        return router->consume(m);
      };
      f->on_link_down = [b, router, source] {
        try {
          json empty = {{"type", "accounts"}, {"accounts", json::array()}};
          router->consume(merge_accounts(*b, source, empty));
        } catch (const std::exception&) {
          // The next account report settles the list.
        }
      };
    };
    bind_route(b->nt8.get(), "nt8");
    bind_route(b->mt5.get(), "mt5");
    bind_route(b->atas.get(), "atas");
  }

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
