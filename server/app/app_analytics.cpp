// The composition root's analytics services: the chart windows' AI analysis and
// the helpers the analytics and builder services receive as functions (the
// Cboe consent, the value-area percentage, the wide context, the live answer).
#include <memory>

#include "analytics/analytics_days.hpp"
#include "app/app.hpp"
#include "app/guard.hpp"
#include "app/routes_ai.hpp"
#include "app/stream.hpp"
#include "core/auth.hpp"
#include "core/consent_gate.hpp"
#include "core/legal.hpp"
#include "market/hub.hpp"

namespace qzv::app {

struct AnalyticsParts {
  // (account) -> the account consented to Cboe and the station may send there now.
  std::function<bool(const std::string& account)> cboe_allowed;
  // () -> the value-area percentage of the days service.
  std::function<double()> value_area_pct;
  // The wide context of a contract (the builder's AI packet, the journal's market
  // context); the series of the timeframe is fetched first by the caller.
  std::function<json(hub::SymbolState& state, const std::string& tf, const json& view)> ai_context;
  // The live route's document for a root (wired once the stream exists).
  std::function<json(const std::string& root, int64_t after_ms, const std::string& account)> live_answer;
};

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
  analytics->live_answer = [this](const std::string& root, int64_t after_ms, const std::string& account) {
    auto state = hub->resolve(root);
    return analytics_days::live_answer(root, state.get(), after_ms, hub->feed, stream->crypto_block(), hub::now_ms(),
                                       tv_consent->granted(account));
  };
}

}  // namespace qzv::app
