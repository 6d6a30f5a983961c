#pragma once
// The lifespan of the server: the start-up that runs after the composition root
// has created every service and before the first request, and the shutdown that
// runs when the HTTP server stops. Services that later parts of the system bring
// (bridge listeners, the simulator, the builder, ...) plug in through the hooks
// below at the place their start and stop belong; an empty hook is a service that
// is not part of this build, and its step is skipped.
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <string>

#include "app/tasks.hpp"
#include "core/config.hpp"
#include "core/store.hpp"
#include "platform/json_out.hpp"

namespace qzv::app {

// The outcome of starting a listener: a socket error (a busy port) is told apart
// from other failures, because two listeners only warn about it.
struct ListenOutcome {
  bool ok = true;
  bool socket_error = false;
  std::string error;
};

// One automatic bridge install: its record (`done`, `reason`, or the installer's
// fields) and the installer, which runs in a worker thread with the data folder.
struct AutoInstall {
  AutoInstall(std::string task_name, double wait_s, std::string log_name)
      : name(std::move(task_name)), delay_s(wait_s), logger(std::move(log_name)) {}
  std::string name;         // for the task list
  double delay_s = 0;
  std::string logger;       // where a failure is logged
  json record = json{{"done", false}, {"reason", "not checked yet"}};
  std::function<json(const std::filesystem::path& data_dir)> installer;
};

struct LifespanHooks {
  // Start-up.
  std::function<json()> research_repair_once;  // in a worker; failures are warnings
  std::function<ListenOutcome()> start_nt8_listener;
  std::function<ListenOutcome()> start_mt5_listener;
  std::function<ListenOutcome()> start_atas_listener;
  std::function<ListenOutcome()> start_bookmap_listener;
  std::string mt5_port, atas_port;  // for the busy-port warnings
  std::function<void()> start_news;
  std::function<Task<void>()> feed_sync;
  std::function<void()> forecaster_attach;  // notifier (drain scheduled on the loop) and model look-up
  std::function<void()> builder_start;
  std::function<Task<void>()> sync_reopen;  // reopen, sweep backup files, retention sweep
  std::function<Task<void>()> frame_loop;
  std::function<Task<void>()> simulator_guard;
  std::function<Task<void>()> feed_follow;  // the 60-second follow-up of the outside sources
  std::function<Task<void>()> sync_watch;

  // The first step of the stop (begin_stop), before the HTTP server waits for its
  // running requests: each tells a long operation that a request may wait for to
  // end now. They only set flags and cancel; the shutdown below still runs every
  // stop step in its order.
  std::function<void()> sync_stopping;     // rounds and hub calls of the sync thread
  std::function<void()> requests_stopping;  // chart AI analyses in flight

  // Shutdown.
  std::function<void()> cancel_ai_jobs;
  std::function<void()> sync_close;
  std::function<Task<void>()> builder_stop;
  std::function<Task<void>()> stop_crypto;  // its stream closed and its tasks ended
  std::function<void()> stop_simulator;
  std::function<Task<void>()> stop_news;
  std::function<Task<void>()> stop_news_events;
  std::function<Task<void>()> close_options;
  std::function<void()> mark_sources_off;
  std::function<void()> stop_nt8_listener;
  std::function<void()> stop_mt5_listener;
  std::function<void()> stop_atas_listener;
  std::function<void()> stop_bookmap_listener;
  std::function<Task<void>()> forecaster_detach;  // worker stopped, results merged, learners saved
  std::function<void()> stop_tape;
  std::function<void()> stop_analytics_days;
  std::function<void()> cancel_history_reloads;
  std::function<Task<void>()> stop_tunnel;
  std::function<Task<void>()> stop_phone;
};

// Start-up failed at a step that ends it (the NinjaTrader or Bookmap listener).
struct StartupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Lifespan {
 public:
  Lifespan(boost::asio::any_io_executor loop, boost::asio::thread_pool& pool, store::Store& store,
           std::filesystem::path data_dir, const config::Settings& settings);

  LifespanHooks hooks;
  AutoInstall bridge_auto{"bridge-auto-install", 2.0, "qzv.bridge"};
  AutoInstall mt5_auto{"mt5-auto-install", 2.5, "qzv.mt5install"};
  AutoInstall atas_auto{"atas-auto-install", 3.0, "qzv.atas"};

  // Throws StartupError when a step that ends the start-up fails.
  Task<void> startup();
  // Runs once, on the loop, as soon as the stop is asked for: the requests that
  // wait for a long operation answer, so the HTTP server's drain ends within its
  // bounds whatever a peer does. shutdown() follows once the server has stopped.
  void begin_stop();
  Task<void> shutdown();

  TaskSet& tasks() { return tasks_; }
  bool timer_granted() const { return timer_granted_; }

 private:
  Task<void> auto_install_task(AutoInstall& job);
  Task<void> feed_follow_task();
  Task<void> follow_round();

  boost::asio::any_io_executor loop_;
  boost::asio::thread_pool& pool_;
  store::Store& store_;
  std::filesystem::path data_dir_;
  const config::Settings& settings_;
  TaskSet tasks_;
  bool timer_granted_ = false;
  bool stop_begun_ = false;
};

// The one-time removal of the retired AI data (keys, the scalp_grades table and
// the folder `ai` in the data folder). Blocking: runs in a worker thread. Answers
// {ran, kv, scalp_grades, files, errors}; never throws.
json remove_retired_ai_data(store::Store& store, const std::filesystem::path& data_dir);

inline constexpr const char* AI_REMOVED_KEY = "qzv.ai.removed";
inline constexpr const char* AI_REMOVED_MARK = "1.9.108";
inline constexpr double FEED_FOLLOW_S = 60.0;

}  // namespace qzv::app
