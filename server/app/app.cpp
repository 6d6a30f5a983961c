/*
 * Creates the station's services, connects them with callbacks and registers the HTTP routes. The
 * constructor runs in stages: hub and stores, feeds, sign-in and consent gate, routes, then
 * stream, frame loop and lifespan, whose hooks are filled last. Most callbacks capture the App and
 * look a service up when called, so they may name one that is created later but must not run
 * before it exists. Raw pointers and plain values are copied at once, so what they point to must
 * already be there. The destructor drains the workers before the services go.
 */
#include "app/app.hpp"
#include "app/loop_guard.hpp"

#include <boost/asio/post.hpp>
#include <thread>

#include "ai/ai_bridge.hpp"
#include "analytics/analytics_ai_jobs.hpp"
#include "app/frame_loop.hpp"
#include "market/feed_sim.hpp"
#include "http/guard.hpp"
#include "builder/creator/builder_claude.hpp"
#include "builder/service/builder_library.hpp"
#include "http/http_server.hpp"
#include "app/app_sync.hpp"
#include "app/profiles.hpp"
#include "app/routes/routes_auth.hpp"
#include "app/routes/routes_consent.hpp"
#include "app/routes/routes_market.hpp"
#include "app/routes/routes_pages.hpp"
#include "app/routes/routes_shell.hpp"
#include "app/routes/routes_support.hpp"
#include "app/stream.hpp"
#include "core/auth.hpp"
#include "core/consent_gate.hpp"
#include "core/hwid.hpp"
#include "core/legal.hpp"
#include "core/probe.hpp"
#include "forecast/fcast_model.hpp"
#include "market/hub.hpp"
#include "market/hub_primitives.hpp"

namespace qzv::app {

namespace asio = boost::asio;

namespace {
// Worker threads for file, network and heavy work (series builds, merges, PBKDF2).
unsigned worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, so the lower limit also covers
  // that case: 0 gives 2 threads, 6 gives 6, 16 gives 8.
  return n < 2 ? 2 : (n > 8 ? 8 : n);
}
}  // namespace

// Settings, paths and the loop are kept as references, so the caller must keep all three alive
// longer than the App.
App::App(config::Settings& s, const config::Paths& p, asio::io_context& l)
    : settings(s), paths(p), loop(l), pool(worker_count()) {
  // Set before the routes and the stream are built, because both take a copy of it; a later change
  // would not reach their checks.
  bound_host = settings.str("http_host", "127.0.0.1");
  // Module constants that need the data folder (the chart pictures' folder).
  ai_bridge::init();

  // The market hub: heavy market work goes to the workers, results come back to the loop.
  hub::StateEnv env;
  env.exec.work = [this](market::Task t) { asio::post(pool, std::move(t)); };
  // A task of the market state that throws is reported, never the end of the loop.
  env.exec.loop =
      loop_guard::submit(loop, [this](std::string_view what) { loop_guard::report(hub.get(), "qzv.market", what); });
  // The recorder is created further down, after the hub. Asking through a function lets the hub be
  // built first and find the recorder later.
  env.recorder = [this] { return active_recorder(); };
  // env is not moved here, because its executors are handed to the feed, bridge and crypto
  // services below.
  hub = std::make_unique<hub::Hub>(settings, env);

  // The station store, opened here.
  store = std::make_unique<store::Store>(paths.data_dir / "ostrel.sqlite");
  // The builder's own database beside it (opened by its first use).
  create_builder();

  // The forecast runtime's part of the import probe: the self-test tree and the schema.
  fcast_model::register_probe_hooks(probe::hooks());
  // The builder's part: its components, the port table, the signals function and the
  // template library.
  builder_library::fill_probe_hooks(probe::hooks());
  // The AI Creator's part: its layout rule and system prompt over the live catalog.
  probe::add_component(probe::hooks(), builder_claude::probe_component());

  // The tape recorder, then the feeds: the simulator, the bridges and the crypto feed.
  create_recorder();
  create_feeds(env.exec);
  create_bridges(env.exec);
  create_bookmap(env.exec);
  create_crypto(env.exec);
  create_trading();
  create_forecast();

  // Must come before the stream's settings are filled below, since they copy the number; otherwise
  // the stream would keep 0.
  server_started_ms = hub::now_ms();

  auth = std::make_unique<auth::AuthManager>(settings, paths.data_dir);
  create_sync();

  legal = std::make_unique<legal::LegalStore>(paths.data_dir, paths.web_dir / "docs", std::string(config::QZV_VERSION));
  tv_consent = std::make_unique<legal::TvConsentStore>(paths.data_dir, std::string(config::QZV_VERSION));
  feed_consent = std::make_unique<legal::FeedConsentStore>(paths.data_dir, std::string(config::QZV_VERSION));
  consent_gate::GateAccounts accounts;
  // The gate gets functions instead of values because the seated account changes while the server
  // runs.
  accounts.current_account = [this] { return current_account(); };
  accounts.seated_name = [this] { return auth->seated(); };
  accounts.login_required = [this] { return auth->required(); };
  create_options();
  create_news();
  // Each service adds its own functions to this struct. All of them must be set before the gate is
  // made: the struct is moved into it, so anything added afterwards would be lost.
  consent_gate::GateServices services;
  crypto_gate_services(services);
  options_gate_services(services);
  news_gate_services(services);
  services.cancel_ai_job = [this](const std::string& account) { return cancel_ai_job(account); };
  services.builder_cancel_user = [this](const std::string& account) {
    // The builder counts its cancelled jobs in 64 bits, and the count is narrowed to int for the
    // gate.
    return static_cast<int>(_builder_cancel_user(account));
  };
  gate = std::make_unique<consent_gate::Gate>(settings, *feed_consent, accounts, std::move(services));

  create_setup();
  create_installers();
  create_analytics();
  create_phone_data();
  create_phone();

  // The shell routes copy this shared pointer when they are registered, so it has to exist before
  // register_routes; created later, they would hold null.
  shell = std::make_shared<ShellState>();

  // The stream does not exist yet at this point. Route code may reach it only through callbacks
  // that read the member when called, never by a copied pointer.
  register_routes();

  stream::StreamDeps sd;
  sd.hub = hub.get();
  sd.settings = &settings;
  sd.pool = &pool;
  sd.loop = loop.get_executor();
  sd.bound_host = bound_host;
  sd.config_file = paths.config_file;
  sd.server_started_ms = server_started_ms;
  sd.login_required = [this] { return auth->required(); };
  sd.session_user = [this](std::string_view token) { return auth->session_user(token); };
  sd.frame_rate = [] { return frame_loop::frame_rate(); };
  sd.hooks.crypto_consent = [this] { return gate->feed_allowed("binance"); };
  sd.hooks.profile_open_time = [this] { return profiles::profile_open_time(settings); };
  // Everything in sd must be set by now, as the struct is moved away here.
  stream = std::make_unique<stream::Stream>(std::move(sd));
  // Keeps the window count that health() reports.
  stream->on_count = [this](size_t n) { clients = n; };
  // Series eviction keeps what windows show and what the builder reads.
  hub->set_series_in_use([this](const std::string& symbol) {
    // The result is the union of both demands: windows on 1m and 5m with a builder reading 5m and
    // 15m keep three timeframes, the shared one counted once.
    auto tfs = stream->subscribed_timeframes(symbol);
    for (auto& tf : _builder_tfs_for(symbol)) tfs.insert(tf);
    return tfs;
  });

  frame_loop::FrameLoopDeps fd;
  fd.hub = hub.get();
  fd.settings = &settings;
  // A plain pointer, so the stream must outlive the frame loop. The member order ensures it:
  // frames is declared after stream and therefore destroyed first.
  fd.stream = stream.get();
  fd.loop = loop.get_executor();
  frames = std::make_unique<frame_loop::FrameLoop>(std::move(fd));

  lifespan = std::make_unique<Lifespan>(loop.get_executor(), pool, *store, paths.data_dir, settings);
  // A reference, so the wire functions below fill the lifespan's own hooks and not a copy.
  auto& h = lifespan->hooks;
  h.feed_sync = [this] { return gate->feeds_sync(); };
  h.feed_follow = [this] { return gate->feeds_follow(); };
  h.mark_sources_off = [this] { gate->mark_sources_off(); };
  h.frame_loop = [this] { return frames->run(); };
  h.cancel_history_reloads = [this] { frames->cancel_auto_reloads(); };
  h.requests_stopping = [this] { requests_stop.cancel(); };
  wire_feeds(h);
  wire_recorder(h);
  wire_bridges(h);
  wire_bookmap(h);
  wire_crypto(h);
  wire_options(h);
  wire_news(h);
  wire_forecast(h);
  wire_builder(h);
  wire_sync(h);
  // Takes no hooks: it connects to the frame loop and the stream, and so must follow the creation
  // of both.
  wire_trading();
  wire_installers(*lifespan);
  wire_analytics();
  wire_phone(h);
}

void App::register_websockets(http::Server& server) {
  server.websocket("/ws", [this](std::shared_ptr<http::WebSocket> ws) { return stream->websocket_endpoint(std::move(ws)); });
}

App::~App() {
  // Waits until the workers have finished their queued tasks. The pool is declared before the
  // services and would be destroyed after them, so without this a running task could use a service
  // that is already gone.
  pool.join();
  // The callback reads the stream and the builder, which are destroyed before the hub because the
  // hub is declared first. Clearing it keeps the hub from calling into them during the teardown.
  hub->set_series_in_use({});
}

std::optional<std::string> App::current_account() const { return auth->current_account(); }

std::string App::session_user_of(const http::Request& req) const {
  auto token = req.cookie(guard::SESSION_COOKIE_NAME);
  if (!token) return "";
  // A cookie whose token has no session ends as the empty name too, so callers can't tell it from
  // a missing cookie.
  return auth->session_user(*token).value_or("");
}

// Reads the hub and the window count without a lock, so call it on the event loop. Before a feed
// has filled its status block, the answer says "none" and false.
json App::health() const {
  return {{"ok", true},
          {"feed", hub->feed.value("source", "none")},
          {"connected", hub->feed.value("connected", false)},
          {"symbols", hub->states().size()},
          {"clients", clients},
          {"ts", hub::now_ms()}};
}

void App::register_routes() {
  // Every HTTP request: the Host check first (a foreign name reads nothing), then
  // the guard (token, sign-in, security headers).
  router.use(guard::make_host_check(bound_host));
  guard::GuardConfig gc;
  // Read through a function, so a token changed in the settings can take effect without
  // registering the guard again.
  gc.auth_token = [this] { return settings.str("auth_token"); };
  gc.login_required = [this] { return auth->required(); };
  gc.session_user = [this](std::string_view token) { return auth->session_user(token); };
  router.use(guard::make_guard(gc));

  auto own_page = guard::own_page_checker(bound_host);
  // Unlike session_user_of, this keeps "no session" apart from the empty name: it returns nullopt,
  // which the shell routes below rely on.
  auto session_account = [this](const http::Request& req) -> std::optional<std::string> {
    auto token = req.cookie(guard::SESSION_COOKIE_NAME);
    if (!token) return std::nullopt;
    return auth->session_user(*token);
  };

  // The market-data routes open the route table (before the trade routes).
  routes_market::MarketRouteDeps md;
  md.hub = hub.get();
  md.store = store.get();
  md.settings = &settings;
  md.pool = &pool;
  md.own_page = own_page;
  md.crypto.allowed = [this] { return gate->feed_allowed("binance"); };
  news_route_hooks(md.news);
  // The router argument is ignored because register_forecast_routes uses the App's own router, the
  // same one passed below. The callback lets the market routes choose the place of the forecast
  // routes.
  md.forecast_routes = [this](http::Router&) { register_forecast_routes(); };
  // The status route carries the same settings and crypto blocks as the stream's
  // status message (the stream is created after the routes).
  md.settings_block = [this] { return stream->settings_block(); };
  md.crypto_block = [this] { return stream->crypto_block(); };
  routes_market::register_market_routes(router, md);
  register_trading_routes();

  router.static_files("/static/", paths.web_dir);
  routes_pages::register_page_routes(router, paths.web_dir, routes_pages::pages_for({"/", "/login"}));

  routes_auth::AuthRouteDeps ad;
  ad.auth = auth.get();
  ad.pool = &pool;
  ad.own_page = own_page;
  ad.legal_accepted = [this](const std::string& user) { return legal->accepted(user); };
  ad.legal_record = [this](const std::string& user, const std::string& id) {
    json r = legal->record(user, id);
    // The store reports failure in its answer, while this callback reports it by throwing. An
    // answer without an "ok" field counts as a failure.
    if (!r.value("ok", false)) throw std::runtime_error(r.value("error", "the consent could not be recorded"));
  };
  ad.feeds_sync = [this] { return gate->feeds_sync(); };
  ad.cancel_analytics_job = [this](const std::string& user) { cancel_ai_job(user); };
  ad.cancel_all_analytics_jobs = [this] { ai_jobs().cancel_all(); };
  ad.sync_note_login = [this](const std::string& user, bool offline) { sync->runner->note_login(user, offline); };
  ad.sync_sign_out = [this](const std::string& user) { sync->runner->sign_out(user); };
  ad.stop_phone = [this] { return stop_phone(); };
  ad.cancel_builder_user = [this](const std::string& user) { _builder_cancel_user(user); };
  routes_auth::register_auth_routes(router, ad);

  routes_support::SupportRouteDeps sd;
  sd.auth = auth.get();
  sd.settings = &settings;
  sd.pool = &pool;
  sd.own_page = own_page;
  routes_support::register_support_routes(router, sd);

  routes_consent::ConsentRoutesDeps cd;
  cd.legal = legal.get();
  cd.tv = tv_consent.get();
  cd.feed = feed_consent.get();
  cd.gate = gate.get();
  cd.pool = &pool;
  cd.own_page_only = own_page;
  cd.session_account = session_account;
  cd.machine_id = [] { return hwid::machine_id(); };
  cd.docs_dir = paths.web_dir / "docs";
  cd.cancel_ai_job = [this](const std::string& account) { return cancel_ai_job(account); };
  // Kept as a member because registered handlers may call into the object. It is declared before
  // the router, so the router is destroyed first.
  consent_routes = std::make_unique<routes_consent::ConsentRoutes>(cd);
  consent_routes->register_routes(router);

  ShellDeps shd;
  shd.state = shell;
  shd.store = store.get();
  shd.own_page = own_page;
  shd.seated_account = [this, session_account](const http::Request& req) -> std::optional<std::string> {
    // Without required sign-in, a request that has no session acts under the empty name. With
    // required sign-in, the missing account stays nullopt.
    if (!auth->required()) return session_account(req).value_or("");
    return session_account(req);
  };
  register_shell_routes(router, shd);
  register_dash_routes();

  register_setup_routes();
  register_installer_routes();
  register_analytics_routes();
  register_phone_routes();

  routes_pages::register_page_routes(
      router, paths.web_dir, routes_pages::pages_for({"/deepdom", "/ladder", "/analytics", "/builder", "/builderguide"}));
  register_analytics_window_routes();
  register_analytics_ai_routes();
  register_analytics_auto_routes();
  register_builder_routes();
  routes_pages::register_page_routes(router, paths.web_dir, routes_pages::pages_for({"/dashboard", "/journal"}));

  router.get("/healthz", [this](http::Request&) { return http::Response::json(health()); });
}

}  // namespace qzv::app
