#pragma once
// The auto mode's planner: per account and market the interval, the provider, the
// last start and end, the consent to automatic runs and the day's run count,
// kept in the station store's key-value table. It decides from plan, consent and
// cap alone whether a market is due; the station's state (windows, feeds, jobs)
// is the composition root's beat's business.
//
// Store access never happens on the loop: an account's record is read on a
// worker before its first use (ensure_loaded), and every save goes, as a copy of
// the whole record taken at that moment, to one FIFO writer on the worker pool.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "platform/json_out.hpp"
#include "platform/tasks.hpp"

namespace qzv::analytics_auto {

inline constexpr std::array<int64_t, 5> INTERVALS = {0, 60, 300, 900, 3600};
inline constexpr int64_t CLI_MIN_INTERVAL = 300;
inline constexpr std::array<std::string_view, 2> CLI_PROVIDERS = {"claude", "codex"};
inline constexpr int64_t DAILY_CAP_DEFAULT = 480;
inline constexpr int64_t DAILY_CAP_MAX = 100000;
inline constexpr size_t CONSENT_HISTORY = 20;
inline constexpr std::string_view KV_PREFIX = "analyticsAuto:";
inline constexpr std::string_view AUTO_CONSENT_VERSION = "1";
inline constexpr size_t PROVIDER_MAX = 20;
inline constexpr size_t ROOT_MAX = 12;

inline constexpr std::array<std::string_view, 8> REASONS = {"",       "off",  "consent", "cap",
                                                            "window", "feed", "busy",    "cli_interval"};

inline constexpr std::string_view INTERVAL_TEXT = "The interval must be off, 1, 5, 15 or 60 minutes.";
inline constexpr std::string_view PROVIDER_TEXT = "The provider must be one of ollama, claude, codex.";
inline constexpr std::string_view CLI_INTERVAL_TEXT =
    "Claude CLI and Codex CLI need at least 5 minutes between automatic runs - pick 5 min or longer.";
inline constexpr std::string_view STATEMENT_TEXT = "Tick 'I agree' to allow automatic AI analyses.";
inline constexpr std::string_view BOOL_TEXT = "schedule and statement must be true or false.";
inline constexpr std::string_view MARKET_MISSING = "The market is missing.";
inline constexpr std::string_view SAVE_FAILED = "auto plan of an account could not be saved";
inline constexpr std::string_view READ_FAILED = "auto plan of an account could not be read";

// Four German paragraphs, then the same four in English; and the ticked statement.
extern const std::vector<std::string> AUTO_CONSENT_PARAGRAPHS;
extern const std::string AUTO_CONSENT_STATEMENT;
// The paragraphs joined by blank lines.
const std::string& auto_consent_text();

// The first 16 lower-case hex digits of the SHA-256 of version, line feed, the
// paragraphs joined by blank lines, line feed, statement.
std::string consent_checksum(std::string_view version, const std::vector<std::string>& paragraphs,
                             std::string_view statement);
// The checksum of the shipped text.
std::string consent_text_sha();

// The refusal text of an interval with a provider, or empty when allowed.
std::string interval_error(const json& interval, std::string_view provider);

// The exchange date (America/Chicago) of a time in seconds, YYYY-MM-DD.
std::string exchange_date(double seconds);

// The key-value table the planner keeps its records in (blocking calls).
struct KvStore {
  std::function<json(const std::string& key)> get;  // null when missing
  std::function<void(const std::string& key, const json& value)> set;
};

class AutoPlanner {
 public:
  struct Deps {
    const config::Settings* settings = nullptr;
    KvStore store;
    boost::asio::thread_pool* pool = nullptr;
    std::function<double()> clock;  // seconds; empty: the wall clock
  };
  explicit AutoPlanner(Deps deps);

  bool enabled() const;
  int64_t cap() const;
  double now() const;

  // Reads the account's record on a worker unless it is loaded (a pending read
  // is awaited, not repeated). A read failure is logged and counts as no record.
  tasks::Task<void> ensure_loaded(std::string user);  // by value: a coroutine
  bool loaded(const std::string& user) const;

  // The callers below need the record loaded (ensure_loaded first); an account
  // not loaded yet reads as having no record.
  json get(const std::string& user);
  std::pair<bool, std::string> set_interval(const std::string& user, const std::string& root, const json& interval,
                                            const std::string& provider);
  std::pair<bool, std::string> set_consent(const std::string& user, const json& schedule, const json& statement);
  bool due(const std::string& user, const std::string& root, double now);
  // The planned markets of an account: root -> {interval, provider}, by root.
  json markets(const std::string& user);
  // Records the start and saves; the task completes once that save has landed.
  tasks::Task<void> note_start(const std::string& user, const std::string& root, double now);
  void note_done(const std::string& user, const std::string& root, double now, bool ok);
  // Throws std::invalid_argument for a reason outside REASONS.
  void note_block(const std::string& user, const std::string& root, std::string_view reason);
  json state(const std::string& user, const std::string& root, double now);

  // The plan reason of a market ("" when nothing of the plan holds it back).
  std::string _plan_reason(const std::string& user, const std::string& root, double now);
  // The record as kept in memory (a copy).
  json record(const std::string& user);
  // Resolves on the calling loop once every save submitted so far has landed.
  tasks::Task<void> saved();

 private:
  struct Account {
    json record;
    std::map<std::string, std::string> blocks;
    bool written = false;  // a change was saved (reads alone leave it false)
  };
  Account& account(const std::string& key);
  json& market(Account& a, const std::string& root);
  void save(const std::string& key, Account& a);
  int64_t runs_today(const Account& a, double t) const;
  bool consent_valid(const Account& a) const;

  Deps deps_;
  boost::asio::strand<boost::asio::thread_pool::executor_type> writer_;
  mutable std::recursive_mutex mu_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, bool> loaded_;  // key -> loaded (false: a read is pending)
  struct Waiters;
  std::map<std::string, std::shared_ptr<Waiters>> pending_;
};

// The normalised record of whatever a store held.
json read_record(const json& stored);

}  // namespace qzv::analytics_auto
