/*
 * Keeps strategies, alert events, AI runs, wishes, backups and sync bookkeeping in one SQLite
 * database, with rows separated by account except for the marks. Public methods go through
 * State::with_db, which holds the mutex, opens the connection on first use and turns failures into
 * BuilderStoreError. Writes that belong together run inside a Tx, so an early return or an
 * exception undoes them all. Reads turn rows into JSON by column position, so a SELECT list and
 * its view function must change together. Whether a strategy is armed is decided by its column;
 * the copy inside the payload is stored as false and replaced on reading.
 */
#include "builder/builder_store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <variant>

#include "core/config.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "platform/u8path.hpp"

namespace qzv::builder_store {

namespace {

constexpr int64_t DAY_MS = 86'400'000;
// How long SQLite waits for a lock held by another connection before it reports the database as
// busy.
constexpr int BUSY_TIMEOUT_MS = 5000;
constexpr size_t NAME_KEEP = 60;             // the name of an "unsaved:" backup
constexpr size_t ROOT_KEEP = 16;             // the root column of the alert log
constexpr size_t PROVIDER_KEEP = 20;
constexpr size_t MODEL_KEEP = 120;
constexpr size_t SYNC_TEXT_KEEP = 400;       // text fields of a sync row
constexpr size_t INBOX_VER_KEEP = 32;
constexpr size_t LOG_KIND_KEEP = 40, LOG_SID_KEEP = 20, LOG_NAME_KEEP = 120, LOG_TEXT_KEEP = 400;
// Upper ends for limits given by callers. The lower end is 1 in each clamp, which matters because
// SQLite reads a negative LIMIT as no limit at all.
constexpr int64_t EVENTS_LIMIT_MAX = 1000;
constexpr int64_t SIGNALS_LIMIT_MAX = 5000;
constexpr int64_t RUNS_LIMIT_MAX = 200;
// Length of the recheck list that sync_inbox_expire maintains; beyond it the entries at the front,
// the oldest ones, go.
constexpr int64_t SYNC_RECHECK_KEEP = 300;
constexpr const char* SYNC_RECHECK_KEY = "sync.recheck";
// Followed by the strategy id it names the meta row that delete_strategy removes together with the
// strategy.
constexpr const char* ALERTS_META_PREFIX = "alerts:";

// Every table and index is created only when missing; the late columns of `events`
// and the index over them follow in the migration.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS strategies (
  user TEXT NOT NULL,
  id TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  payload TEXT NOT NULL,
  armed INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL DEFAULT 0,
  updated INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user, id)
);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user TEXT NOT NULL,
  ts INTEGER NOT NULL,
  strategy_id TEXT NOT NULL DEFAULT '',
  payload TEXT NOT NULL,
  root TEXT NOT NULL DEFAULT '',
  share INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS events_user ON events(user, id);
CREATE TABLE IF NOT EXISTS ai_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user TEXT NOT NULL,
  strategy_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  ts INTEGER NOT NULL,
  kind TEXT NOT NULL,
  provider TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  cloud INTEGER NOT NULL DEFAULT 0,
  ok INTEGER NOT NULL DEFAULT 0,
  payload TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ai_runs_node ON ai_runs(user, strategy_id, node_id, id);
CREATE INDEX IF NOT EXISTS ai_runs_user ON ai_runs(user, id);
CREATE TABLE IF NOT EXISTS meta (
  user TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  updated INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user, key)
);
CREATE TABLE IF NOT EXISTS wishes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user TEXT NOT NULL,
  ts INTEGER NOT NULL,
  text TEXT NOT NULL,
  missing TEXT NOT NULL DEFAULT '[]',
  prompt_excerpt TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS wishes_user ON wishes(user, id);
CREATE TABLE IF NOT EXISTS strategy_backups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user TEXT NOT NULL,
  strategy_id TEXT NOT NULL,
  ts INTEGER NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  payload TEXT NOT NULL,
  armed INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL DEFAULT 0,
  updated INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS strategy_backups_user ON strategy_backups(user, strategy_id, id);
CREATE TABLE IF NOT EXISTS marks (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sync_map (
  user TEXT NOT NULL,
  sid TEXT NOT NULL,
  gid TEXT,
  base_rev INTEGER NOT NULL DEFAULT 0,
  base_tag TEXT NOT NULL DEFAULT '',
  base_hash TEXT NOT NULL DEFAULT '',
  base_twin TEXT NOT NULL DEFAULT '',
  base_epoch TEXT NOT NULL DEFAULT '',
  seen TEXT NOT NULL DEFAULT '[]',
  applied_upd INTEGER NOT NULL DEFAULT 0,
  gone INTEGER NOT NULL DEFAULT 0,
  local_only INTEGER NOT NULL DEFAULT 0,
  lossless INTEGER NOT NULL DEFAULT 1,
  ver TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (user, sid)
);
CREATE UNIQUE INDEX IF NOT EXISTS sync_map_gid ON sync_map(user, gid) WHERE gid IS NOT NULL;
CREATE TABLE IF NOT EXISTS sync_inbox (
  user TEXT NOT NULL,
  sid TEXT NOT NULL,
  gid TEXT NOT NULL,
  rev INTEGER NOT NULL,
  tag TEXT NOT NULL,
  hash TEXT NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  body TEXT,
  ver TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL,
  ts INTEGER NOT NULL,
  PRIMARY KEY (user, sid)
);
CREATE TABLE IF NOT EXISTS sync_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user TEXT NOT NULL,
  ts INTEGER NOT NULL,
  kind TEXT NOT NULL,
  sid TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS sync_log_user ON sync_log(user, id);
)sql";

// Columns that files of earlier versions lack, in the order they are added.
struct LateColumn {
  const char* table;
  const char* column;
  // Pasted after the column name in ALTER TABLE. SQLite accepts a new NOT NULL column only with a
  // non-null default, so each declaration needs one.
  const char* declaration;
};
// The schema text already contains these columns, so a new database finds them present and skips
// the ALTER. A further late column belongs in both places.
constexpr LateColumn LATE_COLUMNS[] = {{"events", "root", "TEXT NOT NULL DEFAULT ''"},
                                       {"events", "share", "INTEGER NOT NULL DEFAULT 0"}};
// Kept out of the schema text because CREATE TABLE IF NOT EXISTS leaves an existing events table
// as it is; without the root column the index would fail and take the whole setup down with it. It
// serves the account, root and time filter of signal_events.
constexpr const char* LATE_INDEXES = "CREATE INDEX IF NOT EXISTS events_root ON events(user, root, ts);";

// ---- Bound values

using Value = std::variant<std::monostate, int64_t, std::string>;
using Args = std::vector<Value>;

Value flag(bool b) { return Value(int64_t{b ? 1 : 0}); }
// NULL and empty text differ for gid: the unique index on sync_map ignores NULL, while two empty
// gids of one account would collide.
Value text_or_null(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }

// Binds by position, starting at 1 as SQLite counts. A statement with plain question marks needs
// one value for each, in order; one with ?1, ?2 takes each value once, however often its number
// appears.
void bind_all(SQLite::Statement& st, const Args& args) {
  int i = 1;
  for (const auto& v : args) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // An empty variant binds as SQL NULL; the other two types go to the matching bind
          // overload.
          if constexpr (std::is_same_v<T, std::monostate>)
            st.bind(i);
          else
            st.bind(i, x);
        },
        v);
    ++i;
  }
}

// Prepares and runs a single statement and returns the number of rows it changed, which callers
// use to tell a hit from a miss. Text with several statements, such as the schema, has to go
// through Database::exec instead.
int exec(SQLite::Database& db, const std::string& sql, const Args& args = {}) {
  SQLite::Statement st(db, sql);
  bind_all(st, args);
  return st.exec();
}

// The callback gets the live statement, not a copy of the row. It must take out what it needs
// before it returns, because the next step replaces the column values.
template <typename Fn>
void each_row(SQLite::Database& db, const std::string& sql, const Args& args, Fn&& fn) {
  SQLite::Statement st(db, sql);
  bind_all(st, args);
  while (st.executeStep()) fn(st);
}

int64_t scalar_int(SQLite::Database& db, const std::string& sql, const Args& args) {
  // Stays 0 when the query gives no row; with several rows the last one wins, so it is meant for
  // queries such as COUNT(*).
  int64_t out = 0;
  each_row(db, sql, args, [&](SQLite::Statement& st) { out = st.getColumn(0).getInt64(); });
  return out;
}

std::optional<std::string> opt_text(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

// A dynamic "?, ?, ?" for an IN list.
std::string placeholders(size_t n) {
  // A size of 3 gives "?, ?, ?" and 0 gives an empty text. Callers add the IN clause only for a
  // non-empty list and must then append exactly as many arguments.
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// One transaction; rolled back unless committed (a failing rollback is left to the
// error that caused it). BEGIN IMMEDIATE takes the write lock at once, so the
// compare-and-set read and its write are one step for other connections too.
class Tx {
 public:
  // When BEGIN itself fails the constructor throws, so the destructor does not run and no rollback
  // is sent for a transaction that was never opened. Transactions must not be nested, since SQLite
  // refuses a BEGIN inside another.
  explicit Tx(SQLite::Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
  ~Tx() {
    // The C function reports an error by its return code. The destructor often runs while another
    // exception is on its way, where a second one would end the process.
    if (!done_) sqlite3_exec(db_.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    db_.exec("COMMIT");
    // Set only after COMMIT has succeeded. If COMMIT throws, for instance because the database is
    // busy, the destructor still rolls back.
    done_ = true;
  }

 private:
  SQLite::Database& db_;
  bool done_ = false;
};

// ---- Number and text forms

int64_t system_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A value read as a whole number: integers, finite floats (truncated), booleans and
// texts of an integer (blanks around allowed); anything else is the fallback.
std::optional<int64_t> whole(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  // A boolean counts as 1 or 0 here; callers for whom true must not mean 1 have to refuse it
  // beforehand, as delete_wish does.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound lies just below 2^63, about 9.22e18, because casting a double outside the int64
    // range is undefined. Within it -2.7 truncates to -2.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    size_t a = s.find_first_not_of(" \t\r\n\f\v");
    size_t b = s.find_last_not_of(" \t\r\n\f\v");
    if (a == std::string::npos) return std::nullopt;
    s = s.substr(a, b - a + 1);
    // Skips one leading sign, so that a sign with nothing behind it is refused on the next line.
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i >= s.size()) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k)
      if ((s[k] < '0' || s[k] > '9') && s[k] != '_') return std::nullopt;
    // Underscores are dropped before parsing: " +1_000 " is trimmed to "+1_000" and read as 1000,
    // while "12.5" has already failed the digit test. A text of underscores alone and a number
    // beyond int64 make stoll throw and count as unreadable.
    try {
      std::string digits;
      for (char c : s)
        if (c != '_') digits += c;
      return std::stoll(digits);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A non-object, a missing key, null and an unreadable value all give the fallback, so the caller
// cannot tell them apart.
int64_t whole_or(const json& obj, const char* key, int64_t fallback = 0) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  return whole(*it).value_or(fallback);
}

// Texts and containers count as true when they are not empty, so the texts "0" and "false" are
// true while an empty list or object is false.
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// The text form of a value: a text as it is, null as empty, anything else as JSON.
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  // Numbers, booleans and containers get their JSON spelling, so 5 becomes "5" and false becomes
  // "false". This branch can throw BuilderStoreError for a value that cannot be written as JSON.
  return _dumps(v);
}

std::string text_field(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : text_of(*it);
}

std::string cut(std::string_view s, size_t n) { return pyfmt::cp_prefix(s, n); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "system" missing, null or false: not a system event.
bool not_system(const json& ev) {
  auto it = ev.find("system");
  // Only missing, null and exact false pass. Other values, even 0 or an empty text, mark the event
  // as a system event and keep it from being shared.
  return it == ev.end() || it->is_null() || (it->is_boolean() && !it->get<bool>());
}

// The root column: trimmed, upper case, at most ROOT_KEEP characters.
std::string root_column(const json& v) {
  // Blanks go before the cut, so they do not use up the permitted length: " es " becomes "ES".
  // Writing and querying both use this function; if only one of them changed, signal_events would
  // no longer match stored rows.
  return cut(pyfmt::upper_ascii(pyfmt::strip(v.is_string() ? v.get<std::string>() : text_of(v))), ROOT_KEEP);
}

std::string root_of(std::string_view root) { return root_column(json(std::string(root))); }

// One alert-log row from an event object.
struct EventRow {
  int64_t ts;
  std::string strategy_id;
  std::string payload;
  std::string root;
  bool share;
};

// Turns a list of events into rows before any lock or transaction is taken. Elements that are not
// objects are skipped, but an event that cannot be written as JSON throws, so the whole batch
// fails before anything is stored.
std::vector<EventRow> event_rows(const json& events) {
  std::vector<EventRow> rows;
  if (!events.is_array()) return rows;
  for (const auto& ev : events) {
    if (!ev.is_object()) continue;
    EventRow r;
    r.ts = whole_or(ev, "ts", 0);
    auto sid = ev.find("strategyId");
    r.strategy_id = sid == ev.end() ? std::string() : text_of(*sid);
    // The payload holds the complete event; the other fields are copies of parts of it for
    // filtering and sorting in SQL.
    r.payload = _dumps(ev);
    auto root = ev.find("root");
    r.root = root == ev.end() ? std::string() : root_column(*root);
    auto share = ev.find("share");
    // Sharing takes an exact boolean true; 1 or "true" does not count. System events are stored
    // with the flag off even when they ask for sharing.
    r.share = share != ev.end() && share->is_boolean() && share->get<bool>() && not_system(ev);
    rows.push_back(std::move(r));
  }
  return rows;
}

// The JSON text that a value is stored as; a value without a text form (invalid
// UTF-8) fails the operation.
std::string dumps_checked(const json& v) {
  try {
    return json_out::store(v);
  } catch (const std::exception& e) {
    // Serialisation errors take the store's own exception type, because many values are encoded
    // outside with_db, where no other handler translates them.
    throw BuilderStoreError(std::string("cannot store the JSON value: ") + e.what());
  }
}

json list_or_empty(const json& v) { return v.is_array() ? v : json::array(); }

// Returns a copy and treats a missing key, a stored null and a non-object alike, so callers need
// one check instead of three.
json get_or_null(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? json(nullptr) : *it;
}

std::string text_or_empty(const json& obj, const char* key) {
  json v = get_or_null(obj, key);
  return v.is_null() ? std::string() : text_of(v);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string _dumps(const json& value) { return dumps_checked(value); }

// An absent text, a byte-order mark or invalid JSON gives the fallback and never an exception, so
// one damaged row cannot fail a whole listing. The text "null" is valid JSON and gives null, not
// the fallback.
json _loads(const std::optional<std::string>& text, const json& fallback) {
  if (!text) return fallback;
  // A leading byte-order mark is no JSON text (the writer never writes one).
  if (starts_with(*text, "\xEF\xBB\xBF")) return fallback;
  try {
    return json_out::parse_keep_surrogates(*text, /*allow_nan=*/true, /*skip_bom=*/false);
  } catch (const std::exception&) {
    return fallback;
  }
}

// Gives a backup reason the prefix by which the sweeps recognise it: "tab closed" with the prefix
// "unsaved:" becomes "unsaved: tab closed". An empty reason leaves the bare prefix, as the
// trailing blank is stripped, and a reason that already starts with it is not prefixed twice.
std::string _sync_reason(std::string_view reason, std::string_view prefix) {
  std::string out = pyfmt::collapse_space(reason);
  if (!starts_with(out, prefix)) out = pyfmt::strip(std::string(prefix) + " " + out);
  // The cut comes last and from the end, so a long reason loses its tail and not the prefix at its
  // front.
  return cut(out, SYNC_REASON_KEEP);
}

// The connection, its lock and the steps that several public methods share. Functions that take a
// SQLite::Database& expect the lock to be held and must not call with_db, because the mutex is not
// recursive. Those that change several rows also rely on the caller's Tx.
struct BuilderStore::State {
  std::optional<fs::path> explicit_path;
  Options options;
  mutable std::mutex mu;
  // Empty until the first operation and again after close; conn fills it only with a connection
  // whose setup is complete.
  std::unique_ptr<SQLite::Database> db;
  // Remembers the file that was really opened and survives close, so path() goes on naming it even
  // when the configured folder changes later.
  std::optional<fs::path> opened_path;
  std::shared_ptr<spdlog::logger> log = qzv::log::get("qzv.builder_store");

  // The clock option replaces the system time, which makes everything that depends on age
  // repeatable.
  int64_t now() const { return options.clock ? options.clock() : system_now_ms(); }
  // A time of 0 means "take the clock", so a caller cannot ask for the moment 0 through this
  // function.
  int64_t stamp(int64_t now_ms) const { return now_ms ? now_ms : now(); }

  // Asks the configuration anew at each call. Once a connection is open the answer no longer
  // affects it; after close the next opening follows the current folder.
  fs::path resolve() const {
    if (explicit_path) return *explicit_path;
    return config::PATHS().data_dir / std::string(FILE_NAME);
  }

  // The connection, opened when there is none (the caller holds mu).
  SQLite::Database& conn() {
    if (db) return *db;
    const fs::path p = resolve();
    std::error_code ec;
    if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
    // An existing folder is no error. A real failure is reported here with its path, where SQLite
    // would only say that it cannot open the file.
    if (ec) throw BuilderStoreError("cannot create the folder of " + u8path::to_utf8(p) + ": " + ec.message());
    std::unique_ptr<SQLite::Database> d;
    try {
      d = std::make_unique<SQLite::Database>(u8path::to_utf8(p),
                                             SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX,
                                             BUSY_TIMEOUT_MS, options.vfs);
      // Has to run before the transaction begins, because SQLite does not switch to WAL inside
      // one.
      d->exec("PRAGMA journal_mode=WAL");
      // Schema and late columns form one step. Another process opening the same file waits at its
      // own BEGIN IMMEDIATE and then finds the columns present, so the two do not both add them.
      Tx tx(*d);
      d->exec(SCHEMA);
      for (const auto& late : LATE_COLUMNS) {
        bool present = false;
        each_row(*d, std::string("PRAGMA table_info(") + late.table + ")", {},
                 [&](SQLite::Statement& st) { present = present || st.getColumn(1).getString() == late.column; });
        if (!present)
          d->exec(std::string("ALTER TABLE ") + late.table + " ADD COLUMN " + late.column + " " + late.declaration);
      }
      d->exec(LATE_INDEXES);
      tx.commit();
    } catch (const std::exception& e) {
      d.reset();  // the half-open connection goes; the next operation tries again
      throw BuilderStoreError("cannot open the builder database " + u8path::to_utf8(p) + ": " + e.what());
    }
    // The member is set only after the commit. Until then the connection belongs to the local
    // pointer, so a failed setup leaves db empty.
    db = std::move(d);
    opened_path = p;
    return *db;
  }

  // Runs fn(connection) under the lock; every failure becomes BuilderStoreError.
  template <typename Fn>
  auto with_db(Fn&& fn) -> decltype(fn(std::declval<SQLite::Database&>())) {
    // The lock covers the opening of the connection and all of fn, so the methods of one store run
    // one after another. The result must own its data, since statements and columns are gone when
    // fn returns.
    std::lock_guard lock(mu);
    try {
      return fn(conn());
    } catch (const BuilderStoreError&) {
      // Passed on as it is, so a message that already names the path or the cause is kept.
      throw;
    } catch (const std::exception& e) {
      throw BuilderStoreError(e.what());
    }
  }

  // ---- Shared steps, on the locked connection

  void insert_events(SQLite::Database& d, const std::string& user, const std::vector<EventRow>& rows) {
    SQLite::Statement st(d, "INSERT INTO events (user, ts, strategy_id, payload, root, share) VALUES (?, ?, ?, ?, ?, ?)");
    for (const auto& r : rows) {
      // One prepared statement serves all rows. SQLite refuses new bindings on a statement that
      // has been stepped and not reset, so the reset has to stay in front of the bind.
      st.reset();
      bind_all(st, {user, r.ts, r.strategy_id, r.payload, r.root, flag(r.share)});
      st.exec();
    }
  }

  // The account keeps its newest `keep` ordinary rows; shared signals younger than
  // the signal window (the newest SIGNALS_KEPT_PER_ROOT per root) neither count nor go.
  int64_t sweep_events(SQLite::Database& d, const std::string& user, int64_t keep, int64_t now_ms) {
    // At least one row is kept, and the OFFSET below can never be negative.
    keep = std::max<int64_t>(keep, 1);
    // A cheap way out before the window query: if all rows together fit the limit, the ordinary
    // ones among them do as well.
    if (scalar_int(d, "SELECT COUNT(*) FROM events WHERE user = ?", {user}) <= keep) return 0;
    const int64_t floor = stamp(now_ms) - SIGNAL_WINDOW_MS;
    // Works through an edge id. With keep 3 and ordinary ids 9, 7, 4, 2, 1 the offset skips three
    // rows and lands on 2, so 2 and 1 go. With three or fewer ordinary rows there is no edge, the
    // comparison with NULL is not true and nothing is deleted. An exempt row below the edge
    // survives through the last condition.
    return exec(d,
                "WITH exempt AS ("
                "  SELECT id FROM ("
                "    SELECT id, ROW_NUMBER() OVER (PARTITION BY root ORDER BY ts DESC, id DESC) AS rn"
                "    FROM events WHERE user = ?1 AND share = 1 AND ts >= ?2"
                "  ) WHERE rn <= ?3"
                "), edge AS ("
                "  SELECT id FROM events WHERE user = ?1 AND id NOT IN (SELECT id FROM exempt)"
                "  ORDER BY id DESC LIMIT 1 OFFSET ?4"
                ") "
                "DELETE FROM events WHERE user = ?1 AND id <= (SELECT id FROM edge)"
                " AND id NOT IN (SELECT id FROM exempt)",
                {user, floor, SIGNALS_KEPT_PER_ROOT, keep});
  }

  // "sync:" and "unsaved:" backups: at most SYNC_BACKUPS_PER_STRATEGY per strategy
  // and none older than SYNC_BACKUP_DAYS; other backups neither count nor go.
  int64_t sweep_sync_backups(SQLite::Database& d, const std::string& user, int64_t now_ms) {
    const int64_t floor = stamp(now_ms) - SYNC_BACKUP_DAYS * DAY_MS;
    // Breaking either limit is enough to be deleted. The rank counts inside each strategy and only
    // over rows with one of the two prefixes, so backups made for other reasons do not push these
    // out. The substr lengths 5 and 8 are those of the prefixes and must follow any change to
    // them.
    return exec(d,
                "DELETE FROM strategy_backups WHERE id IN ("
                "  SELECT id FROM ("
                "    SELECT id, ts, ROW_NUMBER() OVER (PARTITION BY strategy_id ORDER BY id DESC) AS rn"
                "    FROM strategy_backups WHERE user = ?1"
                "    AND (substr(reason, 1, 5) = 'sync:' OR substr(reason, 1, 8) = 'unsaved:')"
                "  ) WHERE rn > ?2 OR ts < ?3)",
                {user, SYNC_BACKUPS_PER_STRATEGY, floor});
  }

  int64_t sweep_sync_log(SQLite::Database& d, const std::string& user, int64_t now_ms) {
    const int64_t floor = stamp(now_ms) - SYNC_LOG_DAYS * DAY_MS;
    // An entry must be young enough and also among the newest SYNC_LOG_KEEP of its account. Age
    // goes by ts and rank by id, so an entry added late with an old time can go at once.
    return exec(d,
                "DELETE FROM sync_log WHERE user = ?1 AND (ts < ?2 OR id NOT IN ("
                "  SELECT id FROM sync_log WHERE user = ?1 ORDER BY id DESC LIMIT ?3))",
                {user, floor, SYNC_LOG_KEEP});
  }

  // ts is the moment of the backup, while created and updated belong to the saved version. The
  // payload is stored as the text it was, without parsing, so a damaged one can be backed up too.
  void insert_backup(SQLite::Database& d, const std::string& user, const std::string& sid, int64_t ts,
                     const std::string& reason, const std::string& name, const std::string& payload, bool armed,
                     int64_t created, int64_t updated) {
    exec(d,
         "INSERT INTO strategy_backups (user, strategy_id, ts, reason, name, payload, armed, created, updated) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {user, sid, ts, reason, name, payload, flag(armed), created, updated});
  }

  void put_meta(SQLite::Database& d, const std::string& user, const std::string& key, const std::string& value,
                int64_t updated) {
    // Replaces an existing row of the same account and key. The time is stored as given, without
    // the clock fallback of stamp.
    exec(d, "INSERT OR REPLACE INTO meta (user, key, value, updated) VALUES (?, ?, ?, ?)", {user, key, value, updated});
  }

  // The normalised sync row: the fields of SYNC_MAP_FIELDS over their defaults.
  struct SyncRow {
    // Stays empty for a strategy that has no gid, which is stored as NULL so that any number of
    // such rows can exist.
    std::optional<std::string> gid;
    int64_t base_rev = 0;
    std::string base_tag, base_hash, base_twin, base_epoch;
    std::string seen = "[]";
    // lossless is the one number that starts at 1; a row written without that field counts as
    // lossless.
    int64_t applied_upd = 0, gone = 0, local_only = 0, lossless = 1;
    std::string ver, state, note;
    // A base needs a positive revision, a tag and a gid together. delete_strategy spells out the
    // same test on the JSON view, so both have to change together.
    bool has_base() const { return base_rev > 0 && !base_tag.empty() && gid && !gid->empty(); }
  };

  // Turns loose JSON into a complete row. A missing field keeps its default, while a field that is
  // present but null or unreadable becomes 0 or empty. For lossless that matters: missing gives 1,
  // null gives 0.
  static SyncRow normalise_row(const json& fields) {
    SyncRow r;
    if (!fields.is_object()) return r;
    auto num = [&](const char* k, int64_t& out) {
      auto it = fields.find(k);
      if (it == fields.end()) return;
      out = it->is_null() ? 0 : whole(*it).value_or(0);
    };
    auto txt = [&](const char* k, std::string& out) {
      auto it = fields.find(k);
      if (it == fields.end()) return;
      out = cut(text_of(*it), SYNC_TEXT_KEEP);
    };
    // A gid that is empty, 0, false or null leaves the field unset, so it reaches the table as
    // NULL and stays out of the unique index.
    if (auto it = fields.find("gid"); it != fields.end() && truthy(*it)) r.gid = text_of(*it);
    num("base_rev", r.base_rev);
    txt("base_tag", r.base_tag);
    txt("base_hash", r.base_hash);
    txt("base_twin", r.base_twin);
    txt("base_epoch", r.base_epoch);
    if (auto it = fields.find("seen"); it != fields.end()) {
      if (it->is_string()) {
        // A text is taken over unparsed. If it does not hold a JSON list, sync_row_view later
        // reads it as an empty one.
        r.seen = it->get<std::string>();
      } else if (it->is_null()) {
        r.seen = "[]";
      } else {
        json pairs = json::array();
        // Each element that is not a list is wrapped, so ["a", [1, 2]] is stored as [["a"], [1,
        // 2]]. Anything that is not a list at all gives an empty one.
        if (it->is_array())
          for (const auto& p : *it) pairs.push_back(p.is_array() ? p : json::array({p}));
        r.seen = _dumps(pairs);
      }
    }
    num("applied_upd", r.applied_upd);
    num("gone", r.gone);
    num("local_only", r.local_only);
    num("lossless", r.lossless);
    txt("ver", r.ver);
    txt("state", r.state);
    txt("note", r.note);
    return r;
  }

  // Writes every column, so a partial change has to read the row first, as sync_update does. The
  // conflict clause covers the account and sid only: a gid that another row of the account already
  // holds breaks the unique index, throws and undoes the caller's transaction.
  void write_row(SQLite::Database& d, const std::string& user, const std::string& sid, const SyncRow& r) {
    exec(d,
         "INSERT INTO sync_map (user, sid, gid, base_rev, base_tag, base_hash, base_twin, base_epoch, seen, "
         "applied_upd, gone, local_only, lossless, ver, state, note) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
         "ON CONFLICT(user, sid) DO UPDATE SET gid = excluded.gid, base_rev = excluded.base_rev, "
         "base_tag = excluded.base_tag, base_hash = excluded.base_hash, base_twin = excluded.base_twin, "
         "base_epoch = excluded.base_epoch, seen = excluded.seen, applied_upd = excluded.applied_upd, "
         "gone = excluded.gone, local_only = excluded.local_only, lossless = excluded.lossless, "
         "ver = excluded.ver, state = excluded.state, note = excluded.note",
         {user, sid, text_or_null(r.gid), r.base_rev, r.base_tag, r.base_hash, r.base_twin, r.base_epoch, r.seen,
          r.applied_upd, r.gone, r.local_only, r.lossless, r.ver, r.state, r.note});
  }

  // The order is the contract with sync_row_view, which reads by position; a new column goes at
  // the end here and there.
  static constexpr const char* SYNC_ROW_COLUMNS =
      "sid, gid, base_rev, base_tag, base_hash, base_twin, base_epoch, seen, applied_upd, gone, local_only, "
      "lossless, ver, state, note";

  // The keys are the field names that normalise_row reads, so a view can be changed and written
  // back without translation.
  static json sync_row_view(SQLite::Statement& st) {
    json v = json::object();
    v["sid"] = st.getColumn(0).getString();
    auto gid = opt_text(st.getColumn(1));
    v["gid"] = gid ? json(*gid) : json(nullptr);
    v["base_rev"] = st.getColumn(2).getInt64();
    v["base_tag"] = st.getColumn(3).getString();
    v["base_hash"] = st.getColumn(4).getString();
    v["base_twin"] = st.getColumn(5).getString();
    v["base_epoch"] = st.getColumn(6).getString();
    v["seen"] = list_or_empty(_loads(opt_text(st.getColumn(7)), json::array()));
    v["applied_upd"] = st.getColumn(8).getInt64();
    v["gone"] = st.getColumn(9).getInt64();
    v["local_only"] = st.getColumn(10).getInt64();
    v["lossless"] = st.getColumn(11).getInt64();
    v["ver"] = st.getColumn(12).getString();
    v["state"] = st.getColumn(13).getString();
    v["note"] = st.getColumn(14).getString();
    return v;
  }

  // Account and sid are the primary key, so there is at most one row; no row gives an empty
  // optional.
  std::optional<json> read_sync_row(SQLite::Database& d, const std::string& user, const std::string& sid) {
    std::optional<json> out;
    each_row(d, std::string("SELECT ") + SYNC_ROW_COLUMNS + " FROM sync_map WHERE user = ? AND sid = ?", {user, sid},
             [&](SQLite::Statement& st) { out = sync_row_view(st); });
    return out;
  }

  // The stored state of a strategy row that the guarded writes compare.
  struct Stored {
    std::string name;
    std::string payload;
    bool armed = false;
    int64_t created = 0;
    int64_t updated = 0;
  };
  // Also serves as the test for whether a strategy exists. It does not parse the payload, so a
  // damaged one still counts as existing.
  std::optional<Stored> read_stored(SQLite::Database& d, const std::string& user, const std::string& sid) {
    std::optional<Stored> out;
    each_row(d, "SELECT name, payload, armed, created, updated FROM strategies WHERE user = ? AND id = ?", {user, sid},
             [&](SQLite::Statement& st) {
               out = Stored{st.getColumn(0).getString(), st.getColumn(1).getString(), st.getColumn(2).getInt64() != 0,
                            st.getColumn(3).getInt64(), st.getColumn(4).getInt64()};
             });
    return out;
  }

  // A missing row fails even when nothing is expected, while an expectation that is not given
  // accepts any value. The answer holds only inside the transaction that read the row.
  static bool guard_fails(const std::optional<Stored>& row, std::optional<int64_t> expect_updated,
                          std::optional<bool> expect_armed) {
    if (!row) return true;
    if (expect_updated && row->updated != *expect_updated) return true;
    if (expect_armed && row->armed != *expect_armed) return true;
    return false;
  }

  // Rewrites a stored strategy under its id (shared by the repair's and sync's writes).
  struct Overwrite {
    json body;
    int64_t updated;
  };
  static Overwrite overwrite_body(const json& doc, const std::string& sid, const Stored& old, int64_t stamp) {
    // The new time is always later than the stored one, even if the clock stands still or runs
    // back: stamp 1000 over a stored 1005 gives 1006. A writer still holding 1005 then fails its
    // guard.
    Overwrite o{doc, std::max(stamp, old.updated + 1)};
    o.body["id"] = sid;
    o.body["armed"] = false;
    // Id and creation time come from the store, not from the incoming document, so a rewrite can
    // neither move a strategy nor change its age.
    o.body["created"] = old.created;
    o.body["updated"] = o.updated;
    return o;
  }

  // The name column repeats the name in the payload so that strategy_heads can list it without
  // parsing. With disarm the armed column is cleared in the same statement; otherwise it is left
  // alone, whatever the body says.
  void update_text(SQLite::Database& d, const std::string& user, const std::string& sid, const Overwrite& o,
                   bool disarm) {
    std::string name = text_or_empty(o.body, "name");
    exec(d,
         disarm ? "UPDATE strategies SET name = ?, payload = ?, updated = ?, armed = 0 WHERE user = ? AND id = ?"
                : "UPDATE strategies SET name = ?, payload = ?, updated = ? WHERE user = ? AND id = ?",
         {name, _dumps(o.body), o.updated, user, sid});
  }

  // The strategy view of a row; a payload that is no JSON object is no strategy.
  static std::optional<json> strategy_view(SQLite::Statement& st) {
    json doc = _loads(opt_text(st.getColumn(1)), nullptr);
    // Returns nothing for a damaged payload instead of failing, so the other rows of a listing
    // still arrive.
    if (!doc.is_object()) return std::nullopt;
    // The columns win over equal keys inside the payload. set_armed changes the column alone, so
    // the payload copy says nothing about the real state.
    doc["id"] = st.getColumn(0).getString();
    doc["armed"] = st.getColumn(2).getInt64() != 0;
    doc["created"] = st.getColumn(3).getInt64();
    doc["updated"] = st.getColumn(4).getInt64();
    return doc;
  }

  // The first argument becomes part of the SQL text, so it must be a fixed clause; values belong
  // in args. Rows with a damaged payload are left out here but still counted by count_strategies,
  // so the two numbers can differ.
  std::vector<json> strategies(const std::string& where_order, const Args& args) {
    return with_db([&](SQLite::Database& d) {
      std::vector<json> out;
      each_row(d, "SELECT id, payload, armed, created, updated FROM strategies " + where_order, args,
               [&](SQLite::Statement& st) {
                 if (auto v = strategy_view(st)) out.push_back(std::move(*v));
               });
      return out;
    });
  }

  static json backup_view(SQLite::Statement& st) {
    json v = json::object();
    v["id"] = st.getColumn(0).getInt64();
    v["strategyId"] = st.getColumn(1).getString();
    v["ts"] = st.getColumn(2).getInt64();
    v["reason"] = st.getColumn(3).getString();
    v["name"] = st.getColumn(4).getString();
    // Handed out as the stored text and not as an object, so a caller can restore or inspect
    // exactly what was saved.
    v["payload"] = st.getColumn(5).getString();
    v["armed"] = st.getColumn(6).getInt64() != 0;
    v["created"] = st.getColumn(7).getInt64();
    v["updated"] = st.getColumn(8).getInt64();
    return v;
  }

  // run_view reads these by position, with the payload last at index 9.
  static constexpr const char* RUN_COLUMNS = "id, ts, strategy_id, node_id, kind, provider, model, cloud, ok, payload";

  static json run_view(SQLite::Statement& st, bool full) {
    json payload = _loads(opt_text(st.getColumn(9)), json::object());
    // A damaged payload or result becomes an empty object, so the run is still listed with null or
    // empty fields.
    if (!payload.is_object()) payload = json::object();
    json result = payload.contains("result") && payload["result"].is_object() ? payload["result"] : json::object();
    json v = json::object();
    v["id"] = st.getColumn(0).getInt64();
    v["ts"] = st.getColumn(1).getInt64();
    v["strategyId"] = st.getColumn(2).getString();
    v["nodeId"] = st.getColumn(3).getString();
    const std::string kind = st.getColumn(4).getString();
    v["kind"] = kind;
    v["provider"] = st.getColumn(5).getString();
    v["model"] = st.getColumn(6).getString();
    v["cloud"] = st.getColumn(7).getInt64() != 0;
    v["ok"] = st.getColumn(8).getInt64() != 0;
    v["bias"] = get_or_null(result, "bias");
    v["confidence"] = get_or_null(result, "confidence");
    v["alert"] = get_or_null(result, "alert");
    v["summary"] = text_or_empty(result, "summary");
    v["levels"] = list_or_empty(get_or_null(result, "levels"));
    v["error"] = text_or_empty(payload, "error");
    v["effort"] = text_or_empty(payload, "effort");
    v["seconds"] = get_or_null(payload, "seconds");
    v["promptChars"] = get_or_null(payload, "promptChars");
    // The long texts are added only on request, which keeps ordinary listings small.
    if (full) {
      v["prompt"] = text_or_empty(payload, "prompt");
      v["text"] = text_or_empty(payload, "text");
      v["problems"] = list_or_empty(get_or_null(result, "problems"));
      v["droppedSections"] = list_or_empty(get_or_null(payload, "droppedSections"));
    }
    // Runs of this kind carry two more fields, in short listings as well as in full ones.
    if (kind == "build") {
      v["attempts"] = get_or_null(payload, "attempts");
      v["images"] = list_or_empty(get_or_null(payload, "images"));
    }
    return v;
  }

  static json wish_view(SQLite::Statement& st) {
    json v = json::object();
    v["id"] = st.getColumn(0).getInt64();
    v["ts"] = st.getColumn(1).getInt64();
    v["text"] = st.getColumn(2).getString();
    v["missing"] = list_or_empty(_loads(opt_text(st.getColumn(3)), json::array()));
    // The key differs from the column, which is prompt_excerpt; the text was already cut when it
    // was stored.
    v["prompt"] = st.getColumn(4).getString();
    return v;
  }

  static json inbox_view(SQLite::Statement& st) {
    json v = json::object();
    v["sid"] = st.getColumn(0).getString();
    v["gid"] = st.getColumn(1).getString();
    v["rev"] = st.getColumn(2).getInt64();
    v["tag"] = st.getColumn(3).getString();
    v["hash"] = st.getColumn(4).getString();
    v["deleted"] = st.getColumn(5).getInt64() != 0;
    auto body = opt_text(st.getColumn(6));
    // A NULL body stays null and is not turned into an empty text, so a reader can tell an entry
    // without a body from one with an empty body.
    v["body"] = body ? json(*body) : json(nullptr);
    v["ver"] = st.getColumn(7).getString();
    v["reason"] = st.getColumn(8).getString();
    v["ts"] = st.getColumn(9).getInt64();
    return v;
  }
};

// ---------------------------------------------------------------------------

BuilderStore::BuilderStore(std::optional<fs::path> path, Options options) : s_(std::make_unique<State>()) {
  // Nothing is opened here; a bad path shows only at the first operation that needs the
  // connection.
  s_->explicit_path = std::move(path);
  s_->options = std::move(options);
}

BuilderStore::~BuilderStore() {
  // An exception that leaves a destructor ends the process, so a failing close is logged and
  // swallowed.
  try {
    close();
  } catch (const std::exception& e) {
    s_->log->warn("builder.sqlite did not close cleanly: {}", e.what());
  }
}

fs::path BuilderStore::resolve_path() const { return s_->resolve(); }

// Before the first opening this is the path that would be used now, afterwards the one that was
// really opened.
fs::path BuilderStore::path() const {
  std::lock_guard lock(s_->mu);
  return s_->opened_path ? *s_->opened_path : s_->resolve();
}

// Waits for a running operation, because it takes the same lock. The store stays usable: the next
// operation opens a new connection.
void BuilderStore::close() {
  std::lock_guard lock(s_->mu);
  s_->db.reset();
}

bool BuilderStore::is_open() const {
  std::lock_guard lock(s_->mu);
  return s_->db != nullptr;
}

// Asks SQLite for the mode in force and opens the database if needed. The answer can differ from
// WAL, since SQLite keeps another mode where WAL is not possible.
std::string BuilderStore::journal_mode() {
  return s_->with_db([](SQLite::Database& d) {
    std::string mode;
    each_row(d, "PRAGMA journal_mode", {}, [&](SQLite::Statement& st) { mode = st.getColumn(0).getString(); });
    return mode;
  });
}

std::vector<std::string> BuilderStore::columns(const std::string& table) {
  // A table name cannot be bound: only the schema's own names reach the statement.
  if (std::find(TABLES.begin(), TABLES.end(), table) == TABLES.end()) return {};
  return s_->with_db([&](SQLite::Database& d) {
    std::vector<std::string> out;
    each_row(d, "PRAGMA table_info(" + table + ")", {},
             [&](SQLite::Statement& st) { out.push_back(st.getColumn(1).getString()); });
    return out;
  });
}

// Copies the live database through SQLite's backup interface, so changes that still sit in the WAL
// file are included. The lock is held for the whole copy, and what the target's main database held
// before is replaced.
fs::path BuilderStore::backup_file(const fs::path& dest) {
  std::error_code ec;
  if (dest.has_parent_path()) fs::create_directories(dest.parent_path(), ec);
  if (ec) throw BuilderStoreError("cannot create the folder of " + u8path::to_utf8(dest) + ": " + ec.message());
  s_->with_db([&](SQLite::Database& src) {
    SQLite::Database out(u8path::to_utf8(dest), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BUSY_TIMEOUT_MS);
    // The target comes first and the source second. Errors of the copy are reported on the target
    // connection, which is why the message is read from there.
    sqlite3_backup* b = sqlite3_backup_init(out.getHandle(), "main", src.getHandle(), "main");
    if (!b) throw BuilderStoreError(std::string("backup failed: ") + sqlite3_errmsg(out.getHandle()));
    // -1 copies all pages in one step, so SQLITE_DONE is the only result that means a complete
    // copy.
    const int step = sqlite3_backup_step(b, -1);
    // Called before the results are checked, because it frees the backup handle even after a
    // failed step. The step's code is reported first, as it is the earlier cause.
    const int fin = sqlite3_backup_finish(b);
    if (step != SQLITE_DONE || fin != SQLITE_OK)
      throw BuilderStoreError(std::string("backup failed: ") + sqlite3_errstr(step != SQLITE_DONE ? step : fin));
  });
  return dest;
}

// ---- Strategies

std::vector<json> BuilderStore::list_strategies(std::string_view user) {
  // The id breaks ties between equal times, so the order does not change from call to call.
  return s_->strategies("WHERE user = ? ORDER BY updated DESC, id ASC", {user_key(user)});
}

std::vector<json> BuilderStore::armed_strategies(std::string_view user) {
  return s_->strategies("WHERE user = ? AND armed = 1 ORDER BY id ASC", {user_key(user)});
}

// Nothing is returned both for an unknown id and for a row whose payload is no JSON object.
std::optional<json> BuilderStore::get_strategy(std::string_view user, std::string_view sid) {
  auto rows = s_->strategies("WHERE user = ? AND id = ?", {user_key(user), std::string(sid)});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// Takes the ids from the column without looking at the payload, so it also names strategies that
// list_strategies leaves out as unreadable.
std::vector<std::string> BuilderStore::strategy_ids(std::string_view user) {
  return s_->with_db([&](SQLite::Database& d) {
    std::vector<std::string> out;
    each_row(d, "SELECT id FROM strategies WHERE user = ?", {user_key(user)},
             [&](SQLite::Statement& st) { out.push_back(st.getColumn(0).getString()); });
    return out;
  });
}

std::vector<json> BuilderStore::strategy_heads(std::string_view user) {
  return s_->with_db([&](SQLite::Database& d) {
    std::vector<json> out;
    // The cast makes length() count bytes; on text it would count characters, and one accented
    // letter would be 1 instead of 2.
    each_row(d,
             "SELECT id, name, armed, updated, length(CAST(payload AS BLOB)) FROM strategies WHERE user = ? "
             "ORDER BY updated DESC, id ASC",
             {user_key(user)}, [&](SQLite::Statement& st) {
               json h = json::object();
               h["id"] = st.getColumn(0).getString();
               h["name"] = st.getColumn(1).getString();
               h["armed"] = st.getColumn(2).getInt64() != 0;
               h["updated"] = st.getColumn(3).getInt64();
               h["size"] = st.getColumn(4).getInt64();
               out.push_back(std::move(h));
             });
    return out;
  });
}

int64_t BuilderStore::count_strategies(std::string_view user) {
  return s_->with_db(
      [&](SQLite::Database& d) { return scalar_int(d, "SELECT COUNT(*) FROM strategies WHERE user = ?", {user_key(user)}); });
}

// Inserts or replaces without any guard, so the last writer wins. Both times come from the
// document itself, not from the clock, and count as 0 when missing.
void BuilderStore::put_strategy(std::string_view user, const json& strategy, bool armed) {
  const std::string sid = text_field(strategy, "id");
  if (sid.empty()) throw BuilderStoreError("put_strategy needs an id");
  json body = strategy;
  // The copy inside the payload is kept at false; the real state goes into the column through the
  // armed argument.
  body["armed"] = false;
  const std::string payload = _dumps(body);
  const std::string name = text_or_empty(body, "name");
  const int64_t created = whole_or(body, "created", 0);
  const int64_t updated = whole_or(body, "updated", 0);
  s_->with_db([&](SQLite::Database& d) {
    // The conflict branch leaves out created, so the creation time of the first insert stays
    // whatever a later document says.
    exec(d,
         "INSERT INTO strategies (user, id, name, payload, armed, created, updated) VALUES (?, ?, ?, ?, ?, ?, ?) "
         "ON CONFLICT(user, id) DO UPDATE SET name = excluded.name, payload = excluded.payload, "
         "armed = excluded.armed, updated = excluded.updated",
         {user_key(user), sid, name, payload, flag(armed), created, updated});
  });
}

// True means that the strategy exists, even if it already had this state, as SQLite counts matched
// rows. The updated time does not move, so only an expect_armed guard notices such a change.
bool BuilderStore::set_armed(std::string_view user, std::string_view sid, bool armed) {
  return s_->with_db([&](SQLite::Database& d) {
    return exec(d, "UPDATE strategies SET armed = ? WHERE user = ? AND id = ?",
                {flag(armed), user_key(user), std::string(sid)}) > 0;
  });
}

// Removes the strategy with what hangs on it: AI runs, its alerts meta row, backups and sync data.
// The alert log keeps its events. False means that a guard failed or that there was no such
// strategy.
bool BuilderStore::delete_strategy(std::string_view user, std::string_view sid_in, std::string_view sync_mark,
                                   std::optional<int64_t> expect_updated, std::optional<bool> expect_armed) {
  const std::string u = user_key(user), sid(sid_in);
  return s_->with_db([&](SQLite::Database& d) {
    Tx tx(d);
    // Read only when something is expected, because guard_fails refuses a missing row, while a
    // call without expectations should still clear leftovers of a strategy that is already gone.
    if (expect_updated || expect_armed) {
      if (State::guard_fails(s_->read_stored(d, u, sid), expect_updated, expect_armed)) return false;
    }
    const bool deleted = exec(d, "DELETE FROM strategies WHERE user = ? AND id = ?", {u, sid}) > 0;
    exec(d, "DELETE FROM ai_runs WHERE user = ? AND strategy_id = ?", {u, sid});
    exec(d, "DELETE FROM meta WHERE user = ? AND key = ?", {u, std::string(ALERTS_META_PREFIX) + sid});
    exec(d, "DELETE FROM strategy_backups WHERE user = ? AND strategy_id = ?", {u, sid});
    // Sync data is touched only when this call really deleted the strategy. A second delete
    // therefore leaves alone the gone mark that the first one set.
    if (deleted) {
      exec(d, "DELETE FROM sync_inbox WHERE user = ? AND sid = ?", {u, sid});
      if (auto row = s_->read_sync_row(d, u, sid)) {
        const bool base = (*row)["base_rev"].get<int64_t>() > 0 && !(*row)["base_tag"].get<std::string>().empty() &&
                          (*row)["gid"].is_string() && !(*row)["gid"].get<std::string>().empty();
        // A strategy with a base that is not local-only leaves its sync row behind with gone = 1
        // as the record of the deletion. Without the mark "on", without a base, or when
        // local-only, the row goes altogether.
        if (sync_mark == "on" && base && (*row)["local_only"].get<int64_t>() == 0)
          exec(d, "UPDATE sync_map SET gone = 1, state = '' WHERE user = ? AND sid = ?", {u, sid});
        else
          exec(d, "DELETE FROM sync_map WHERE user = ? AND sid = ?", {u, sid});
      }
    }
    tx.commit();
    return deleted;
  });
}

// Accounts without a strategy do not appear, even if they still have events, wishes or backups.
std::vector<std::string> BuilderStore::accounts() {
  return s_->with_db([](SQLite::Database& d) {
    std::vector<std::string> out;
    each_row(d, "SELECT DISTINCT user FROM strategies ORDER BY user", {},
             [&](SQLite::Statement& st) { out.push_back(st.getColumn(0).getString()); });
    return out;
  });
}

// Compares, backs up, rewrites and logs in one transaction. The result is the new updated time,
// which the caller needs as the expectation of its next write, or 0 when the strategy is missing
// or has changed.
int64_t BuilderStore::rewrite_strategy(std::string_view user, const json& strategy, int64_t expect_updated,
                                       const RewriteOptions& o) {
  const std::string sid = text_field(strategy, "id");
  if (sid.empty()) throw BuilderStoreError("rewrite_strategy needs an id");
  const std::string u = user_key(user);
  const int64_t stamp = s_->stamp(o.now_ms);
  const auto rows = event_rows(o.events);
  return s_->with_db([&](SQLite::Database& d) -> int64_t {
    Tx tx(d);
    auto old = s_->read_stored(d, u, sid);
    if (State::guard_fails(old, expect_updated, o.expect_armed)) return 0;
    const auto next = State::overwrite_body(strategy, sid, *old, stamp);
    // The old version is saved before the update overwrites it. The reason is only cut, not
    // prefixed, so unless the caller's text starts with one of the two prefixes, the backup sweep
    // leaves it in place.
    s_->insert_backup(d, u, sid, stamp, cut(o.reason, SYNC_REASON_KEEP), old->name, old->payload, old->armed,
                      old->created, old->updated);
    s_->update_text(d, u, sid, next, o.disarm);
    if (!rows.empty()) {
      s_->insert_events(d, u, rows);
      s_->sweep_events(d, u, o.keep_events, stamp);
    }
    tx.commit();
    return next.updated;
  });
}

// ---- Backups and marks

std::vector<json> BuilderStore::strategy_backups(std::string_view user, std::string_view sid) {
  const std::string u = user_key(user);
  return s_->with_db([&](SQLite::Database& d) {
    std::vector<json> out;
    std::string sql =
        "SELECT id, strategy_id, ts, reason, name, payload, armed, created, updated FROM strategy_backups "
        "WHERE user = ?";
    Args args{u};
    if (!sid.empty()) {
      sql += " AND strategy_id = ?";
      args.emplace_back(std::string(sid));
    }
    each_row(d, sql + " ORDER BY id DESC", args, [&](SQLite::Statement& st) { out.push_back(State::backup_view(st)); });
    return out;
  });
}

// Accepts the id as a number or a numeric text, so 12 and "12" find the same backup. Searching the
// account's own list means that an id of another account finds nothing.
std::optional<json> BuilderStore::strategy_backup(std::string_view user, std::string_view sid, const json& bid) {
  auto id = whole(bid);
  if (!id) return std::nullopt;
  for (auto& b : strategy_backups(user, sid))
    if (b["id"].get<int64_t>() == *id) return std::move(b);
  return std::nullopt;
}

// Saves the payload that the caller hands over, not the stored one, and only for a strategy that
// exists; otherwise it returns 0 and writes nothing.
int64_t BuilderStore::add_backup(std::string_view user, std::string_view sid_in, const std::string& payload,
                                 std::string_view reason, int64_t now_ms, std::string_view name, bool armed,
                                 int64_t created, int64_t updated) {
  const std::string u = user_key(user), sid(sid_in);
  const int64_t stamp = s_->stamp(now_ms);
  const std::string why = _sync_reason(reason, "unsaved:");
  return s_->with_db([&](SQLite::Database& d) -> int64_t {
    Tx tx(d);
    if (!s_->read_stored(d, u, sid)) return 0;
    s_->insert_backup(d, u, sid, stamp, why, cut(name, NAME_KEEP), payload, armed, created, updated);
    // Read right after the insert, before other statements run. The lock keeps other threads from
    // inserting on this connection in between.
    const int64_t id = d.getLastInsertRowid();
    s_->sweep_sync_backups(d, u, stamp);
    tx.commit();
    return id;
  });
}

// Marks have no account column; a key is shared by the whole database.
std::optional<std::string> BuilderStore::get_mark(const std::string& key) {
  return s_->with_db([&](SQLite::Database& d) {
    std::optional<std::string> out;
    each_row(d, "SELECT value FROM marks WHERE key = ?", {key},
             [&](SQLite::Statement& st) { out = st.getColumn(0).getString(); });
    return out;
  });
}

void BuilderStore::set_mark(const std::string& key, const std::string& value, int64_t now_ms) {
  const int64_t stamp = s_->stamp(now_ms);
  s_->with_db([&](SQLite::Database& d) {
    exec(d, "INSERT OR REPLACE INTO marks (key, value, updated) VALUES (?, ?, ?)", {key, value, stamp});
  });
}

// ---- Alert log

int64_t BuilderStore::add_events(std::string_view user, const json& events, int64_t keep, int64_t now_ms) {
  const auto rows = event_rows(events);
  // An empty batch ends here, without opening the database and without a sweep.
  if (rows.empty()) return 0;
  const std::string u = user_key(user);
  return s_->with_db([&](SQLite::Database& d) {
    Tx tx(d);
    s_->insert_events(d, u, rows);
    s_->sweep_events(d, u, keep, now_ms);
    tx.commit();
    // The number written, not the number left: the sweep in the same transaction may already have
    // removed some of them.
    return static_cast<int64_t>(rows.size());
  });
}

std::vector<json> BuilderStore::events(std::string_view user, int64_t limit) {
  limit = std::clamp<int64_t>(limit, 1, EVENTS_LIMIT_MAX);
  return s_->with_db([&](SQLite::Database& d) {
    std::vector<json> out;
    each_row(d, "SELECT id, payload FROM events WHERE user = ? ORDER BY id DESC LIMIT ?", {user_key(user), limit},
             [&](SQLite::Statement& st) {
               json ev = _loads(opt_text(st.getColumn(1)), nullptr);
               // Unreadable rows are skipped after the LIMIT was applied, so fewer events than
               // asked for does not prove that the log is at its end.
               if (!ev.is_object()) return;
               // The row id replaces any id that the event brought along, so callers get a number
               // that grows with the order of writing.
               ev["id"] = st.getColumn(0).getInt64();
               out.push_back(std::move(ev));
             });
    return out;
  });
}

int64_t BuilderStore::count_events(std::string_view user) {
  return s_->with_db(
      [&](SQLite::Database& d) { return scalar_int(d, "SELECT COUNT(*) FROM events WHERE user = ?", {user_key(user)}); });
}

std::vector<json> BuilderStore::signal_events(std::string_view user, std::string_view root_in,
                                              std::optional<int64_t> since_ms, int64_t limit) {
  // The root goes through the same normalisation as on writing, so " es " finds rows stored under
  // "ES". An empty account or root ends the call before any query.
  const std::string u = user_key(user), root = root_of(root_in);
  if (u.empty() || root.empty()) return {};
  limit = std::clamp<int64_t>(limit, 1, SIGNALS_LIMIT_MAX);
  return s_->with_db([&](SQLite::Database& d) {
    std::vector<json> out;
    // Ordered by event time and then by id, unlike events(), which goes by id alone. A missing
    // start time counts as 0.
    each_row(d,
             "SELECT id, payload FROM events WHERE user = ? AND root = ? AND share = 1 AND ts >= ? "
             "ORDER BY ts DESC, id DESC LIMIT ?",
             {u, root, since_ms.value_or(0), limit}, [&](SQLite::Statement& st) {
               json ev = _loads(opt_text(st.getColumn(1)), nullptr);
               // event_rows already refuses to share system events; this second test reads the
               // payload itself and so also covers rows whose column says otherwise.
               if (!ev.is_object() || !not_system(ev)) return;
               // Uses its own key, so an id that the event carries is not overwritten as it is in
               // events().
               ev["rowId"] = st.getColumn(0).getInt64();
               out.push_back(std::move(ev));
             });
    return out;
  });
}

// ---- AI runs

int64_t BuilderStore::add_ai_run(std::string_view user, const AiRun& run) {
  const std::string u = user_key(user);
  // An unknown kind is stored as "manual", so the column holds only names from RUN_KINDS or that
  // one.
  const std::string kind =
      std::find(RUN_KINDS.begin(), RUN_KINDS.end(), run.kind) != RUN_KINDS.end() ? run.kind : std::string("manual");
  json payload = run.payload.is_object() ? run.payload : json::object();
  // Both long texts are cut before encoding, which bounds the row size. The keys are created even
  // when the payload lacks them, with an empty text.
  payload["prompt"] = cut(text_or_empty(payload, "prompt"), PROMPT_KEEP);
  payload["text"] = cut(text_or_empty(payload, "text"), TEXT_KEEP);
  const std::string text = _dumps(payload);
  const int64_t keep = std::max<int64_t>(run.keep, 1);
  return s_->with_db([&](SQLite::Database& d) -> int64_t {
    // A run can finish after its strategy was deleted; with this option such a run is dropped and
    // 0 returned instead of leaving rows that belong to nothing.
    if (run.require_strategy && !s_->read_stored(d, u, run.strategy_id)) return 0;
    Tx tx(d);
    exec(d,
         "INSERT INTO ai_runs (user, strategy_id, node_id, ts, kind, provider, model, cloud, ok, payload) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {u, run.strategy_id, run.node_id, run.ts, kind, cut(run.provider, PROVIDER_KEEP), cut(run.model, MODEL_KEEP),
          flag(run.cloud), flag(run.ok), text});
    const int64_t id = d.getLastInsertRowid();
    // Trims per account, strategy and node. With keep 2 and ids 9, 8, 5, 3 the offset lands on 5,
    // so 5 and 3 go. With two or fewer rows the inner query is empty and nothing is deleted.
    exec(d,
         "DELETE FROM ai_runs WHERE user = ?1 AND strategy_id = ?2 AND node_id = ?3 AND id <= ("
         "  SELECT id FROM ai_runs WHERE user = ?1 AND strategy_id = ?2 AND node_id = ?3"
         "  ORDER BY id DESC LIMIT 1 OFFSET ?4)",
         {u, run.strategy_id, run.node_id, keep});
    tx.commit();
    return id;
  });
}

std::vector<json> BuilderStore::ai_runs(std::string_view user, const AiRunQuery& q) {
  const int64_t limit = std::clamp<int64_t>(q.limit, 1, RUNS_LIMIT_MAX);
  std::string sql = std::string("SELECT ") + State::RUN_COLUMNS + " FROM ai_runs WHERE user = ?";
  // Each optional clause adds its value in the same step, because binding goes by position; the
  // limit has to come last, like its question mark.
  Args args{user_key(user)};
  if (!q.strategy_id.empty()) {
    sql += " AND strategy_id = ?";
    args.emplace_back(q.strategy_id);
  }
  if (!q.node_id.empty()) {
    sql += " AND node_id = ?";
    args.emplace_back(q.node_id);
  }
  if (!q.exclude_kinds.empty()) {
    sql += " AND kind NOT IN (" + placeholders(q.exclude_kinds.size()) + ")";
    for (const auto& k : q.exclude_kinds) args.emplace_back(k);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  args.emplace_back(limit);
  return s_->with_db([&](SQLite::Database& d) {
    std::vector<json> out;
    each_row(d, sql, args, [&](SQLite::Statement& st) { out.push_back(State::run_view(st, q.full)); });
    return out;
  });
}

// Returns an object keyed by node id with its newest run and its newest successful one, which can
// be the same run.
json BuilderStore::latest_ai_runs(std::string_view user, std::string_view strategy_id) {
  return s_->with_db([&](SQLite::Database& d) {
    json out = json::object();
    each_row(d,
             std::string("SELECT ") + State::RUN_COLUMNS +
                 " FROM ai_runs WHERE user = ? AND strategy_id = ? ORDER BY id DESC",
             {user_key(user), std::string(strategy_id)}, [&](SQLite::Statement& st) {
               json run = State::run_view(st, false);
               const std::string node = run["nodeId"].get<std::string>();
               // Rows arrive newest first, so the first one of a node is its newest, and the first
               // with ok set is its newest success. If runs 9 and 8 failed and 7 succeeded,
               // "newest" is 9 and "ok" is 7; without a success "ok" stays null.
               if (!out.contains(node)) out[node] = json{{"newest", run}, {"ok", nullptr}};
               if (run["ok"].get<bool>() && out[node]["ok"].is_null()) out[node]["ok"] = run;
             });
    return out;
  });
}

// Deletes the runs of nodes that are not in the list. An empty list keeps no node, so all runs of
// the strategy go.
int64_t BuilderStore::prune_ai_runs(std::string_view user, std::string_view strategy_id,
                                    const std::vector<std::string>& keep_nodes) {
  std::string sql = "DELETE FROM ai_runs WHERE user = ? AND strategy_id = ?";
  Args args{user_key(user), std::string(strategy_id)};
  if (!keep_nodes.empty()) {
    sql += " AND node_id NOT IN (" + placeholders(keep_nodes.size()) + ")";
    for (const auto& n : keep_nodes) args.emplace_back(n);
  }
  return s_->with_db([&](SQLite::Database& d) { return static_cast<int64_t>(exec(d, sql, args)); });
}

// Each empty filter widens the count; with both empty it covers the whole account.
int64_t BuilderStore::count_ai_runs(std::string_view user, std::string_view strategy_id, std::string_view node_id) {
  std::string sql = "SELECT COUNT(*) FROM ai_runs WHERE user = ?";
  Args args{user_key(user)};
  if (!strategy_id.empty()) {
    sql += " AND strategy_id = ?";
    args.emplace_back(std::string(strategy_id));
  }
  if (!node_id.empty()) {
    sql += " AND node_id = ?";
    args.emplace_back(std::string(node_id));
  }
  return s_->with_db([&](SQLite::Database& d) { return scalar_int(d, sql, args); });
}

// ---- Wishes

json BuilderStore::add_wish(std::string_view user, std::string_view text, const json& missing,
                            std::string_view prompt_excerpt, std::optional<int64_t> ts) {
  const std::string u = user_key(user);
  // The time is optional here, so 0 is a real value, unlike in the methods where 0 stands for the
  // clock.
  const int64_t when = ts ? *ts : s_->now();
  // Collects objects only, up to the maximum; other elements are skipped and do not use up a
  // place.
  json parts = json::array();
  if (missing.is_array())
    for (const auto& m : missing)
      if (m.is_object() && parts.size() < WISH_MISSING_MAX) parts.push_back(m);
  const std::string parts_text = _dumps(parts);
  return s_->with_db([&](SQLite::Database& d) {
    Tx tx(d);
    exec(d, "INSERT INTO wishes (user, ts, text, missing, prompt_excerpt) VALUES (?, ?, ?, ?, ?)",
         {u, when, cut(text, WISH_TEXT_KEEP), parts_text, cut(prompt_excerpt, WISH_PROMPT_KEEP)});
    const int64_t id = d.getLastInsertRowid();
    // The same edge pattern as for AI runs, per account: the row just past the newest
    // WISHES_KEPT_PER_USER and everything older go.
    exec(d,
         "DELETE FROM wishes WHERE user = ?1 AND id <= ("
         "  SELECT id FROM wishes WHERE user = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)",
         {u, WISHES_KEPT_PER_USER});
    tx.commit();
    // Read back from the table, so the caller sees the cut texts and the assigned id. The lock is
    // still held, so no other call of this store can delete the row in between.
    json view = json::object();
    each_row(d, "SELECT id, ts, text, missing, prompt_excerpt FROM wishes WHERE id = ?", {id},
             [&](SQLite::Statement& st) { view = State::wish_view(st); });
    return view;
  });
}

std::vector<json> BuilderStore::wishes(std::string_view user) {
  return s_->with_db([&](SQLite::Database& d) {
    std::vector<json> out;
    each_row(d, "SELECT id, ts, text, missing, prompt_excerpt FROM wishes WHERE user = ? ORDER BY id DESC LIMIT ?",
             {user_key(user), WISHES_KEPT_PER_USER}, [&](SQLite::Statement& st) { out.push_back(State::wish_view(st)); });
    return out;
  });
}

bool BuilderStore::delete_wish(std::string_view user, const json& wid) {
  // Needed because whole() reads true as 1, which would delete the wish with id 1.
  if (wid.is_boolean()) return false;
  auto id = whole(wid);
  if (!id) return false;
  return s_->with_db(
      [&](SQLite::Database& d) { return exec(d, "DELETE FROM wishes WHERE user = ? AND id = ?", {user_key(user), *id}) > 0; });
}

int64_t BuilderStore::count_wishes(std::string_view user) {
  return s_->with_db(
      [&](SQLite::Database& d) { return scalar_int(d, "SELECT COUNT(*) FROM wishes WHERE user = ?", {user_key(user)}); });
}

// ---- Key-value rows and the tick

json BuilderStore::get_meta(std::string_view user, const std::string& key, const json& fallback) {
  return s_->with_db([&](SQLite::Database& d) {
    std::optional<std::string> text;
    bool found = false;
    each_row(d, "SELECT value FROM meta WHERE user = ? AND key = ?", {user_key(user), key}, [&](SQLite::Statement& st) {
      found = true;
      text = opt_text(st.getColumn(0));
    });
    return found ? _loads(text, fallback) : fallback;
  });
}

void BuilderStore::set_meta(std::string_view user, const std::string& key, const json& value, int64_t now_ms) {
  // The nested braces build an object with one key, which gives the single write the same path as
  // the batch.
  set_metas(user, json{{key, value}}, now_ms);
}

void BuilderStore::set_metas(std::string_view user, const json& values, int64_t now_ms) {
  if (!values.is_object() || values.empty()) return;
  std::vector<std::pair<std::string, std::string>> rows;
  // All values are encoded before the lock is taken, so one that cannot be stored fails the call
  // while the database is still untouched.
  for (auto it = values.begin(); it != values.end(); ++it) rows.emplace_back(it.key(), _dumps(it.value()));
  const std::string u = user_key(user);
  s_->with_db([&](SQLite::Database& d) {
    Tx tx(d);
    for (const auto& [k, v] : rows) s_->put_meta(d, u, k, v, now_ms);
    tx.commit();
  });
}

bool BuilderStore::delete_meta(std::string_view user, const std::string& key) {
  return s_->with_db(
      [&](SQLite::Database& d) { return exec(d, "DELETE FROM meta WHERE user = ? AND key = ?", {user_key(user), key}) > 0; });
}

std::vector<std::string> BuilderStore::meta_keys(std::string_view user) {
  return s_->with_db([&](SQLite::Database& d) {
    std::vector<std::string> out;
    each_row(d, "SELECT key FROM meta WHERE user = ? ORDER BY key", {user_key(user)},
             [&](SQLite::Statement& st) { out.push_back(st.getColumn(0).getString()); });
    return out;
  });
}

// Stores the events and the state values of one tick in a single transaction. After a crash either
// both are there or neither, so the saved state cannot claim events that the log lacks, or the
// reverse.
void BuilderStore::persist_tick(std::string_view user, const json& events, const json& metas, int64_t now_ms,
                                int64_t keep_events) {
  const auto rows = event_rows(events);
  std::vector<std::pair<std::string, std::string>> meta_rows;
  if (metas.is_object())
    for (auto it = metas.begin(); it != metas.end(); ++it) meta_rows.emplace_back(it.key(), _dumps(it.value()));
  // A tick without events and values costs no transaction and does not open the database.
  if (rows.empty() && meta_rows.empty()) return;
  const std::string u = user_key(user);
  s_->with_db([&](SQLite::Database& d) {
    Tx tx(d);
    if (!rows.empty()) {
      s_->insert_events(d, u, rows);
      s_->sweep_events(d, u, keep_events, now_ms);
    }
    for (const auto& [k, v] : meta_rows) s_->put_meta(d, u, k, v, now_ms);
    tx.commit();
  });
}

// ---- Sync tables

json BuilderStore::sync_rows(std::string_view user) {
  return s_->with_db([&](SQLite::Database& d) {
    json out = json::object();
    each_row(d, std::string("SELECT ") + State::SYNC_ROW_COLUMNS + " FROM sync_map WHERE user = ? ORDER BY sid",
             {user_key(user)}, [&](SQLite::Statement& st) {
               json row = State::sync_row_view(st);
               // Copied before the row is moved, because the key is needed after the view has
               // given up its content.
               const std::string sid = row["sid"];
               out[sid] = std::move(row);
             });
    return out;
  });
}

std::optional<json> BuilderStore::sync_row(std::string_view user, std::string_view sid) {
  return s_->with_db([&](SQLite::Database& d) { return s_->read_sync_row(d, user_key(user), std::string(sid)); });
}

// Rows marked as gone are included, so a gid stays listed while the record of its deletion exists.
std::vector<std::string> BuilderStore::sync_gids(std::string_view user) {
  return s_->with_db([&](SQLite::Database& d) {
    std::vector<std::string> out;
    each_row(d, "SELECT gid FROM sync_map WHERE user = ? AND gid IS NOT NULL", {user_key(user)},
             [&](SQLite::Statement& st) { out.push_back(st.getColumn(0).getString()); });
    return out;
  });
}

// Replaces the whole row: fields that are not given fall back to their defaults. Use sync_update
// to change single fields.
std::optional<json> BuilderStore::sync_put(std::string_view user, std::string_view sid_in, const json& fields) {
  const std::string u = user_key(user), sid(sid_in);
  auto row = State::normalise_row(fields);
  return s_->with_db([&](SQLite::Database& d) -> std::optional<json> {
    Tx tx(d);
    // Without a strategy a sync row has meaning only as the record of a deletion. That needs a
    // base and must not be local-only; otherwise the row and its inbox entry are removed and
    // nothing is returned.
    if (!s_->read_stored(d, u, sid)) {
      if (!row.has_base() || row.local_only != 0) {
        exec(d, "DELETE FROM sync_map WHERE user = ? AND sid = ?", {u, sid});
        exec(d, "DELETE FROM sync_inbox WHERE user = ? AND sid = ?", {u, sid});
        tx.commit();
        return std::nullopt;
      }
      // The mark is set whatever the caller passed, since the strategy is known to be missing
      // inside this transaction.
      row.gone = 1;
      row.state.clear();
    }
    s_->write_row(d, u, sid, row);
    // Sees the write just made, because it runs on the same connection. The caller gets the row as
    // stored, with cut texts and defaults filled in.
    auto view = s_->read_sync_row(d, u, sid);
    tx.commit();
    return view;
  });
}

// Merges the given fields into the stored row. False means that there is no row; none is created.
bool BuilderStore::sync_update(std::string_view user, std::string_view sid_in, const json& fields) {
  const std::string u = user_key(user), sid(sid_in);
  return s_->with_db([&](SQLite::Database& d) {
    Tx tx(d);
    auto row = s_->read_sync_row(d, u, sid);
    if (!row) return false;
    if (fields.is_object())
      for (auto it = fields.begin(); it != fields.end(); ++it)
        if (std::find(SYNC_MAP_FIELDS.begin(), SYNC_MAP_FIELDS.end(), it.key()) != SYNC_MAP_FIELDS.end())
          (*row)[it.key()] = it.value();
    // The view carries every stored field, so those that were not given pass through normalisation
    // and are written back with their old values.
    s_->write_row(d, u, sid, State::normalise_row(*row));
    tx.commit();
    return true;
  });
}

bool BuilderStore::sync_drop(std::string_view user, std::string_view sid_in) {
  const std::string u = user_key(user), sid(sid_in);
  return s_->with_db([&](SQLite::Database& d) {
    Tx tx(d);
    // The result speaks about the sync row only; an inbox entry is removed as well but does not
    // make it true.
    const bool gone = exec(d, "DELETE FROM sync_map WHERE user = ? AND sid = ?", {u, sid}) > 0;
    exec(d, "DELETE FROM sync_inbox WHERE user = ? AND sid = ?", {u, sid});
    tx.commit();
    return gone;
  });
}

void BuilderStore::sync_clear(std::string_view user, const SyncClearOptions& o) {
  const std::string u = user_key(user);
  s_->with_db([&](SQLite::Database& d) {
    Tx tx(d);
    // Keeps rows with lossless = 0 whose strategy still exists and deletes the rest. The update
    // then resets the survivors to defaults, leaving only their gid, ver and the lossless flag.
    // The deletion must come first, as the reset clears the other fields for all remaining rows.
    if (o.rows && o.keep_locks) {
      exec(d,
           "DELETE FROM sync_map WHERE user = ?1 AND (lossless != 0 OR sid NOT IN ("
           "  SELECT id FROM strategies WHERE user = ?1))",
           {u});
      exec(d,
           "UPDATE sync_map SET base_rev = 0, base_tag = '', base_hash = '', base_twin = '', base_epoch = '', "
           "seen = '[]', applied_upd = 0, gone = 0, local_only = 0, state = '', note = '' WHERE user = ?",
           {u});
    } else if (o.rows) {
      exec(d, "DELETE FROM sync_map WHERE user = ?", {u});
    }
    if (o.inbox) exec(d, "DELETE FROM sync_inbox WHERE user = ?", {u});
    for (const auto& k : o.metas) exec(d, "DELETE FROM meta WHERE user = ? AND key = ?", {u, k});
    tx.commit();
  });
}

// Clears the epoch but keeps revision, tag and hash, so the base is still known and only its epoch
// no longer matches a non-empty one. Rows without a base are left out and not counted.
int64_t BuilderStore::sync_mark_uncertain(std::string_view user) {
  return s_->with_db([&](SQLite::Database& d) {
    return static_cast<int64_t>(
        exec(d, "UPDATE sync_map SET base_epoch = '' WHERE user = ? AND base_rev > 0", {user_key(user)}));
  });
}

// Takes back the deletion marks without removing the rows; the result is the number of marks
// cleared.
int64_t BuilderStore::sync_clear_marks(std::string_view user) {
  return s_->with_db([&](SQLite::Database& d) {
    return static_cast<int64_t>(exec(d, "UPDATE sync_map SET gone = 0 WHERE user = ? AND gone = 1", {user_key(user)}));
  });
}

std::vector<json> BuilderStore::sync_inbox(std::string_view user) {
  return s_->with_db([&](SQLite::Database& d) {
    std::vector<json> out;
    // Oldest entry first, with the sid breaking ties between equal times.
    each_row(d,
             "SELECT sid, gid, rev, tag, hash, deleted, body, ver, reason, ts FROM sync_inbox WHERE user = ? "
             "ORDER BY ts, sid",
             {user_key(user)}, [&](SQLite::Statement& st) { out.push_back(State::inbox_view(st)); });
    return out;
  });
}

std::optional<json> BuilderStore::sync_inbox_get(std::string_view user, std::string_view sid) {
  return s_->with_db([&](SQLite::Database& d) {
    std::optional<json> out;
    each_row(d,
             "SELECT sid, gid, rev, tag, hash, deleted, body, ver, reason, ts FROM sync_inbox WHERE user = ? AND "
             "sid = ?",
             {user_key(user), std::string(sid)}, [&](SQLite::Statement& st) { out = State::inbox_view(st); });
    return out;
  });
}

bool BuilderStore::sync_inbox_put(std::string_view user, std::string_view sid_in, const json& f,
                                  std::optional<int64_t> expect_updated, std::optional<bool> expect_armed) {
  const std::string u = user_key(user), sid(sid_in);
  const json body = get_or_null(f, "body");
  // The order must match the column list of the INSERT below. A body that is not a text is stored
  // as NULL, while the other missing fields become empty texts or 0.
  const Args args{u,
                  sid,
                  text_or_empty(f, "gid"),
                  whole_or(f, "rev", 0),
                  text_or_empty(f, "tag"),
                  text_or_empty(f, "hash"),
                  flag(truthy(get_or_null(f, "deleted"))),
                  body.is_string() ? Value(body.get<std::string>()) : Value(),
                  cut(text_or_empty(f, "ver"), INBOX_VER_KEEP),
                  text_or_empty(f, "reason"),
                  whole_or(f, "ts", 0)};
  return s_->with_db([&](SQLite::Database& d) {
    Tx tx(d);
    // The strategy is looked up only when something is expected. Without expectations an entry can
    // be stored for a sid that has no strategy.
    if (expect_updated || expect_armed) {
      if (State::guard_fails(s_->read_stored(d, u, sid), expect_updated, expect_armed)) return false;
    }
    // Account and sid are the primary key, so a newer entry replaces the waiting one and there is
    // at most one per strategy.
    exec(d,
         "INSERT OR REPLACE INTO sync_inbox (user, sid, gid, rev, tag, hash, deleted, body, ver, reason, ts) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         args);
    tx.commit();
    return true;
  });
}

bool BuilderStore::sync_inbox_drop(std::string_view user, std::string_view sid) {
  return s_->with_db([&](SQLite::Database& d) {
    return exec(d, "DELETE FROM sync_inbox WHERE user = ? AND sid = ?", {user_key(user), std::string(sid)}) > 0;
  });
}

// Removes an inbox entry and notes its gid in the recheck list. Both happen in one transaction, so
// an entry cannot vanish without leaving its gid behind. False means that there was no entry and
// nothing changed.
bool BuilderStore::sync_inbox_expire(std::string_view user, std::string_view sid_in, int64_t now_ms) {
  const std::string u = user_key(user), sid(sid_in);
  return s_->with_db([&](SQLite::Database& d) {
    Tx tx(d);
    std::optional<std::string> gid;
    each_row(d, "SELECT gid FROM sync_inbox WHERE user = ? AND sid = ?", {u, sid},
             [&](SQLite::Statement& st) { gid = st.getColumn(0).getString(); });
    if (!gid) return false;
    exec(d, "DELETE FROM sync_inbox WHERE user = ? AND sid = ?", {u, sid});
    std::optional<std::string> stored;
    each_row(d, "SELECT value FROM meta WHERE user = ? AND key = ?", {u, std::string(SYNC_RECHECK_KEY)},
             [&](SQLite::Statement& st) { stored = opt_text(st.getColumn(0)); });
    const json old = _loads(stored, json::array());
    // Built anew without the current gid, which then goes to the end: ["a", "b"] with gid "a"
    // becomes ["b", "a"]. There are no duplicates of it, and the order runs from oldest to newest.
    // Elements that are not texts drop out.
    json list = json::array();
    if (old.is_array())
      for (const auto& g : old)
        if (g.is_string() && g.get<std::string>() != *gid) list.push_back(g);
    list.push_back(*gid);
    // Cuts from the front: with 301 entries the first one goes. The test also keeps the
    // subtraction below from going under zero.
    if (static_cast<int64_t>(list.size()) > SYNC_RECHECK_KEEP)
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - SYNC_RECHECK_KEEP));
    s_->put_meta(d, u, SYNC_RECHECK_KEY, _dumps(list), now_ms);
    tx.commit();
    return true;
  });
}

int64_t BuilderStore::sync_log_add(std::string_view user, const json& entries, int64_t now_ms) {
  struct Entry {
    int64_t ts;
    std::string kind, sid, name, text;
  };
  std::vector<Entry> rows;
  if (entries.is_array())
    for (const auto& e : entries) {
      if (!e.is_object()) continue;
      const json ts = get_or_null(e, "ts");
      // An entry's own time wins; a missing or unreadable one becomes now_ms. The texts are cut
      // here, before the transaction, so the rows are final once the lock is taken.
      rows.push_back({ts.is_null() ? now_ms : whole(ts).value_or(now_ms), cut(text_or_empty(e, "kind"), LOG_KIND_KEEP),
                      cut(text_or_empty(e, "sid"), LOG_SID_KEEP), cut(text_or_empty(e, "name"), LOG_NAME_KEEP),
                      cut(text_or_empty(e, "text"), LOG_TEXT_KEEP)});
    }
  if (rows.empty()) return 0;
  const std::string u = user_key(user);
  return s_->with_db([&](SQLite::Database& d) {
    Tx tx(d);
    for (const auto& r : rows)
      exec(d, "INSERT INTO sync_log (user, ts, kind, sid, name, text) VALUES (?, ?, ?, ?, ?, ?)",
           {u, r.ts, r.kind, r.sid, r.name, r.text});
    s_->sweep_sync_log(d, u, now_ms);
    tx.commit();
    return static_cast<int64_t>(rows.size());
  });
}

std::vector<json> BuilderStore::sync_log(std::string_view user, int64_t limit) {
  // The ceiling equals the number of entries that the sweep keeps, so a larger limit could bring
  // nothing more.
  limit = std::clamp<int64_t>(limit, 1, SYNC_LOG_KEEP);
  return s_->with_db([&](SQLite::Database& d) {
    std::vector<json> out;
    each_row(d, "SELECT id, ts, kind, sid, name, text FROM sync_log WHERE user = ? ORDER BY id DESC LIMIT ?",
             {user_key(user), limit}, [&](SQLite::Statement& st) {
               out.push_back(json{{"id", st.getColumn(0).getInt64()},
                                  {"ts", st.getColumn(1).getInt64()},
                                  {"kind", st.getColumn(2).getString()},
                                  {"sid", st.getColumn(3).getString()},
                                  {"name", st.getColumn(4).getString()},
                                  {"text", st.getColumn(5).getString()}});
             });
    return out;
  });
}

// Runs both sync sweeps in one transaction and returns how many rows each removed.
json BuilderStore::sync_sweep(std::string_view user, int64_t now_ms) {
  const std::string u = user_key(user);
  return s_->with_db([&](SQLite::Database& d) {
    Tx tx(d);
    const int64_t log = s_->sweep_sync_log(d, u, now_ms);
    const int64_t backups = s_->sweep_sync_backups(d, u, now_ms);
    tx.commit();
    return json{{"log", log}, {"backups", backups}};
  });
}

// The accounts for which sync_sweep could find something. UNION removes duplicates, and ORDER BY 1
// sorts the combined result. The prefix test repeats the one in sweep_sync_backups and must stay
// equal to it.
std::vector<std::string> BuilderStore::sync_sweep_accounts() {
  return s_->with_db([](SQLite::Database& d) {
    std::vector<std::string> out;
    each_row(d,
             "SELECT user FROM sync_log UNION SELECT user FROM strategy_backups "
             "WHERE substr(reason, 1, 5) = 'sync:' OR substr(reason, 1, 8) = 'unsaved:' ORDER BY 1",
             {}, [&](SQLite::Statement& st) { out.push_back(st.getColumn(0).getString()); });
    return out;
  });
}

// Replaces a strategy's text with a synced one if it is still the version the caller saw. Backup,
// text, sync row and inbox change together or not at all; 0 means that the guard failed, any other
// result is the new updated time.
int64_t BuilderStore::write_synced_text(std::string_view user, std::string_view sid_in, const json& payload,
                                        int64_t expect_updated, std::string_view reason, const SyncWriteOptions& o) {
  if (sid_in.empty() || !payload.is_object()) throw BuilderStoreError("write_synced_text needs an id and a payload");
  const std::string u = user_key(user), sid(sid_in);
  const int64_t stamp = s_->stamp(o.now_ms);
  const std::string why = _sync_reason(reason);
  return s_->with_db([&](SQLite::Database& d) -> int64_t {
    Tx tx(d);
    auto old = s_->read_stored(d, u, sid);
    if (State::guard_fails(old, expect_updated, o.expect_armed)) return 0;
    const auto next = State::overwrite_body(payload, sid, *old, stamp);
    if (o.backup)
      s_->insert_backup(d, u, sid, stamp, why, old->name, old->payload, old->armed, old->created, old->updated);
    s_->update_text(d, u, sid, next, o.disarm);
    if (o.row) {
      auto r = State::normalise_row(*o.row);
      // Set to the time just written and not to what the row brought along, so applied_upd equals
      // the strategy's updated value until that is changed again.
      r.applied_upd = next.updated;
      s_->write_row(d, u, sid, r);
    }
    if (o.drop_inbox) exec(d, "DELETE FROM sync_inbox WHERE user = ? AND sid = ?", {u, sid});
    // Runs after the insert, so the new backup is counted too and the strategy is within its limit
    // when the transaction ends.
    if (o.backup) s_->sweep_sync_backups(d, u, stamp);
    tx.commit();
    return next.updated;
  });
}

// Creates a strategy from a synced text. An id that is already in use is not overwritten; the call
// returns 0 and writes nothing.
int64_t BuilderStore::add_synced_text(std::string_view user, std::string_view sid_in, const json& payload,
                                      int64_t now_ms, const std::optional<json>& row) {
  if (sid_in.empty() || !payload.is_object()) throw BuilderStoreError("add_synced_text needs an id and a payload");
  const std::string u = user_key(user), sid(sid_in);
  const int64_t stamp = s_->stamp(now_ms);
  json body = payload;
  body["id"] = sid;
  body["armed"] = false;
  // Both times are those of the insert here; values that the payload brings along are replaced.
  body["created"] = stamp;
  body["updated"] = stamp;
  const std::string text = _dumps(body);
  const std::string name = text_or_empty(body, "name");
  return s_->with_db([&](SQLite::Database& d) -> int64_t {
    Tx tx(d);
    if (s_->read_stored(d, u, sid)) return 0;
    // Armed is a fixed 0 in the statement, so a strategy that arrives this way starts disarmed
    // whatever its payload says.
    exec(d, "INSERT INTO strategies (user, id, name, payload, armed, created, updated) VALUES (?, ?, ?, ?, 0, ?, ?)",
         {u, sid, name, text, stamp, stamp});
    if (row) {
      auto r = State::normalise_row(*row);
      r.applied_upd = stamp;
      s_->write_row(d, u, sid, r);
    }
    tx.commit();
    return stamp;
  });
}

}  // namespace qzv::builder_store
