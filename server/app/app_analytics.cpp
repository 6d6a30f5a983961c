// The composition root's analytics services: the chart windows' AI analysis, the
// days service with the station splice, and the helpers the analytics and builder
// services receive as functions (the Cboe consent, the value-area percentage, the
// wide context, the live answer, the days answer, the futures price callback).
#include <memory>
#include <mutex>

#include "analytics/analytics_days.hpp"
#include "analytics/analytics_days_cache.hpp"
#include "analytics/analytics_days_splice.hpp"
#include "app/app_analytics.hpp"
#include "app/guard.hpp"
#include "app/routes_ai.hpp"
#include "app/routes_market.hpp"
#include "app/stream.hpp"
#include "core/auth.hpp"
#include "core/consent_gate.hpp"
#include "core/legal.hpp"
#include "market/hub.hpp"
#include "market/hub_state.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::app {

namespace {

// The first `"key":{...}` of an encoded answer (an object without nested braces),
// or null: the splice and price-space records are flat.
json json_part(const std::string& text, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":";
  const size_t at = text.find(needle);
  if (at == std::string::npos) return nullptr;
  const size_t open = at + needle.size();
  if (open >= text.size() || text[open] != '{') return nullptr;
  const size_t close = text.find('}', open);
  if (close == std::string::npos) return nullptr;
  json part = json_out::parse_or_discarded(std::string_view(text).substr(open, close - open + 1));
  return part.is_object() ? part : json(nullptr);
}

}  // namespace

routes_ai::ContextDeps App::context_deps() const {
  routes_ai::ContextDeps c;
  c.settings = &settings;
  c.feed = &hub->feed;
  c.news_payload = [this](const std::string& root, int64_t hours) {
    return news_payload_for ? news_payload_for(root, hours) : json::object();
  };
  return c;
}

void App::create_analytics() {
  analytics = std::make_shared<AnalyticsParts>();
  analytics->cboe_allowed = [this](const std::string& account) {
    return routes_ai::cboe_allowed(*gate, *feed_consent, account);
  };
  analytics->value_area_pct = [this] { return routes_ai::value_area_pct(settings); };
  analytics->ai_context = [this](hub::SymbolState& state, const std::string& tf, const json& view) {
    return routes_ai::ai_context(context_deps(), state, tf, view);
  };
  analytics_days::AnalyticsDays::Deps days;
  days.workers = &pool;
  analytics_days_svc = std::make_shared<analytics_days::AnalyticsDays>(std::move(days));
  create_analytics_ai();
}

Task<json> App::journal_market(hub::StatePtr state, std::string tf, json view) {
  series::Series* series = co_await routes_market::series_for(*state, std::move(tf), pool);
  const std::string canonical = series->tf();
  co_return analytics->ai_context(*state, canonical, view);
}

tasks::Task<std::pair<int, App::DaysBytes>> App::analytics_days_answer(std::string root, int days, int64_t row_ticks,
                                                                      double va_pct, std::string tf) {
  root = pyfmt::upper_ascii(root);
  const std::shared_ptr<analytics_days::AnalyticsDays> svc = analytics_days_svc;
  const analytics_days::AnalyticsDays::Answer got = co_await svc->get(root, days, row_ticks, va_pct, tf);
  if (got.status != 200) co_return std::pair{got.status, got.body};
  // At once, before any other wait: the window start belongs to this very answer.
  const int64_t from = svc->splice_from_ms(root);
  const int64_t now = svc->wall_ms();
  std::optional<analytics_days::StationSnapshot> snap;
  if (from != 0) snap = analytics_days::splice_snapshot(root, hub->resolve(root), hub->feed, stream->crypto_block(), now, from);
  if (!snap) {
    analytics->remember(root, DaysSeen{got.body, nullptr, nullptr});
    co_return std::pair{200, got.body};
  }
  auto parts = analytics;
  auto finish = [parts, root, body = got.body, snapshot = std::make_shared<const analytics_days::StationSnapshot>(std::move(*snap)), now] {
    DaysBytes out = analytics_days::finish_payload(body, snapshot.get(), now);
    if (out != body) {
      parts->remember(root, DaysSeen{out, json_part(*out, "splice"), json_part(*out, "priceSpace")});
    } else {
      parts->remember(root, DaysSeen{out, nullptr, nullptr});
    }
    return out;
  };
  DaysBytes out = co_await tasks::on_worker(pool, finish);
  co_return std::pair{200, out};
}

std::shared_ptr<const App::DaysSeen> App::analytics_seen(const std::string& root) const {
  return analytics->lookup(pyfmt::upper_ascii(root));
}

App::OptionsReader::PriceAt App::fut_price_at_for(const std::string& root_in) {
  const std::string root = pyfmt::upper_ascii(root_in);
  const std::shared_ptr<const DaysSeen> seen = analytics_seen(root);
  json ref = nullptr;
  if (seen) ref = seen->space.is_object() ? seen->space : seen->splice.is_object() ? seen->splice : json(nullptr);
  double shift = 0.0;
  hub::StatePtr station;
  if (ref.is_object()) {
    const double k = analytics_days::num(ref.value("offsetTicks", json())).value_or(0.0);
    try {
      shift = k * analytics_days::spec_for(root).tick;
    } catch (const std::exception&) {
      shift = 0.0;
    }
    hub::StatePtr state = hub->resolve(root);
    const int64_t now = analytics_days_svc->wall_ms();
    // The splice's own gates must still admit the contract.
    if (state && state->symbol == ref.value("symbol", std::string()) &&
        analytics_days::splice_snapshot(root, state, hub->feed, stream->crypto_block(), now, now)) {
      station = std::move(state);
    }
  }
  const std::shared_ptr<analytics_days::AnalyticsDays> svc = analytics_days_svc;
  return [station, shift, svc](std::string_view r, int64_t ms) -> std::optional<double> {
    if (station) {
      if (auto p = analytics_days::station_price_at(station.get(), ms)) return p;
    }
    const auto p = svc->tv_price_at(r, ms);
    if (!p) return std::nullopt;
    return *p + shift;
  };
}

void App::register_analytics_routes() {
  routes_ai::AiRouteDeps d;
  d.hub = hub.get();
  d.store = store.get();
  d.settings = &settings;
  d.pool = &pool;
  d.own_page = guard::own_page_checker(bound_host);
  d.session_user = [this](const http::Request& req) { return session_user_of(req); };
  d.current_account = [this] { return current_account(); };
  d.news_payload = [this](const std::string& root, int64_t hours) {
    return news_payload_for ? news_payload_for(root, hours) : json::object();
  };
  routes_ai::register_ai_routes(router, d);
}

void App::wire_analytics() {
  wire_analytics_ai();
  lifespan->hooks.stop_analytics_days = [this] {
    if (analytics_days_svc) analytics_days_svc->stop();
  };
  analytics->live_answer = [this](const std::string& root, int64_t after_ms, const std::string& account) {
    auto state = hub->resolve(root);
    return analytics_days::live_answer(root, state.get(), after_ms, hub->feed, stream->crypto_block(), hub::now_ms(),
                                       tv_consent->granted(account));
  };
}

}  // namespace qzv::app
