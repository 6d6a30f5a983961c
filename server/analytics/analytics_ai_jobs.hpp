#pragma once
// The analytics window's AI analysis as a cancellable job: one run (prompt,
// provider call, answer reading, mark check, result record), the packet of what a
// job's data loader delivered, the loader's packet assembly, and the job table
// AiJobs (one active job per account, local-model runs one at a time across all
// accounts, results kept 30 minutes, an AI log entry for every run that reached
// the provider, a done hook for successful results).
//
// The table and its job tasks live on the event loop; packet building, provider
// calls and answer checks run on the worker pool.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/analytics_ai.hpp"
#include "ai/job_table.hpp"
#include "platform/process.hpp"
#include "platform/tasks.hpp"

namespace qzv::store {
class Store;
}

namespace qzv::analytics_ai {

inline constexpr double RESULT_KEEP_S = job_table::RESULT_KEEP_S;
inline constexpr size_t MAX_JOBS = job_table::MAX_JOBS;
inline constexpr int64_t OLLAMA_NUM_PREDICT = 1800;

inline constexpr std::string_view BUSY_TEXT =
    "an AI analysis is already running for this account - cancel it or wait for it";
inline constexpr std::string_view NO_JOB_TEXT = "no such AI analysis - it may have expired after 30 minutes";
inline constexpr std::string_view NO_DATA_TEXT = "no Analytics data for the AI analysis";
inline constexpr std::string_view PHASE_LOADING = "loading data";
inline constexpr std::string_view PHASE_GATE = "waiting for another Ollama analysis";
inline constexpr std::string_view PHASE_ASKING = "waiting for the answer";
inline constexpr std::string_view NO_JSON_PROBLEM = "the answer holds no JSON object - showing the text only";
inline constexpr std::string_view CHECK_FAILED_PROBLEM = "the marks could not be checked - showing the text only";
inline constexpr std::string_view CANCELLED_LOG = "(cancelled by the user)";
inline constexpr size_t LOG_QUESTION_MAX = 500;
inline constexpr size_t NOTE_TEXT_MAX = 200;

// ---------------------------------------------------------------------------
// One run

// The AiAnalysisResult of one run: blocking (the provider call), for a worker.
// Throws AnalyticsError 400 for bad parameters and ai_bridge::Cancelled when the
// token fires; every provider failure is a result with ok false.
json run_analysis(const Settings& settings, const std::string& user, const json& params, const json& packet,
                  const process::CancelToken* cancel = nullptr);

// A ready packet (an object with a `_meta` object) as it is; an object with
// `days` (and optionally `options`, `news`, `live`) built into one. Anything else
// throws AnalyticsError 502 "no_data".
json context_from(const json& loaded, std::string_view tf);

// ---------------------------------------------------------------------------
// The data loader's packet assembly

inline const std::vector<std::pair<std::string, int>> ANALYTICS_DAYS_FOR_TF = {
    {"1d", 30}, {"4h", 45}, {"1h", 20}, {"15m", 10}, {"5m", 10}};
// The default days of a timeframe (30 for one outside the table).
int days_for_tf(std::string_view tf);

inline constexpr int64_t AI_NEWS_AHEAD_MS = 604800000;  // 7 days
inline const std::vector<std::string> AI_GEX_FIELDS = {"regime", "totalGex", "callWall", "putWall", "flip"};
inline const std::vector<std::string> AI_GEX_LISTS = {"zones", "strikes", "history"};

// The window's overlay switches, copied into a job when its loader is made.
struct Overlays {
  bool gex = false;
  bool option_trades = false;
  bool news = false;
};

using PriceAt = std::function<std::optional<double>(std::string_view root, int64_t ms)>;

// The two outside reads of the packet; an empty one leaves its section out.
struct InputSources {
  // The options payload of a root from a time with the futures prices.
  std::function<json(const std::string& root, int64_t from_ms, const PriceAt& fut_price_at)> options;
  // The news markers of a root between two times, the day objects as day ranges.
  std::function<json(const std::string& root, int64_t from_ms, int64_t to_ms, const json& day_ranges)> news;
};

// An options payload without its GEX half (for the option trades alone).
json _ai_options_part(const json& payload);

// The finished packet of one job (in a worker): the days answer (bytes, text or an
// object), the switched-on sources read, build_context, the switched-off option
// sections removed. A days answer that is no object with ok true gives {days}
// only, which context_from then refuses with its code and sentence.
json _ai_inputs(const json& days_answer, const std::string& root, const Overlays& overlays, bool cboe_allowed,
                const PriceAt& fut_price_at, const InputSources& sources, std::string_view tf, int64_t now_ms);

// ---------------------------------------------------------------------------
// The job table

struct AiJob : job_table::JobCore {
  json params;
  json result = nullptr;
  bool asked = false;
  process::CancelToken token;
};

class AiJobs {
 public:
  // A job's data loader: delivers what context_from accepts.
  using Loader = std::function<tasks::Task<json>()>;
  // The run itself (default run_analysis), called in a worker.
  using Runner = std::function<json(const Settings&, const std::string& user, const json& params, const json& packet,
                                    const process::CancelToken* cancel)>;
  // hook(account, parameters with `job`, result), awaited on the job's loop.
  using DoneHook = std::function<tasks::Task<void>(const std::string& user, json params, json result)>;

  struct Deps {
    const Settings* settings = nullptr;
    store::Store* store = nullptr;  // null: nothing is logged
    boost::asio::thread_pool* pool = nullptr;
    boost::asio::any_io_executor loop;
    double keep_s = RESULT_KEEP_S;
    Runner runner;                              // empty: run_analysis
    job_table::JobTable<AiJob>::Clock clock;    // seconds; empty: the wall clock
  };
  explicit AiJobs(Deps deps);

  DoneHook on_done;

  // On the loop. Returns the new job's id; throws AnalyticsError 400 for bad
  // parameters and 409 "busy" when the account has an active job.
  std::string start(const std::string& user, const json& params, Loader loader);
  // The AiJobView; 404 "no_job" for an unknown, expired or other account's job.
  json get(const std::string& user, const std::string& id);
  // True when an active job was cancelled, false when it had ended; 404 as get.
  bool cancel(const std::string& user, const std::string& id);
  std::optional<std::string> busy(const std::string& user) const;
  int cancel_all();
  // The local-model gate of the loop the executor belongs to.
  std::shared_ptr<job_table::LoopGate> _ollama_gate(const boost::asio::any_io_executor& ex);
  std::shared_ptr<job_table::LoopGate> _ollama_gate() { return _ollama_gate(deps_.loop); }

  job_table::JobTable<AiJob>& table() { return table_; }

  // A loader that first awaits `first` (an automatic run's saved start), then loads.
  static Loader after(tasks::Task<void> first, Loader loader);

 private:
  tasks::Task<void> run_job(std::shared_ptr<AiJob> job, Loader loader);
  tasks::Task<void> log_entry(std::shared_ptr<AiJob> job, std::string response, bool ok);
  json view(const AiJob& job) const;

  Deps deps_;
  job_table::JobTable<AiJob> table_;
  job_table::GateHolder gate_;
};

}  // namespace qzv::analytics_ai
