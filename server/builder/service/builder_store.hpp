#pragma once
// The strategy builder's own database, builder.sqlite in the data folder: every
// account's strategies, the alert log (the builder's Alerts list), the log of AI
// runs and AI Creator builds, the wish list, earlier versions of strategies, a
// small key-value table per account, marks of the file itself and the three local
// tables of strategy sync. One BuilderStore owns the file; no other code opens it.
//
// The file has its own lock, apart from the station store's, so builder commits
// never wait on order routing. Every operation is synchronous and may block on the
// disk: callers run it in a worker thread, never on the event loop.
//
// Every operation takes the one (non-re-entrant) lock from its first statement to
// its last, so a compare-and-set read and its write see the same state. Writes are
// one transaction each and roll back whole on any error. Every growing table keeps
// its cap inside the transaction that adds to it.
//
// `user` is always an account name or key: every operation applies user_key to it.
// `now_ms` 0 means the store's clock at the call unless a line says otherwise.
// Failures (the file, SQLite, the value errors named below) throw
// BuilderStoreError. Stored JSON that does not parse never throws: it reads as the
// caller's default (or the row is skipped, as each reader says).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.hpp"
#include "core/user_key.hpp"
#include "platform/json_out.hpp"

namespace qzv::builder_store {

namespace fs = std::filesystem;

struct BuilderStoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The file is damaged or cannot be opened at all: the store never writes it and
// refuses every operation with this one sentence (what() is the sentence) until it
// is closed.
struct BuilderStoreDamaged : BuilderStoreError {
  using BuilderStoreError::BuilderStoreError;
};

// The injected clock (epoch ms) and the SQLite VFS name (empty: SQLite's default),
// as the station store takes them.
using Options = store::Options;
using Clock = store::Clock;

using user_key::user_key;

inline constexpr std::string_view FILE_NAME = "builder.sqlite";
inline constexpr int64_t EVENTS_KEPT_PER_USER = 1000;
inline constexpr int64_t SIGNALS_KEPT_PER_ROOT = 500;
inline constexpr int64_t SIGNAL_WINDOW_MS = 172'800'000;  // 48 hours
inline constexpr int64_t AI_RUNS_KEPT_PER_NODE = 10;
inline constexpr size_t PROMPT_KEEP = 4000;
inline constexpr size_t TEXT_KEEP = 20000;
inline constexpr int64_t WISHES_KEPT_PER_USER = 100;
inline constexpr size_t WISH_TEXT_KEEP = 500;
inline constexpr size_t WISH_PROMPT_KEEP = 300;
inline constexpr size_t WISH_MISSING_MAX = 12;
inline constexpr int64_t SYNC_BACKUPS_PER_STRATEGY = 5;
inline constexpr int64_t SYNC_BACKUP_DAYS = 30;
inline constexpr std::string_view SYNC_BACKUP_REASONS[] = {"sync:", "unsaved:"};
inline constexpr int64_t SYNC_LOG_KEEP = 200;
inline constexpr int64_t SYNC_LOG_DAYS = 30;
inline constexpr size_t SYNC_REASON_KEEP = 200;
inline const std::vector<std::string> RUN_KINDS = {"manual", "schedule", "trigger", "build"};

// The fields of a sync row after (user, sid), in their column order.
inline const std::vector<std::string> SYNC_MAP_FIELDS = {
    "gid", "base_rev", "base_tag", "base_hash", "base_twin", "base_epoch", "seen",
    "applied_upd", "gone", "local_only", "lossless", "ver", "state", "note"};
inline const std::vector<std::string> SYNC_INBOX_FIELDS = {"gid", "rev", "tag", "hash", "deleted",
                                                           "body", "ver", "reason", "ts"};

// The ten tables, in schema order.
inline const std::vector<std::string> TABLES = {"strategies", "events",     "ai_runs", "meta",       "wishes",
                                                "strategy_backups", "marks", "sync_map", "sync_inbox", "sync_log"};

// The writer of the JSON columns (compact, insertion order, non-ASCII as \u
// escapes, bare NaN / Infinity) and their reader (the default for SQL null and for
// text that does not parse; lone surrogate escapes are kept).
std::string _dumps(const json& value);
json _loads(const std::optional<std::string>& text, const json& fallback = nullptr);
// The reason of a "sync:" (or other prefixed) backup: white space runs made one
// blank, the prefix put in front when missing, at most SYNC_REASON_KEEP characters.
std::string _sync_reason(std::string_view reason, std::string_view prefix = "sync:");

// What rewrite_strategy does besides the rewrite.
struct RewriteOptions {
  std::string reason{};
  int64_t now_ms = 0;
  std::optional<bool> expect_armed{};
  bool disarm = false;
  json events = nullptr;  // event objects for the alert log, written in the same transaction
  int64_t keep_events = EVENTS_KEPT_PER_USER;
};

// One AI run (or AI Creator build record) for add_ai_run.
struct AiRun {
  std::string strategy_id{};
  std::string node_id{};
  int64_t ts = 0;
  std::string kind = "manual";
  std::string provider{};
  std::string model{};
  bool cloud = false;
  bool ok = false;
  json payload = json::object();
  int64_t keep = AI_RUNS_KEPT_PER_NODE;
  // The run is written only while the strategy exists (checked under the same lock).
  bool require_strategy = false;
};

struct AiRunQuery {
  std::string strategy_id{};  // empty: every strategy
  std::string node_id{};      // empty: every node
  int64_t limit = 20;         // held to 1..200
  bool full = false;
  std::vector<std::string> exclude_kinds{};
};

// What write_synced_text does besides the overwrite.
struct SyncWriteOptions {
  int64_t now_ms = 0;
  std::optional<json> row{};  // sync row fields, written with applied_upd = the new updated
  bool disarm = false;
  bool drop_inbox = true;
  bool backup = true;
  std::optional<bool> expect_armed{};
};

struct SyncClearOptions {
  bool rows = true;
  bool inbox = true;
  std::vector<std::string> metas{};
  bool keep_locks = false;
};

class BuilderStore {
 public:
  // Nothing is opened: the first operation opens the file. An explicit path is used
  // as given; without one the file is DATA_DIR / FILE_NAME, DATA_DIR read at each opening.
  explicit BuilderStore(std::optional<fs::path> path = std::nullopt, Options options = {});
  ~BuilderStore();
  BuilderStore(const BuilderStore&) = delete;
  BuilderStore& operator=(const BuilderStore&) = delete;

  // ---- File
  fs::path resolve_path() const;
  // The path opened last, or resolve_path() while the file was never opened.
  fs::path path() const;
  // Closes the connection (checkpointing the write-ahead log); the next operation opens again.
  void close();
  bool is_open() const;
  std::string journal_mode();
  // The column names of one of TABLES in table order; any other name gives [] without touching the file.
  std::vector<std::string> columns(const std::string& table);
  // A copy of the whole database at dest (SQLite's online backup, in one step under the lock).
  fs::path backup_file(const fs::path& dest);

  // ---- Transactions over several operations
  // Runs fn with the store's lock held and one transaction open: every operation
  // the calling thread makes on this store inside fn joins that transaction (each
  // still all or nothing on its own), and all of it commits when fn returns, or
  // rolls back whole when fn or the commit throws; the error passes on (a failure
  // of the file or of SQLite as BuilderStoreError). Other threads wait for the
  // store meanwhile, so fn does no slow work and never waits for another thread
  // that may use the store. A transaction inside a transaction of the same thread
  // joins the outer one. Used for what must never stand half-written: a save with
  // its run prune, events and dropped sync questions; the sync's read-modify-write
  // of its state keys.
  void transaction(const std::function<void()>& fn);
  // Whether the calling thread runs inside transaction().
  bool in_transaction() const;

  // The sentence of a file the opening refused (damaged, or not openable at all),
  // or none. Never waits for the disk or for the store's lock: the event loop may ask.
  // A refused file stays refused while it is the same file (size and time); one
  // put in its place (a restored backup) is opened and checked at the next use.
  std::optional<std::string> refusal() const;
  // The refusal after a look at the disk: a file changed since is tried again
  // (disk work: a worker).
  std::optional<std::string> recheck();

  // ---- The quick check of an opening
  // The first answer of SQLite's quick check of the open file ("ok" for a sound
  // one), opening the file when it is closed.
  std::string quick_check();

  // ---- Strategies (views: the document with id, armed, created, updated from the columns)
  std::vector<json> list_strategies(std::string_view user);  // largest updated first, ties by id
  std::vector<json> armed_strategies(std::string_view user);  // by id
  std::optional<json> get_strategy(std::string_view user, std::string_view sid);
  std::vector<std::string> strategy_ids(std::string_view user);
  // The account's strategies without their documents, from the columns alone:
  // {id, name, armed, updated, size (bytes of the stored text)}, newest first.
  std::vector<json> strategy_heads(std::string_view user);
  int64_t count_strategies(std::string_view user);
  // Insert or replace; the text always holds armed false, the stored created stays.
  // BuilderStoreError "put_strategy needs an id".
  void put_strategy(std::string_view user, const json& strategy, bool armed);
  // Sets the armed column only (updated stays); true when a row changed.
  bool set_armed(std::string_view user, std::string_view sid, bool armed);
  // Deletes the strategy with its runs, alert memory and backups (those go even
  // without a strategy row); with a sync row, marks it gone (sync_mark "on", a base,
  // not local only) or drops it. False, nothing deleted, when a given expectation
  // fails or there was no strategy row.
  bool delete_strategy(std::string_view user, std::string_view sid, std::string_view sync_mark = "",
                       std::optional<int64_t> expect_updated = std::nullopt,
                       std::optional<bool> expect_armed = std::nullopt);
  // Every account key with a strategy, sorted bytewise (the empty key included).
  std::vector<std::string> accounts();
  // Rewrites a strategy under its own id, keeping the old text as a backup, in one
  // transaction; the new updated (at least the stored one + 1), or 0 when the row is
  // gone or its updated / arming differ from the expectations.
  // BuilderStoreError "rewrite_strategy needs an id".
  int64_t rewrite_strategy(std::string_view user, const json& strategy, int64_t expect_updated,
                           const RewriteOptions& options = {});

  // ---- Backups and marks (backup view: id, strategyId, ts, reason, name, payload text, armed, created, updated)
  std::vector<json> strategy_backups(std::string_view user, std::string_view sid = "");  // largest id first
  std::optional<json> strategy_backup(std::string_view user, std::string_view sid, const json& bid);
  // A backup of an existing strategy with an "unsaved:" reason; its id, or 0 without the strategy.
  int64_t add_backup(std::string_view user, std::string_view sid, const std::string& payload, std::string_view reason,
                     int64_t now_ms = 0, std::string_view name = "", bool armed = false, int64_t created = 0,
                     int64_t updated = 0);
  std::optional<std::string> get_mark(const std::string& key);
  void set_mark(const std::string& key, const std::string& value, int64_t now_ms = 0);

  // ---- Alert log
  // Adds the event objects (others are skipped) and sweeps the account to `keep`
  // ordinary rows; without rows the file is not touched.
  int64_t add_events(std::string_view user, const json& events, int64_t keep = EVENTS_KEPT_PER_USER,
                     int64_t now_ms = 0);
  std::vector<json> events(std::string_view user, int64_t limit = 100);  // newest first, with id
  int64_t count_events(std::string_view user);
  // The shared signals of one market at or after since_ms, newest first, with rowId.
  std::vector<json> signal_events(std::string_view user, std::string_view root,
                                  std::optional<int64_t> since_ms = std::nullopt, int64_t limit = 2000);

  // ---- AI runs
  int64_t add_ai_run(std::string_view user, const AiRun& run);  // new id, or 0 when not written
  std::vector<json> ai_runs(std::string_view user, const AiRunQuery& query = {});
  // Per node id {"newest": run, "ok": run or null}, short views.
  json latest_ai_runs(std::string_view user, std::string_view strategy_id);
  // Deletes the strategy's runs of nodes not in keep_nodes (all without any).
  int64_t prune_ai_runs(std::string_view user, std::string_view strategy_id,
                        const std::vector<std::string>& keep_nodes = {});
  int64_t count_ai_runs(std::string_view user, std::string_view strategy_id = "", std::string_view node_id = "");

  // ---- Wishes (view: id, ts, text, missing, prompt)
  json add_wish(std::string_view user, std::string_view text, const json& missing, std::string_view prompt_excerpt,
                std::optional<int64_t> ts = std::nullopt);
  std::vector<json> wishes(std::string_view user);
  bool delete_wish(std::string_view user, const json& wid);
  int64_t count_wishes(std::string_view user);

  // ---- Key-value rows and the tick's write
  json get_meta(std::string_view user, const std::string& key, const json& fallback = nullptr);
  void set_meta(std::string_view user, const std::string& key, const json& value, int64_t now_ms = 0);
  // All pairs of an object in one transaction, updated = now_ms (0 when not given);
  // an empty object does not touch the file.
  void set_metas(std::string_view user, const json& values, int64_t now_ms = 0);
  bool delete_meta(std::string_view user, const std::string& key);
  // Reads one meta value (null when missing or unreadable) and writes what change
  // makes of it, in one transaction; nothing is written when change answers
  // nullopt. True when written.
  bool update_meta(std::string_view user, const std::string& key,
                   const std::function<std::optional<json>(const json& current)>& change, int64_t now_ms = 0);
  std::vector<std::string> meta_keys(std::string_view user);  // sorted
  // One tick's alert-log rows and meta rows in one transaction; with neither the
  // file is not touched.
  void persist_tick(std::string_view user, const json& events = nullptr, const json& metas = nullptr,
                    int64_t now_ms = 0, int64_t keep_events = EVENTS_KEPT_PER_USER);

  // ---- Sync tables (row view: sid and SYNC_MAP_FIELDS; inbox view: sid and SYNC_INBOX_FIELDS)
  json sync_rows(std::string_view user);  // {sid: row}, by sid
  std::optional<json> sync_row(std::string_view user, std::string_view sid);
  std::vector<std::string> sync_gids(std::string_view user);
  std::optional<json> sync_put(std::string_view user, std::string_view sid, const json& fields);
  bool sync_update(std::string_view user, std::string_view sid, const json& fields);
  bool sync_drop(std::string_view user, std::string_view sid);
  void sync_clear(std::string_view user, const SyncClearOptions& options = {});
  int64_t sync_mark_uncertain(std::string_view user);
  int64_t sync_clear_marks(std::string_view user);
  std::vector<json> sync_inbox(std::string_view user);  // oldest ts first, ties by sid
  std::optional<json> sync_inbox_get(std::string_view user, std::string_view sid);
  bool sync_inbox_put(std::string_view user, std::string_view sid, const json& fields,
                      std::optional<int64_t> expect_updated = std::nullopt,
                      std::optional<bool> expect_armed = std::nullopt);
  bool sync_inbox_drop(std::string_view user, std::string_view sid);
  bool sync_inbox_expire(std::string_view user, std::string_view sid, int64_t now_ms = 0);
  int64_t sync_log_add(std::string_view user, const json& entries, int64_t now_ms = 0);
  std::vector<json> sync_log(std::string_view user, int64_t limit = 50);  // newest first
  json sync_sweep(std::string_view user, int64_t now_ms = 0);            // {"log": n, "backups": n}
  std::vector<std::string> sync_sweep_accounts();
  // Sync's compare-and-set overwrite; the new updated, or 0 when nothing was written.
  // BuilderStoreError "write_synced_text needs an id and a payload".
  int64_t write_synced_text(std::string_view user, std::string_view sid, const json& payload, int64_t expect_updated,
                            std::string_view reason, const SyncWriteOptions& options = {});
  // A hub version as a new local strategy, switched off; the stamp, or 0 when the id
  // exists. BuilderStoreError "add_synced_text needs an id and a payload".
  int64_t add_synced_text(std::string_view user, std::string_view sid, const json& payload, int64_t now_ms = 0,
                          const std::optional<json>& row = std::nullopt);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace qzv::builder_store
