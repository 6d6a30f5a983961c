#pragma once
// The strategy sync runner's base: the constants and texts the runner and the
// round share, the error kinds of an exchange with the account hub and the
// transport of one round (_Hub), the conversion between sync_map rows and the
// rules' Row, and SyncRunner with its per-account state record, memory, body
// cache, account guard, device key and the hooks for changes, sign-in and
// sign-out. The rules themselves live in builder_sync; nothing here decides what
// to sync.
//
// The plain device key is held in memory only: it is never logged, stored or put
// into a message or an answer.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/json_out.hpp"
#include "sync/builder_sync.hpp"
#include "sync/sync_executor.hpp"

namespace qzv::auth {
class AuthManager;
struct HubError;
}  // namespace qzv::auth
namespace qzv::builder_service {
class BuilderService;
}

namespace qzv::strategy_sync {

// ---------------------------------------------------------------------------
// Constants (seconds on the monotonic clock unless said otherwise)

inline constexpr double TICK_S = 120;
inline constexpr double TICK_JITTER_S = 15;
inline constexpr double FULL_EVERY_S = 1800;
inline constexpr double CHANGE_QUIET_S = 25;
inline constexpr double CHANGE_GAP_S = 25;
inline constexpr double LOGIN_DELAY_S = 10;
inline constexpr double WATCH_STEP_S = 5;
inline constexpr double ROUND_BUDGET_S = 90;
inline constexpr double FIRST_QUIET_S = 20;
inline constexpr double ABORT_RETRY_S = 5;
inline constexpr double BACKOFF_MAX_S = 1800;
inline constexpr double RETRY_AFTER_MAX_S = 1800;
inline constexpr double HUB_PAUSED_RETRY_S = 600;
inline constexpr double OLD_HUB_RETRY_S = 3600;
inline constexpr double PREVIEW_TTL_S = 1800;
inline constexpr int64_t SINGLE_KEEP_MS = 86400000;
inline constexpr double SWEEP_EVERY_S = 86400;
inline constexpr double REVOKE_WAIT_S = 2.0;
inline constexpr double WATCH_LOG_EVERY_S = 600;
inline constexpr int64_t BODY_CACHE_MAX = 16777216;
inline constexpr double BODY_CACHE_TTL_S = 1800;
inline constexpr int64_t ITEM_MAX = 524288;
inline constexpr std::string_view BEFORE_SYNC_PREFIX = "builder_before_sync_";
inline constexpr int BEFORE_SYNC_KEEP_DAYS = 14;
inline constexpr size_t UNREADABLE_KEEP = 50;
inline constexpr size_t RECHECK_KEEP = 300;

inline constexpr std::string_view SYNC_STATE_KEY = "sync.state";
inline constexpr std::string_view SYNC_KEY_KEY = "sync.key";
inline constexpr std::string_view SYNC_RECHECK_KEY = "sync.recheck";

// ---------------------------------------------------------------------------
// Texts. A "%s" takes a duration (fmt_duration), a "%d" a count.

// The user texts by condition; an unknown key gives an empty text.
std::string_view text(std::string_view key);
// The texts of a "Start sync" that failed before sync was on.
std::string_view not_started(std::string_view key);
// Why a strategy stays on this PC only, after its name.
std::string_view why(std::string_view key);
// A text with its one "%s" or "%d" filled.
std::string fill(std::string_view pattern, std::string_view value);
std::string fill(std::string_view pattern, int64_t n);
// Each "%s" or "%d" filled in turn from the left with the next value; a value
// that holds "%s" itself stays as it is.
std::string fill_each(std::string_view pattern, std::initializer_list<std::string_view> values);
// The text of a pause code: bad, connection, error and slow have their own, every
// other code reads as net; the duration is filled in.
std::string pause_text(std::string_view code, double seconds);

inline constexpr std::string_view EVT_COPIES = "Builder: '%s' was changed on two PCs - both kept: '%s' and '%s'";
inline constexpr std::string_view EVT_WAITING =
    "Builder: update waiting for '%s' - its alerts are on here, so this PC keeps its version until you choose "
    "(Sync tab)";
inline constexpr std::string_view EVT_DELETED =
    "Builder: '%s' was deleted on another PC - you can restore it for up to 30 days under Sync > Recently deleted";
inline constexpr std::string_view EVT_CAME_BACK =
    "Builder: '%s' came back - it was changed on another PC after you deleted it here";
inline constexpr std::string_view EVT_OFF_BY_HUB =
    "Builder: sync turned off on this PC - the hub copy was deleted or this PC was unlinked; your strategies here "
    "stay";
inline constexpr std::string_view EVT_MASS =
    "Builder: another PC deleted %d strategies at once - they stay on this PC until you choose (Sync tab)";

inline constexpr std::string_view REASON_TAKE = "sync: replaced by the version from another PC";
inline constexpr std::string_view REASON_LAYOUT = "sync: layout replaced by the hub layout";
inline constexpr std::string_view REASON_COPY = "sync: renamed - the version from another PC came as a new strategy";
inline constexpr std::string_view REASON_RENAME = "sync: renamed before the first sync - another strategy has that name";
inline constexpr std::string_view REASON_APPLY = "sync: replaced - 'Use the new version'";

inline constexpr std::string_view ABORT_CLOSING = "the station is shutting down";
inline constexpr std::string_view ABORT_OFF = "sync is being turned off on this PC";
inline constexpr std::string_view ABORT_SEAT = "the account at the station changed";
inline constexpr std::string_view ODD_ANSWER = "the hub answered oddly";

// ---------------------------------------------------------------------------
// Error kinds of an exchange with the account hub. No message names a key.

struct SyncError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Stop without further writing.
struct SyncAbort : SyncError {
  using SyncError::SyncError;
};
// The round budget is spent; what arrived so far stays.
struct RoundTooLong : SyncAbort {
  RoundTooLong();
};
struct HubRefused : SyncError {
  HubRefused(int status, std::string code, std::string error = {}, int64_t retry = 0);
  int status;
  std::string code;
  std::string error;
  int64_t retry;
};
// The route does not exist at this hub.
struct OldHub : SyncError {
  OldHub() : SyncError("the hub has no sync routes") {}
};
struct HubUnreachable : SyncError {
  using SyncError::SyncError;
};
// An answer that cannot be meant (a page that says more but brings nothing new):
// an outage to the round, paused with a text that says the hub answered oddly.
struct HubOdd : HubUnreachable {
  HubOdd() : HubUnreachable(std::string(ODD_ANSWER)) {}
};
// A 413 whose body is no JSON object: a server on the way, not the hub.
struct TransportTooBig : SyncError {
  TransportTooBig() : SyncError("a server on the way refused the size") {}
};
// "Start sync" found another plan than the preview shown.
struct _Changed : SyncError {
  explicit _Changed(json preview_) : SyncError("the plan changed"), preview(std::move(preview_)) {}
  json preview;
};

// The error kind of an HTTP refusal of a sync route.
std::exception_ptr classify(const auth::HubError& error);

// ---------------------------------------------------------------------------
// Formatting

// A boolean or a value that is no number gives the default; a number text is
// read; a fraction is cut.
int64_t lenient_int(const json& v, int64_t def = 0);
// White space runs made one blank, cut to 60 characters; "New strategy" when empty.
std::string msg_name(std::string_view name);
// "%d s" under 90 s, else "%d min"; halves round to even, at least 1.
std::string fmt_duration(double seconds);
// Epoch milliseconds as "YYYY-MM-DDTHH:MM:SSZ".
std::string fmt_stamp(int64_t ms);
// Epoch milliseconds in this PC's local time, through strftime's format.
std::string fmt_local(int64_t ms, const char* format);
std::string count_phrase(int64_t n, std::string_view one, std::string_view many);

// ---------------------------------------------------------------------------
// Rows of sync_map and the rules' Row

std::optional<builder_sync::Row> _row_of(const json& table_row);
json _fields_of(const builder_sync::Row& row, const json& old_row = nullptr, const json& extra = nullptr);
builder_sync::Row _based(const builder_sync::Row& row, const builder_sync::Head& head, std::string_view epoch,
                         std::string_view twin);
std::string _note_hash(std::string_view note);
// What stays of an account's rows ({sid: row}) when the mapping is discarded
// except for the read-only locks of strategies that exist here.
json _lock_rows(const json& rows, const std::vector<std::string>& local_sids);
// The ids of the strategy's alert nodes whose params switch the phone on.
std::vector<std::string> _phones_on(const json& strategy);

// ---------------------------------------------------------------------------
// The runner

class SyncRunner;

// The transport of one round or of one hub operation of the Sync tab. Only the
// sync thread calls it.
class _Hub {
 public:
  _Hub(SyncRunner& runner, std::string user, std::string key);
  // The answer object of a data route (heads, pull, push, trash, restore, off);
  // throws one of the error kinds above.
  json call(std::string_view route, const json& extra = nullptr);

  const std::string& user() const { return user_; }
  const std::string& hwid() const { return hwid_; }
  // The fields every call carries (user, hwid, key): the frame a push is sized in.
  json envelope() const;
  double deadline() const { return deadline_; }
  int calls() const { return calls_; }

 private:
  SyncRunner& runner_;
  std::string user_;
  std::string hwid_;
  std::string key_;
  double deadline_;
  int calls_ = 0;
};

struct BodyEntry {
  int64_t rev = 0;
  std::string tag;
  std::string hash;
  std::string body;
  bool operator==(const BodyEntry&) const = default;
};

struct BodyCache {
  std::string epoch;
  double at = 0;
  std::map<std::string, BodyEntry> items;  // by gid
  int64_t bytes = 0;                       // code points of the body texts
};

struct Pending {
  std::string key;  // the preview's device key
  double at = 0;
  std::string user;
  json limits = json::object();
  json preview = nullptr;
};

// One account's memory. The timing fields that route threads write are atomics;
// the rest is read and written under the runner's _mem_lock.
struct Memory {
  explicit Memory(double now) : full_at(now) {}
  std::optional<std::string> key;
  std::atomic<double> next_tick{0};
  std::atomic<double> full_at;
  std::atomic<double> last_change{0};
  std::atomic<double> change_done{0};
  std::atomic<double> change_round_at{0};
  std::atomic<double> kick_at{0};
  std::atomic<double> login_at{0};
  std::atomic<bool> offline{false};
  std::atomic<bool> signed_in{false};
  std::atomic<double> retry_at{0};
  std::atomic<int64_t> backoff{0};
  std::atomic<int64_t> errors{0};
  // A pending off: the next try, the doubling count, and whether the hub has
  // confirmed already (only the local delete is left).
  std::atomic<double> off_retry_at{0};
  std::atomic<int64_t> off_backoff{0};
  std::atomic<bool> off_hub_done{false};
  std::atomic<bool> off_warned{false};
  std::atomic<double> swept_at{-1};
  std::map<std::string, std::vector<int64_t>> takes;
  std::optional<Pending> pending;
  std::optional<BodyCache> bodies;
};

// A (user, key) pair whose key the hub is to forget.
struct Withdrawal {
  std::string user;
  std::string key;
};

// How one round is run. Only "Start sync" gives devkey, first, keep, expect and
// commit (the step that switches sync on once the plan is confirmed).
struct RunOptions {
  bool full = false;
  std::string why;
  std::optional<std::string> devkey;
  std::optional<bool> first;
  std::optional<std::set<std::string>> keep;
  json expect = nullptr;
  std::function<void()> commit;
};

// The round lock: recursive, and it tells without locking whether anyone holds
// it, so that a route's quick busy look never takes it (a try_lock from the route
// thread would make a round that starts in that instant answer busy).
class RoundMutex {
 public:
  void lock() {
    mu_.lock();
    depth_.fetch_add(1);
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    depth_.fetch_add(1);
    return true;
  }
  void unlock() {
    depth_.fetch_sub(1);
    mu_.unlock();
  }
  bool held() const { return depth_.load() > 0; }

 private:
  std::recursive_mutex mu_;
  std::atomic<int> depth_{0};
};

class SyncRunner {
 public:
  using ServicePtr = std::shared_ptr<builder_service::BuilderService>;
  using ServiceProvider = std::function<ServicePtr()>;
  using AuthProvider = std::function<auth::AuthManager*()>;
  using SeatedFn = std::function<std::optional<std::string>()>;
  using Clock = std::function<double()>;
  using IdFn = std::function<std::string()>;
  // Runs a task in the background; false when it was not taken (shut down).
  using Executor = std::function<bool(std::function<void()>)>;

  struct Options {
    std::string version;                 // empty: the program's version
    Clock monotonic;                     // empty: steady clock in seconds
    IdFn machine_id;                     // empty: hwid::machine_id
    Clock jitter;                        // empty: uniform 0 to TICK_JITTER_S
    int64_t push_request_max = builder_sync::PUSH_REQUEST_MAX;
  };

  SyncRunner(ServiceProvider service, AuthProvider auth, SeatedFn current_account, Options options);
  SyncRunner(ServiceProvider service, AuthProvider auth, SeatedFn current_account)
      : SyncRunner(std::move(service), std::move(auth), std::move(current_account), Options()) {}
  ~SyncRunner();
  SyncRunner(const SyncRunner&) = delete;
  SyncRunner& operator=(const SyncRunner&) = delete;

  const std::string& version() const { return version_; }
  int64_t push_request_max() const { return push_request_max_; }
  double now() const { return monotonic_(); }
  std::string machine_id() const;  // empty when it cannot be had
  ServicePtr service() const;
  auth::AuthManager* auth() const;

  std::string hub_url() const;
  bool busy() const;
  std::string seated() const;
  void _guard(std::string_view user) const;
  // The account is the one seated at the station (compared by account key).
  bool _seated_is(std::string_view user) const;

  json _state(const std::string& user_key);
  void _save_state(const std::string& user_key, json state);
  void _log(const std::string& user_key, const json& entries);
  bool _copied(const std::string& user_key, json& state);
  std::optional<std::string> _device_key(std::string_view user, json& state);

  // One round for the account, its outcome turned into state, memory and log: the
  // result record (ok, kind, code, text and, when done, the six counts). Runs in
  // the sync thread; never raises for what the hub or the round does.
  json run_round(std::string_view user, RunOptions options = {});
  // Sync turns off here because the hub no longer takes the key: waiting versions
  // and the wrapped key go, the rows stay. Before the switch-on step only the open
  // preview is dropped.
  void _unlink(std::string_view user, bool with_event);

  // ---- The Sync tab's operations (strategy_sync_tab.cpp). Each runs in the sync
  // thread (through call), takes the requesting session's account name first and
  // answers a record: a refusal is {ok false, status, code, error}, and nothing is
  // written on a refusal. No answer ever names a password or a key.
  // "Turn on sync": the device key fetched with the password and a dry first round.
  json preview(std::string_view user, std::string_view password);
  // "Start sync": the preview's plan carried out after the switch-on step.
  json start(std::string_view user, const std::vector<std::string>& keep_local);
  json cancel(std::string_view user);
  // "Sync now": a full round (an overload of the clock above, by its argument).
  json now(std::string_view user);
  json off(std::string_view user);
  json wipe(std::string_view user, std::string_view password);
  json trash(std::string_view user);
  json purge(std::string_view user, const std::string& gid);
  json restore(std::string_view user, const std::string& gid);
  json resolve(std::string_view user, const std::string& sid, const std::string& choice, const json& rev,
               const std::string& tag);
  json resume(std::string_view user, const std::string& sid);
  json include(std::string_view user, const std::string& sid);
  json renew_notice(std::string_view user);
  // The current sync notice {version, sha, paragraphs, de, en}.
  static json notice();
  // The sentence of a preview's numbers; "" for anything but an object.
  static std::string preview_text(const json& preview);

  // ---- What the Sync tab, the status chip and the strategy list show
  // (strategy_sync_view.cpp). Read in the routes' worker threads straight from
  // the builder database; they never carry a key.
  json view(std::string_view user);
  json chip(std::string_view user);
  // {sid: {state, linked}}.
  json row_states(std::string_view user);

  // ---- The sync thread
  // The sync executor, made on first use (again after a close).
  std::shared_ptr<SyncExecutor> executor();
  // One look of the watch, in the sync thread: the round's result, the answer of
  // a pending off's confirmation, or null when nothing was due.
  json tick();
  // The due reason of the account's next round, "" when none.
  std::string _due(std::string_view user, const json& state);
  json _confirm_off(std::string_view user);
  // Backup files before the first sync older than 14 days, in the folder or else
  // beside the builder database: the number deleted.
  int64_t sweep_files(const std::optional<std::filesystem::path>& folder = std::nullopt);
  // The store's sync sweep of every account with sync log rows or sync backups.
  int64_t sweep_retention();
  // At shutdown: rounds stop at their next guard, hub calls in flight end, queued
  // jobs are cancelled, open previews are withdrawn on a short thread joined
  // within 2 s, and the sync thread is joined. Both threads are joined on return.
  void close();
  void reopen();
  // True once the database file of the builder exists (sync never creates it).
  bool _db_exists() const;

  void on_change(const std::string& user_key);
  void note_login(std::string_view user, bool offline);
  void sign_out(std::string_view user);
  void _drop_foreign(std::string_view seated_user);

  std::optional<std::string> _kept_body(const std::string& user_key, std::string_view epoch,
                                        const builder_sync::Head& head);
  bool _keep_body(const std::string& user_key, std::string_view epoch, const json& item);
  std::vector<int64_t> _takes(const std::string& user_key, const std::string& sid);
  void _note_take(const std::string& user_key, const std::string& sid, int64_t at_ms);
  void _forget_takes(const std::string& user_key, const std::string& sid);
  // The recheck list: the stored gids minus the consumed ones, plus the added ones,
  // sorted, the last RECHECK_KEEP kept; written only when that differs from the
  // stored list. Never raises.
  void _save_recheck(const std::string& user_key, const std::set<std::string>& consumed,
                     const std::set<std::string>& added);

  // The account's memory record, made on first use. Read its non-atomic fields
  // only under mem_lock().
  Memory& _mem(const std::string& user_key);
  std::mutex& mem_lock() const { return mem_mu_; }
  std::string round_user() const;
  void set_round_user(std::string user);
  RoundMutex& round_lock() { return round_mu_; }
  bool closing() const { return closing_.load(); }
  void set_closing(bool on);
  // The first step of the station's stop, before it waits for the requests that
  // wait for the sync thread: the running round or operation stops at its next
  // guard and a hub call in flight ends within a progress tick, so those requests
  // answer. close() follows later.
  void begin_close() { set_closing(true); }
  // "Turn off on this PC" while a round runs: that round (and any operation queued
  // before the off) stops the same way, and the off clears the mark when it runs.
  void halt_rounds();
  void clear_halt();
  bool halted() const { return halt_.load(); }
  // Set while closing or halted: a hub call in flight ends within one progress tick.
  const std::atomic<bool>* abort_flag() const { return &abort_; }
  void set_busy(bool on) { busy_.store(on); }
  // The background hand-over of key withdrawals (the sync executor); without one,
  // withdrawals are dropped.
  void set_executor(Executor executor);

  // Sends off for each pair straight through the sync client; never raises. The
  // calls end early when abort is set (the closing flag when none is given).
  void _withdraw(const std::vector<Withdrawal>& pairs, const std::atomic<bool>* abort = nullptr);
  void _withdraw_later(std::vector<Withdrawal> pairs);

 private:
  // Empties pending (and the body cache with it); the pair to withdraw, if any.
  // The caller holds mem_mu_.
  std::optional<Withdrawal> _take_pending(Memory& m);
  json _run_locked(const std::string& user, RunOptions opts);
  // The frame of the Sync tab's hub operations: round lock, sync on, device key,
  // one _Hub with a fresh budget, and the refusals of the hub read as answers.
  json _hub_op(const std::string& user, const std::function<json(_Hub&)>& op);
  // The switch-on step of "Start sync".
  void _switch_on(const std::string& user, const Pending& preview, const std::set<std::string>& ticks);
  void _forget(Memory& m, std::vector<Withdrawal>& out);
  BodyCache& _cache(Memory& m, std::string_view epoch);

  ServiceProvider service_;
  AuthProvider auth_;
  SeatedFn current_account_;
  std::string version_;
  Clock monotonic_;
  IdFn machine_id_;
  Clock jitter_;
  int64_t push_request_max_;

  mutable RoundMutex round_mu_;
  mutable std::mutex round_user_mu_;
  std::string round_user_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> halt_{false};
  // closing_ or halt_, for the transport; written under flag_mu_ only.
  std::atomic<bool> abort_{false};
  std::mutex flag_mu_;
  std::atomic<bool> busy_{false};
  mutable std::mutex mem_mu_;
  std::map<std::string, std::unique_ptr<Memory>> mem_;
  mutable std::mutex exec_mu_;
  Executor executor_;
  // Body hashes of stored strategies for the row states, by account key and id,
  // valid while the stored updated and text size are the ones noted (the list is
  // read at every poll of the strategy list; a document is parsed only when it
  // changed).
  struct HashNote {
    int64_t updated = 0;
    int64_t size = -1;
    std::string hash;
  };
  mutable std::mutex hash_mu_;
  std::map<std::string, std::map<std::string, HashNote>> hashes_;
  std::shared_ptr<SyncExecutor> sync_exec_;
};

}  // namespace qzv::strategy_sync
