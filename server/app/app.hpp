#pragma once
// The composition root: every long-lived service of the server, created once in a
// fixed order and wired with callbacks; the web application's routes and guard.
// Creating it starts nothing: listeners, tasks and threads are started by the
// lifespan's start-up. Services that later parts of the system bring are added
// here in their place of the creation order.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "http/http_router.hpp"
#include "app/lifespan.hpp"
#include "platform/process.hpp"
#include "app/phone/phone_data.hpp"
#include "app/builder_blocks.hpp"
#include "app/ai_contexts.hpp"
#include "core/config.hpp"
#include "core/store.hpp"
#include "platform/tasks.hpp"

namespace qzv::hub {
class Hub;
class SymbolState;
using StatePtr = std::shared_ptr<SymbolState>;
}
namespace qzv::auth {
class AuthManager;
}
namespace qzv::legal {
class LegalStore;
class TvConsentStore;
class FeedConsentStore;
}  // namespace qzv::legal
namespace qzv::consent_gate {
class Gate;
}
namespace qzv::routes_consent {
class ConsentRoutes;
}

namespace qzv::feed {
class SimFeed;
}
namespace qzv::market {
struct Executors;
class TickRecorder;
}
namespace qzv::stream {
class Stream;
}
namespace qzv::frame_loop {
class FrameLoop;
}
namespace qzv::http {
class Server;
}

namespace qzv::consent_gate {
struct GateServices;
}
namespace qzv::routes_market {
struct NewsHooks;
}
namespace qzv::analytics_days {
class AnalyticsDays;
}
namespace qzv::dashboard {
struct Calendar;
}
namespace qzv::analytics_ai {
class AiJobs;
struct Overlays;
struct InputSources;
}  // namespace qzv::analytics_ai
namespace qzv::analytics_auto {
class AutoPlanner;
}
namespace qzv::ai_alerts {
class AiLevelBook;
}

namespace qzv::phone {
class PhoneServer;
}
namespace qzv::tunnel {
class Tunnel;
}

namespace qzv::app {

class ShellState;

// The services that join the composition root from files of their own; each
// file defines its struct and the App functions that create and wire it.
struct BridgeParts;     // app_bridges.cpp: NinjaTrader, MetaTrader 5 and ATAS listeners
struct BookmapParts;    // app_bookmap.cpp: the Bookmap listener and the bridge clock checks
struct CryptoParts;     // app_crypto.cpp: the crypto feed
struct RecorderParts;   // app_recorder.cpp: the tape recorder
struct SetupParts;      // app_setup.cpp: hub address, update channel, screenshots
struct InstallerParts;  // app_installers.cpp: the bridge add-on installers
struct TradingParts;    // app_trading.cpp: the paper engine and the order router
struct AnalyticsParts;  // app_analytics.cpp: the chart AI analysis and the analytics helpers
struct OptionsParts;    // app_options.cpp: the option levels from Cboe
struct NewsParts;       // app_news.cpp: the economic calendar and the news markers
struct ForecastParts;   // app_forecast.cpp: the forecast engine and its driver
struct AnalyticsAiParts;  // app_analytics_ai.cpp: the AI analysis jobs and the auto mode
struct SyncParts;         // app_sync.cpp: the strategy sync runner
struct BuilderParts;      // app_builder.cpp: the builder database, its start-up repair and the builder service
struct PhoneParts;        // app_phone.cpp: pairing, the phone server, the phone seat, the tunnel
struct BuilderTask;
struct BuilderCtxDeps;
using BuilderTaskPtr = std::shared_ptr<BuilderTask>;

// Where the phone server listens: every IPv4 address of the machine.
inline constexpr std::string_view PHONE_LISTEN_HOST = "0.0.0.0";
// The test seam's address that keeps the phone server of a test run on loopback.
inline constexpr std::string_view PHONE_HOST_ENV = "QZV_TEST_PHONE_HOST";
// PHONE_LISTEN_HOST, or the test seam's loopback literal when one is installed.
std::string phone_listen_host();

inline constexpr const char* APP_TITLE = "Morvane Trading Station";
inline constexpr const char* APP_VERSION = "1.0";

class App {
 public:
  // bound_host: the address the HTTP server binds (the own-page check's own name).
  App(config::Settings& settings, const config::Paths& paths, boost::asio::io_context& loop);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  config::Settings& settings;
  const config::Paths& paths;
  boost::asio::io_context& loop;
  boost::asio::thread_pool pool;

  // In creation order.
  std::unique_ptr<hub::Hub> hub;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<feed::SimFeed> sim;
  int64_t server_started_ms = 0;
  std::unique_ptr<auth::AuthManager> auth;
  std::unique_ptr<legal::LegalStore> legal;
  std::unique_ptr<legal::TvConsentStore> tv_consent;
  std::unique_ptr<legal::FeedConsentStore> feed_consent;
  std::unique_ptr<consent_gate::Gate> gate;
  std::shared_ptr<ShellState> shell;
  std::unique_ptr<routes_consent::ConsentRoutes> consent_routes;
  http::Router router;
  // The websocket stream to the windows and the frame loop that paces it.
  std::unique_ptr<stream::Stream> stream;
  std::unique_ptr<frame_loop::FrameLoop> frames;
  std::unique_ptr<Lifespan> lifespan;
  // Cancelled at the first step of the stop (Lifespan::begin_stop): requests that
  // wait for a long call of their own end it.
  process::CancelToken requests_stop;

  std::shared_ptr<BridgeParts> bridges;
  std::shared_ptr<BookmapParts> bookmap;
  std::shared_ptr<CryptoParts> crypto;
  std::shared_ptr<RecorderParts> recorder;
  std::shared_ptr<SetupParts> setup;
  std::shared_ptr<InstallerParts> installers;
  std::shared_ptr<TradingParts> trading;
  std::shared_ptr<AnalyticsParts> analytics;
  std::shared_ptr<OptionsParts> options;
  std::shared_ptr<NewsParts> news;
  std::shared_ptr<ForecastParts> forecast;
  std::shared_ptr<AnalyticsAiParts> analytics_ai;
  std::shared_ptr<PhoneParts> phone;
  std::shared_ptr<BuilderParts> builder;
  std::shared_ptr<SyncParts> sync;

  // What the builder's option block reads of the option service.
  struct OptionsReader {
    using PriceAt = std::function<std::optional<double>(std::string_view root, int64_t ms)>;
    std::function<std::optional<std::string>(const std::string& root)> root_key;  // the futures root's index key
    std::function<int64_t(int64_t ms)> last_window_open;
    std::function<std::string(int64_t ms, int64_t now)> et_text;
    std::function<std::optional<int64_t>(const std::string& key)> last_ok;  // the last confirmed answer
    std::function<json(const std::string& root, int64_t from_ms, PriceAt fut_price_at)> payload_for;
    // Keeps the polling of the root's underlying awake (the analytics window asks).
    std::function<bool(const std::string& root)> note_demand;
    std::function<json()> state;  // the service's state answer
  };
  OptionsReader options_reader;
  // The analytics window's days service (app_analytics.cpp).
  std::shared_ptr<analytics_days::AnalyticsDays> analytics_days_svc;
  // The days answer as a window gets it, the station's running day spliced in
  // (status, bytes); the builder's analytics block and the analytics AI jobs ask
  // through it and so share the service's kept answers. On the event loop.
  using DaysBytes = std::shared_ptr<const std::string>;
  tasks::Task<std::pair<int, DaysBytes>> analytics_days_answer(std::string root, int days, int64_t row_ticks,
                                                              double va_pct, std::string tf);
  // The last days answer given for a root: its bytes and the splice and price
  // space cut out of them (null when the splice changed nothing).
  struct DaysSeen {
    DaysBytes body;
    json splice;
    json space;
  };
  std::shared_ptr<const DaysSeen> analytics_seen(const std::string& root) const;
  // The futures price callback of a root in the chart's price space, decided now
  // on the loop; called from a worker.
  OptionsReader::PriceAt fut_price_at_for(const std::string& root);
  // The calendar view of a market (root, hours ahead) for the AI contexts; empty
  // until the news service joins the station (the contexts then carry no events).
  std::function<json(const std::string& root, int64_t hours)> news_payload_for;
  // The news markers of a market (root, from, to in epoch ms, the days answer's day
  // objects as day ranges) for the analytics AI inputs; empty without the service.
  std::function<json(const std::string& root, int64_t from_ms, int64_t to_ms, const json& day_ranges)>
      news_events_payload_for;
  // The analytics window's AI analysis (app_analytics_ai.cpp): the one job table
  // and auto planner, the data loader of one job and the auto mode's beat.
  analytics_ai::AiJobs& ai_jobs();
  analytics_auto::AutoPlanner& auto_planner();
  // The loader of one job (account, root, days, timeframe, switches copied now).
  std::function<Task<json>()> ai_context_factory(const std::string& account, const std::string& root, int days,
                                                 const std::string& tf,
                                                 const std::optional<analytics_ai::Overlays>& overlays);
  // The loader's two outside reads: the option service's payload and the news markers.
  analytics_ai::InputSources ai_input_sources();
  // Cancels the account's active AI job; true when one was stopped.
  bool cancel_ai_job(const std::string& account);
  void analytics_auto_tick(int64_t now_ms);
  json auto_run(const std::string& account, const std::string& root);
  // Resolves once the stored run parameters have been read (at most about 5 s).
  Task<void> autorun_ready();
  void auto_run_save(const std::string& account, const std::string& root, const json& run);
  std::string auto_provider(const json& run) const;
  std::string auto_running_root(const std::string& account) const;
  bool auto_cancel(const std::string& account, const std::optional<std::string>& root = std::nullopt);

  // AI level marks and alerts (app_analytics.cpp): the one level book with the
  // station store, the latest result per account and market, the marks view for
  // the station's current contract, the done hook of the AI jobs, the beat and
  // the status block. All on the event loop.
  ai_alerts::AiLevelBook& ai_level_book();
  // The book's marks view {ts, paint, marks, expires} of a market without the
  // marks of another contract than the one the station holds now for that root.
  json _ai_book_marks(const std::string& account, const std::string& root, int64_t now_ms);
  // The newest ok result of (account, root) since the start: {ts, meta, result}.
  std::optional<json> ai_latest(const std::string& account, const std::string& root) const;
  // The done hook of the analytics AI jobs (awaits the account's book load).
  Task<void> _ai_on_done(std::string account, json params, json result);
  // Low, high and last of the root's prints since its previous beat; all empty
  // without prints or price. Moves the root's watermark.
  struct AiSpan {
    std::optional<double> lo;
    std::optional<double> hi;
    std::optional<double> last;
  };
  AiSpan _ai_alert_span(const std::string& root, const hub::SymbolState& state, int64_t now_ms);
  // The once-a-second alert beat of the seated account.
  void ai_alert_tick(int64_t now_ms);
  // The status message's aiAlert block {epoch, seq, marksTs}, or null.
  json _ai_alert_status();

  // The bridge clock line of the NinjaTrader setup card (text, warning), filled by
  // the clock checks; empty until they exist.
  std::function<std::pair<std::string, bool>()> bridge_clock_line;
  // The crypto feed's reseed of a pair (by root) for the history reload; empty
  // without the crypto feed.
  std::function<void(const std::string& root)> crypto_reseed;

  // What a paired phone shows and does (phone_data.cpp, phone_book.cpp,
  // phone_act.cpp); the phone server calls its four callbacks.
  std::unique_ptr<PhoneData> phone_data;
  // The phone seat: the account that switched phone access on; none while nobody did.
  std::optional<PhoneSeat> phone_seat() const;
  // The phone server (app_phone.cpp).
  phone::PhoneServer& phone_server();
  // The phone's fields of the builder's station status for an account:
  // {running, paired, seat}.
  json phone_station_fields(const std::string& account) const;
  // The phone tunnel through the account hub (app_phone.cpp).
  tunnel::Tunnel& phone_tunnel();
  // Stops the tunnel and forgets its secret in the clear.
  Task<void> stop_tunnel();
  // Stops the tunnel, then the phone server without signing phones off, and
  // lets the stored phone state land (sign-out, another account's sign-in,
  // shutdown).
  Task<void> stop_phone();
  // The builder's two phone lists (app_builder.cpp): its phone rows of an account
  // (on the loop), and the shared signals of a market with the armed strategies (on
  // a worker; the signals stay empty until the builder keeps a signal index).
  json builder_phone_events(const std::string& account, int64_t limit) const;
  // The builder service's opaque token of an account (16 hex digits, a new salt
  // with every service): the alert windows tell their accounts apart by it.
  std::string builder_acct(const std::string& account) const;
  PhoneSignals builder_phone_signals(const std::string& account, const std::string& root,
                                     std::optional<int64_t> since) const;

  // The builder's one-second check and its glue (app_builder.cpp). All on the loop
  // unless said otherwise.
  // The gate on every slow beat: the upkeep, then at most one check task.
  void builder_tick(int64_t now_ms);
  // The rights record of an account {tv, cboe, options, research, calendar}; reads
  // consent files: a worker.
  json _builder_rights(const std::string& account) const;
  // Whether the account key is the seated account's (no file, no network).
  bool _builder_may_start(const std::string& user_key) const;
  // Starts a builder background task and keeps it until it ends; throws without a
  // running loop (before the work is created).
  BuilderTaskPtr _builder_spawn(std::function<Task<void>()> work);
  // The lifespan's builder start and stop.
  void _builder_start();
  // The builder context's analytics and option fetches and its calendar block
  // (builder_blocks.cpp).
  tasks::Task<BlockFetch> _builder_fetch_analytics(std::string root);
  tasks::Task<BlockFetch> _builder_fetch_gex(std::string root, int64_t now);
  json _builder_news_block(const std::string& root, int64_t now, std::vector<std::string>& notes);
  // Fresh registries of the builder's AI runs and AI Creator builds on this loop.
  void _builder_registries();
  Task<void> _builder_stop();
  // Cancels an account's AI work and deletes its pictures; the cancelled jobs.
  int64_t _builder_cancel_user(const std::string& account);
  void _builder_upkeep(int64_t now_ms);
  void _builder_sweep_tick(int64_t now_ms);
  // The builder's demand: timeframes of a contract, contracts that need a forecast.
  std::set<std::string> _builder_tfs_for(const std::string& contract) const;
  std::set<std::string> _builder_forecast_symbols(int64_t now_ms) const;

  // The connected websocket windows (the stream keeps the count).
  size_t clients = 0;
  std::string bound_host;

  // Who sits at the station now: nobody (nullopt), or the seated account, or the
  // empty name on a run without required sign-in.
  std::optional<std::string> current_account() const;
  // The account of the request's session cookie, or the empty name without one.
  std::string session_user_of(const http::Request& req) const;

  // Registers the websocket /ws of the windows on the server (upgrades bypass the
  // router, so the server is needed here).
  void register_websockets(http::Server& server);

  // The /healthz answer.
  json health() const;

 private:
  void register_routes();
  void create_feeds(const market::Executors& exec);
  void wire_feeds(LifespanHooks& hooks);

  // Each pair: create (in the creation order, before the routes), then wire (after
  // the stream, the frame loop and the lifespan exist: their hooks are filled).
  // The builder database, right after the station store (before the feeds).
  void create_builder();
  void wire_builder(LifespanHooks& hooks);
  // What the builder's market contexts read of the station.
  BuilderCtxDeps builder_ctx_deps();
  // The forecaster's block of a contract, or null.
  json builder_forecast_payload(const std::string& contract) const;
  // The sync runner, right after the sign-in manager; attaches it to the builder service.
  void create_sync();
  void wire_sync(LifespanHooks& hooks);
  void create_recorder();
  market::TickRecorder* active_recorder() const;  // the hub's one cheap call per event
  void wire_recorder(LifespanHooks& hooks);
  void create_bridges(const market::Executors& exec);
  void wire_bridges(LifespanHooks& hooks);
  void create_bookmap(const market::Executors& exec);
  void wire_bookmap(LifespanHooks& hooks);
  void create_crypto(const market::Executors& exec);
  void crypto_gate_services(consent_gate::GateServices& services);
  void wire_crypto(LifespanHooks& hooks);
  // The paper engine (after the feeds) and the order router; the trade routes;
  // the frame loop's pump and the stream's paper trading block.
  void create_trading();
  void register_trading_routes();
  // The dashboard routes (after the shell state exists).
  void register_dash_routes();
  void wire_trading();
  void create_setup();
  void register_setup_routes();
  void create_installers();
  void register_installer_routes();
  void wire_installers(Lifespan& lifespan);
  void create_analytics();
  void create_options();
  void options_gate_services(consent_gate::GateServices& services);
  void wire_options(LifespanHooks& hooks);
  void create_news();
  void news_gate_services(consent_gate::GateServices& services);
  void news_route_hooks(routes_market::NewsHooks& hooks);
  // The dashboard's calendar record: the switch, the consent, the events held and
  // the service's last fetch; none before the calendar service exists.
  std::optional<dashboard::Calendar> calendar_record() const;
  // The journal's market context of a moment: the chart AI's wide context of the
  // contract for the series of `tf` (fetched or built) and the window's view.
  Task<json> journal_market(hub::StatePtr state, std::string tf, json view);
  void wire_news(LifespanHooks& hooks);
  void create_forecast();
  void register_forecast_routes();
  void wire_forecast(LifespanHooks& hooks);
  // The contracts armed strategies read a forecast of (the builder fills it).
  std::set<std::string> builder_forecast_symbols() const;
  json recorder_stats() const;
  void register_analytics_routes();
  // The analytics window's routes (routes_analytics.cpp, routes_analytics_ai.cpp).
  void register_analytics_window_routes();
  void register_analytics_ai_routes();
  void register_analytics_auto_routes();
  // The builder window's routes (routes_builder.cpp), wired in app_builder.cpp.
  void register_builder_routes();
  void wire_analytics();
  void create_phone_data();
  void create_phone();
  void register_phone_routes();
  void wire_phone(LifespanHooks& hooks);
  void create_analytics_ai();
  void wire_analytics_ai();
  void ensure_autorun_loaded();
  Task<json> ai_load(std::string account, std::string root, int days, std::string tf,
                     analytics_ai::Overlays overlays);
  void auto_start(const std::string& account, const std::string& root, const json& run, double now_s);
  ai_contexts::ContextDeps context_deps() const;
};

}  // namespace qzv::app
