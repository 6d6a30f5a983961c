// The composition root's economic calendar (asking the outside-source gate for
// "calendar") and news-marker service (asking it for each service by name): the
// calendar starts with the station and stops at shutdown; the news-marker service
// is started, woken and stopped by the gate's feed synchronisation.
#include "app/app_news.hpp"

#include "app/app.hpp"
#include "app/routes/routes_market.hpp"
#include "app/stream.hpp"
#include "core/consent_gate.hpp"
#include "market/hub_primitives.hpp"
#include "trading/dashboard.hpp"

namespace qzv::app {

// Must run before the other news functions here except calendar_record(), which tolerates missing
// parts; they dereference what this creates.
void App::create_news() {
  news = std::make_shared<NewsParts>();
  news_events::set_president_names(news_events::president_names_from_setting(settings.get("news_president_names")));

  news::NewsServiceConfig c;
  c.settings = &settings;
  // The gate is built after the services; nothing asks before start-up.
  c.consent = [this] { return gate && gate->feed_allowed("calendar"); };
  c.data_dir = paths.data_dir;
  c.pool = &pool;
  NewsParts* parts = news.get();
  // The clock is looked up at every call, so a test can set it after the services are built. The
  // pointer is bare because the parts own the services that hold this function, and a shared
  // pointer would form a cycle; it must not be called once the parts are gone.
  auto wall = [parts] { return parts->clock ? parts->clock() : hub::now_ms(); };
  c.clock = wall;
  news->calendar = std::make_shared<news::NewsService>(std::move(c));

  news_events::NewsEventsConfig e;
  e.settings = &settings;
  e.consent = [this](std::string_view service) { return gate && gate->feed_allowed(service); };
  e.data_dir = paths.data_dir;
  e.pool = &pool;
  e.wall = wall;
  news->markers = std::make_shared<news_events::NewsEventsService>(std::move(e));

  auto cal = news->calendar;
  auto markers = news->markers;
  // These readers share ownership of the services, so they do not go through the news member when
  // called.
  news_payload_for = [cal](const std::string& root, int64_t hours) { return cal->payload(root, hours); };
  news_events_payload_for = [markers](const std::string& root, int64_t from_ms, int64_t to_ms, const json& days) {
    return markers->payload_for(root, from_ms, to_ms, days);
  };
}

void App::news_gate_services(consent_gate::GateServices& services) {
  auto cal = news->calendar;
  auto markers = news->markers;
  auto ex = loop.get_executor();
  services.calendar_refresh = [cal] { return cal->refresh(); };
  services.calendar_status = [cal] { return cal->status(); };
  services.news_start = [markers, ex] { markers->start(ex); };
  services.news_wake = [markers] { markers->wake(); };
  services.news_stop = [markers] { return markers->stop(); };
  services.news_forget_demand = [markers] { markers->forget_demand(); };
  services.news_status = [markers](std::string_view source) { return markers->status(source); };
  services.news_fetched_at = [markers](std::string_view source) {
    // Two fetch times exist; a source name other than WIKI_SERVICE gets the wh one.
    return source == news_events::WIKI_SERVICE ? markers->wiki_fetched_at() : markers->wh_fetched_at();
  };
}

void App::news_route_hooks(routes_market::NewsHooks& hooks) {
  auto cal = news->calendar;
  hooks.payload = [cal](const std::string& root, int64_t hours) { return cal->payload(root, hours); };
  hooks.next_event = [cal](const std::string& root) { return cal->next_event(root); };
  hooks.refresh = [cal] { return cal->refresh(); };
  hooks.status = [cal] { return cal->status(); };
  hooks.count = [cal] { return static_cast<int64_t>(cal->events().size()); };
}

// Gives nullopt when the services were not created, so a caller can tell that from a calendar that
// is merely switched off.
std::optional<dashboard::Calendar> App::calendar_record() const {
  if (!news || !news->calendar) return std::nullopt;
  const news::NewsService& cal = *news->calendar;
  dashboard::Calendar c;
  c.enabled = settings.flag("news_enabled");
  c.consent = gate && gate->feed_allowed("calendar");
  // Without consent the count is 0 even if the service still holds events from an earlier fetch.
  c.count = c.consent ? static_cast<int64_t>(cal.events().size()) : 0;
  // A fetch time of 0 means there is none, so the field stays unset instead of showing the epoch.
  if (const int64_t at = cal.fetched_at(); at != 0) c.fetched_at = at;
  c.status = cal.status();
  return c;
}

// Needs create_news() and the stream first, as the last line writes into the stream's own hooks.
// Only the calendar gets a start hook here, but both services get a stop hook, so shutdown also
// ends a marker service that was started elsewhere.
void App::wire_news(LifespanHooks& hooks) {
  auto cal = news->calendar;
  auto markers = news->markers;
  auto ex = loop.get_executor();
  hooks.start_news = [cal, ex] { cal->start(ex); };
  hooks.stop_news = [cal] { return cal->stop(); };
  hooks.stop_news_events = [markers] { return markers->stop(); };
  stream->deps().hooks.news_payload = [cal] { return cal->payload("", 72); };
}

}  // namespace qzv::app
