#include "app/lifespan.hpp"

#include <boost/asio/co_spawn.hpp>

#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/timer_resolution.hpp"
#include "platform/u8path.hpp"

namespace qzv::app {

namespace fs = std::filesystem;

Lifespan::Lifespan(boost::asio::any_io_executor loop, boost::asio::thread_pool& pool, store::Store& store,
                   fs::path data_dir, const config::Settings& settings)
    : loop_(loop), pool_(pool), store_(store), data_dir_(std::move(data_dir)), settings_(settings), tasks_(loop) {}

namespace {

const char* kind_of(const std::exception& e) {
  if (dynamic_cast<const store::StoreError*>(&e)) return "StoreError";
  if (dynamic_cast<const fs::filesystem_error*>(&e)) return "OSError";
  return "Error";
}

}  // namespace

json remove_retired_ai_data(store::Store& store, const fs::path& data_dir) {
  auto logger = log::get("qzv.ai");
  json report = {{"ran", false}, {"kv", 0}, {"scalp_grades", 0}, {"files", 0}, {"errors", json::array()}};
  try {
    if (!store.get_kv(AI_REMOVED_KEY).is_null()) return report;
  } catch (const std::exception& e) {
    report["errors"].push_back(std::string("marker: ") + kind_of(e));
    logger->warn("AI Analytics removal: the marker is not readable: {}", e.what());
    return report;
  }
  report["ran"] = true;
  try {
    json dropped = store.drop_ai_analytics({"qzv.ai", "qzv.ai.seen", "qzv.ai.biasHold"});
    report["kv"] = dropped.value("kv", 0);
    report["scalp_grades"] = dropped.value("scalp_grades", 0);
  } catch (const std::exception& e) {
    report["errors"].push_back(std::string("store: ") + kind_of(e));
    logger->warn("AI Analytics removal: kv/scalp_grades not deleted: {}", e.what());
  }
  fs::path folder = data_dir / "ai";
  std::error_code ec;
  auto status = fs::symlink_status(folder, ec);
  if (!ec && fs::exists(status)) {
    try {
      // A link is not followed: removing it as a folder fails and nothing behind it goes.
      if (fs::is_symlink(status) || !fs::is_directory(status))
        throw fs::filesystem_error("not a plain folder", folder, std::make_error_code(std::errc::not_a_directory));
      int64_t files = 0;
      for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_directory(ec) || it->is_symlink(ec)) ++files;
      std::error_code removed;
      fsutil::remove_tree(folder, removed);
      if (removed) throw fs::filesystem_error("cannot remove", folder, removed);
      report["files"] = files;
    } catch (const std::exception& e) {
      report["errors"].push_back(std::string("folder: ") + kind_of(e));
      logger->warn("AI Analytics removal: {} not deleted: {}", u8path::to_utf8(folder), e.what());
    }
  }
  if (!report["errors"].empty()) return report;
  try {
    store.set_kv(AI_REMOVED_KEY, AI_REMOVED_MARK);
  } catch (const std::exception& e) {
    report["errors"].push_back(std::string("marker: ") + kind_of(e));
    logger->warn("AI Analytics removal: the marker is not written: {}", e.what());
    return report;
  }
  logger->info("AI Analytics removed ({}): {} kv entries, {} scalp grades, {} files deleted", AI_REMOVED_MARK,
               report["kv"].get<int64_t>(), report["scalp_grades"].get<int64_t>(), report["files"].get<int64_t>());
  return report;
}

Task<void> Lifespan::startup() {
  stop_begun_ = false;
  // 1. Timer resolution.
  timer_granted_ = timer_resolution::begin_1ms();
  // 2. The store, closed by an earlier shutdown in this process.
  if (store_.is_closed()) store_.reopen();
  // 3. One-time removal of retired AI data.
  try {
    auto removal = [this] { return remove_retired_ai_data(store_, data_dir_); };
    co_await on_worker(pool_, removal);
  } catch (const std::exception& e) {
    log::get("qzv.ai")->warn("AI Analytics removal failed: {}", e.what());
  }
  // 4. One-time repair of retired research nodes in the builder's database.
  if (hooks.research_repair_once) {
    try {
      auto repair = hooks.research_repair_once;
      co_await on_worker(pool_, repair);
    } catch (const std::exception& e) {
      log::get("qzv.builder")->warn("AI research repair failed: {}", e.what());
    }
  }
  // 5-8. Bridge listeners: a busy MetaTrader 5 or ATAS port only warns.
  if (hooks.start_nt8_listener) {
    auto o = hooks.start_nt8_listener();
    if (!o.ok) throw StartupError(o.error);
  }
  auto optional_listener = [](const std::function<ListenOutcome()>& start, const char* logger, const char* what,
                              const std::string& port) {
    auto o = start();
    if (o.ok) return;
    if (!o.socket_error) throw StartupError(o.error);
    log::get(logger)->warn("{} bridge port {} busy: {}", what, port, o.error);
  };
  if (settings_.flag("mt5_enabled") && hooks.start_mt5_listener)
    optional_listener(hooks.start_mt5_listener, "qzv.mt5", "MT5", hooks.mt5_port);
  if (settings_.flag("atas_enabled") && hooks.start_atas_listener)
    optional_listener(hooks.start_atas_listener, "qzv.atas", "ATAS", hooks.atas_port);
  if (settings_.flag("bookmap_enabled") && hooks.start_bookmap_listener) {
    auto o = hooks.start_bookmap_listener();
    if (!o.ok) throw StartupError(o.error);
  }
  // 9-13. Services.
  if (hooks.start_news) hooks.start_news();
  if (hooks.feed_sync) co_await hooks.feed_sync();
  if (hooks.forecaster_attach) hooks.forecaster_attach();
  if (hooks.builder_start) hooks.builder_start();
  if (hooks.sync_reopen) co_await hooks.sync_reopen();
  // 14. Background tasks, in this order.
  if (hooks.frame_loop) tasks_.spawn("frame-loop", hooks.frame_loop);
  if (hooks.simulator_guard) tasks_.spawn("simulator-guard", hooks.simulator_guard);
  for (AutoInstall* job : {&bridge_auto, &mt5_auto, &atas_auto})
    if (job->installer) tasks_.spawn(job->name, [this, job] { return auto_install_task(*job); });
  if (hooks.feed_follow) tasks_.spawn("feed-follow", [this] { return feed_follow_task(); });
  if (hooks.sync_watch) tasks_.spawn("sync-watch", hooks.sync_watch);
}

Task<void> Lifespan::auto_install_task(AutoInstall& job) {
  if (!co_await sleep_for(std::chrono::milliseconds(static_cast<int64_t>(job.delay_s * 1000)))) co_return;
  // The installer's failure is caught on the worker, so nothing is thrown across
  // the await.
  auto install = [installer = job.installer, dir = data_dir_, logger = job.logger] {
    try {
      return installer(dir);
    } catch (const std::exception& e) {
      log::get(logger)->warn("auto install failed: {}", e.what());
      return json{{"done", false}, {"error", e.what()}};
    }
  };
  json result = co_await on_worker(pool_, install);
  if (result.is_object())
    for (auto& [k, v] : result.items()) job.record[k] = v;
}

Task<void> Lifespan::feed_follow_task() {
  const auto period = std::chrono::milliseconds(static_cast<int64_t>(FEED_FOLLOW_S * 1000));
  // A failure of one round is logged and the timer goes on; the round's own
  // coroutine catches, so nothing is thrown across this await.
  while (co_await sleep_for(period)) co_await follow_round();
}

Task<void> Lifespan::follow_round() {
  try {
    co_await hooks.feed_follow();
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    log::get("qzv.feeds")->error("feed follow-up failed: {}", e.what());
  } catch (const std::exception& e) {
    log::get("qzv.feeds")->error("feed follow-up failed: {}", e.what());
  }
}

void Lifespan::begin_stop() {
  if (stop_begun_) return;
  stop_begun_ = true;
  if (hooks.sync_stopping) hooks.sync_stopping();
  if (hooks.requests_stopping) hooks.requests_stopping();
}

Task<void> Lifespan::shutdown() {
  begin_stop();
  tasks_.cancel_all();                                       // 1
  if (hooks.cancel_ai_jobs) hooks.cancel_ai_jobs();          // 2
  if (hooks.sync_close) hooks.sync_close();                  // 3
  if (hooks.builder_stop) co_await hooks.builder_stop();     // 4
  co_await tasks_.wait_all();                                // 5
  if (hooks.stop_crypto) co_await hooks.stop_crypto();       // 6
  if (hooks.stop_simulator) hooks.stop_simulator();
  if (hooks.stop_news) co_await hooks.stop_news();
  if (hooks.stop_news_events) co_await hooks.stop_news_events();
  if (hooks.close_options) co_await hooks.close_options();
  if (hooks.mark_sources_off) hooks.mark_sources_off();      // 7
  if (hooks.stop_nt8_listener) hooks.stop_nt8_listener();    // 8
  if (hooks.stop_mt5_listener) hooks.stop_mt5_listener();
  if (hooks.stop_atas_listener) hooks.stop_atas_listener();
  if (hooks.stop_bookmap_listener) hooks.stop_bookmap_listener();
  if (hooks.forecaster_detach) co_await hooks.forecaster_detach();  // 9
  if (hooks.stop_tape) hooks.stop_tape();                    // 10
  if (hooks.stop_analytics_days) hooks.stop_analytics_days();
  if (hooks.cancel_history_reloads) hooks.cancel_history_reloads();  // 11
  if (hooks.stop_tunnel) co_await hooks.stop_tunnel();       // 12
  if (hooks.stop_phone) co_await hooks.stop_phone();
  store_.close();                                            // 13
  if (timer_granted_) timer_resolution::end_1ms();           // 14
  timer_granted_ = false;
}

}  // namespace qzv::app
