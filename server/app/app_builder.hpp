#pragma once
// The composition root's builder: the one builder database (BUILDER_STORE), the
// builder service over it, and the one-time repair of retired research nodes that
// the start-up runs over the database.
#include <boost/asio/cancellation_signal.hpp>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "app/builder_ctx.hpp"
#include "builder/creator/builder_claude.hpp"
#include "builder/service/builder_service.hpp"
#include "builder/service/builder_store.hpp"
#include "platform/json_out.hpp"

namespace qzv::builder_ai {
class BuilderAiJobs;
}
namespace qzv::builder_claude {
class BuildJobs;
}

namespace qzv::app {

inline constexpr double BUILDER_STUCK_S = 60.0;       // a check running this long is reported
inline constexpr int64_t BUILDER_SWEEP_MS = 60000;     // the AI Creator picture sweep's cadence
inline constexpr double BUILDER_STOP_WAIT_S = 5.0;     // how long the stop waits for background tasks

// One builder background task: its cancellation and whether it ended.
struct BuilderTask {
  boost::asio::cancellation_signal signal;
  bool done = false;
};
using BuilderTaskPtr = std::shared_ptr<BuilderTask>;

// The builder's state that belongs to the running event loop, made fresh by every
// lifespan start: the gate of the one-second check, the registry of background
// tasks (an ended task leaves it), the picture sweep record and the context's
// caches and registers.
struct BuilderLive {
  bool running = false;        // a check task is active
  double run_at = 0;           // its start, monotonic seconds
  bool stuck_noted = false;    // the long-run notice was given for it
  bool refusal_noted = false;  // the status message told of a refused builder.sqlite
  BuilderTaskPtr run_task;
  std::list<BuilderTaskPtr> bg;
  int64_t sweep_at = 0;        // epoch ms of the last picture sweep start
  BuilderTaskPtr sweep_task;
  std::shared_ptr<BuilderCtx> ctx;
};

struct BuilderParts {
  // BUILDER_STORE: made without an explicit path, so every opening resolves the
  // data folder anew.
  std::shared_ptr<builder_store::BuilderStore> store;
  // The builder service over that store. Callers copy the pointer on the loop before
  // use: a lifespan start may replace the service with a fresh one.
  std::shared_ptr<builder_service::BuilderService> service;
  std::shared_ptr<BuilderLive> live = std::make_shared<BuilderLive>();
  // The registries of the builder's Custom AI runs and of the AI Creator's builds;
  // made anew by every lifespan start, since they belong to the running loop.
  std::shared_ptr<builder_ai::BuilderAiJobs> ai_jobs;
  std::shared_ptr<builder_claude::BuildJobs> builds;
  // The gate's monotonic clock in seconds; empty: the steady clock (tests inject).
  std::function<double()> mono_s;
  // Options of every fresh service (tests inject the evaluation and clocks); the
  // start fills the pool and the start hook.
  builder_service::ServiceOptions service_options;
  // Fills the context's dependencies the composition root does not know (tests:
  // a counting rows reader).
  std::function<void(BuilderCtxDeps&)> ctx_deps_hook;
  // The AI Creator's picture store, one per station.
  std::shared_ptr<builder_claude::UploadStore> uploads;
  // The picture store's hooks (workers call them): the sweep of pictures older than
  // an hour, the removal of one account's or of all pictures and partial files.
  std::function<void()> sweep_pictures;
  std::function<void(const std::string& account)> clear_pictures;
  std::function<void()> clear_all_pictures;
  // The pictures written before a moment (epoch ms): the start's wipe, which runs
  // in a worker and so must spare a picture uploaded after the start.
  std::function<void(int64_t before_ms)> clear_pictures_before;
  // Europe/Berlin, looked up once; none when the zone database lacks it.
  std::optional<sessions::Zone> berlin;
};

inline constexpr const char* RESEARCH_REPAIRED_KEY = "builder.research.repaired";
inline constexpr const char* RESEARCH_REPAIRED_MARK = "1.9.109";

// Rewires, once per builder.sqlite, the stored strategies of every account that
// still hold the retired research node. Blocking (a worker during start-up); never
// throws for a failure of the file or of one strategy: each is counted in `errors`
// and logged on qzv.builder, and the file stays unmarked for the next start.
// Answers {ran, accounts, strategies, untick, unused, example, skipped, notes,
// switched_off, errors}.
json _research_repair_once(builder_store::BuilderStore& store);

}  // namespace qzv::app
