#include "core/store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "core/config.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "platform/thread.hpp"
#include "platform/u8path.hpp"

namespace qzv::store {

namespace {

constexpr int64_t DAY_MS = 86'400'000;

// The WAL's pages after a commit that start a checkpoint (SQLite's own default). The
// checkpoint runs on a thread and connection of its own, so that the writer's
// commits never wait for the copy into the file and its sync.
constexpr int CHECKPOINT_PAGES = 1000;
// The WAL's pages past which a checkpoint holds the writer back until it has copied
// everything, so that the WAL starts again from its beginning (bounded at about 8 MB).
constexpr int CHECKPOINT_WAL_MAX = 2 * CHECKPOINT_PAGES;
constexpr std::string_view CHECKPOINT_THREAD_NAME = "qzv-store-ckpt";

// Named by their creator, so that the name is in place as soon as the thread exists.
void name_writer(std::thread& t) { thread::name_thread(t, WRITER_THREAD_NAME); }
void name_checkpointer(std::thread& t) { thread::name_thread(t, CHECKPOINT_THREAD_NAME); }

// Every table and index is created only when missing; late columns follow below.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS templates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'workspace',
  payload TEXT NOT NULL,
  created INTEGER NOT NULL,
  updated INTEGER NOT NULL,
  UNIQUE(name, kind)
);
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS alerts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  symbol TEXT NOT NULL,
  price REAL NOT NULL,
  direction TEXT NOT NULL,
  note TEXT DEFAULT '',
  active INTEGER NOT NULL DEFAULT 1,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS ai_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  provider TEXT NOT NULL,
  symbol TEXT DEFAULT '',
  tf TEXT DEFAULT '',
  prompt TEXT NOT NULL,
  response TEXT NOT NULL,
  ok INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS sim_fills (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  account TEXT NOT NULL,
  symbol TEXT NOT NULL,
  side TEXT NOT NULL,
  qty INTEGER NOT NULL,
  price REAL NOT NULL,
  order_id TEXT NOT NULL DEFAULT '',
  order_type TEXT NOT NULL DEFAULT '',
  commission REAL NOT NULL DEFAULT 0,
  realized REAL NOT NULL DEFAULT 0,
  position INTEGER NOT NULL DEFAULT 0,
  avg_price REAL NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS sim_fills_ts ON sim_fills(ts);
CREATE TABLE IF NOT EXISTS bridge_exec_ids (
  account TEXT NOT NULL,
  exec_id TEXT NOT NULL,
  ts INTEGER NOT NULL,
  PRIMARY KEY(account, exec_id)
);
CREATE TABLE IF NOT EXISTS route_audit (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  action TEXT NOT NULL,
  ok INTEGER NOT NULL DEFAULT 0,
  route TEXT NOT NULL DEFAULT '',
  account TEXT NOT NULL DEFAULT '',
  live INTEGER NOT NULL DEFAULT 0,
  armed INTEGER NOT NULL DEFAULT 0,
  symbol TEXT NOT NULL DEFAULT '',
  side TEXT NOT NULL DEFAULT '',
  otype TEXT NOT NULL DEFAULT '',
  qty INTEGER NOT NULL DEFAULT 0,
  limit_price REAL,
  stop_price REAL,
  ref TEXT NOT NULL DEFAULT '',
  order_id TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS route_audit_ts ON route_audit(ts);
CREATE TABLE IF NOT EXISTS forecasts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  symbol TEXT NOT NULL,
  root TEXT NOT NULL DEFAULT '',
  tf TEXT NOT NULL DEFAULT '1m',
  target_ts INTEGER NOT NULL,
  dir TEXT NOT NULL,
  conf REAL NOT NULL DEFAULT 0,
  score REAL NOT NULL DEFAULT 0,
  exp_range REAL NOT NULL DEFAULT 0,
  votes TEXT NOT NULL DEFAULT '{}',
  weights TEXT NOT NULL DEFAULT '{}',
  outcome TEXT NOT NULL DEFAULT '',
  hit INTEGER NOT NULL DEFAULT 0,
  a_open REAL,
  a_high REAL,
  a_low REAL,
  a_close REAL
);
CREATE INDEX IF NOT EXISTS forecasts_sym_target ON forecasts(symbol, target_ts);
CREATE TABLE IF NOT EXISTS forecast_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  e_ts INTEGER NOT NULL DEFAULT 0,
  latency_ms INTEGER NOT NULL DEFAULT 0,
  symbol TEXT NOT NULL,
  root TEXT NOT NULL DEFAULT '',
  tf TEXT NOT NULL DEFAULT '',
  session_ts INTEGER NOT NULL DEFAULT 0,
  key_ts INTEGER NOT NULL DEFAULT 0,
  key_open REAL NOT NULL DEFAULT 0,
  key_qty INTEGER NOT NULL DEFAULT 0,
  model_hash TEXT NOT NULL DEFAULT '',
  schema_hash TEXT NOT NULL DEFAULT '',
  p1 REAL,
  paths TEXT NOT NULL DEFAULT '',
  dur_q TEXT NOT NULL DEFAULT '',
  members TEXT NOT NULL DEFAULT '',
  features BLOB,
  late INTEGER NOT NULL DEFAULT 0,
  side_source REAL NOT NULL DEFAULT 0,
  book INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS forecast_events_ts ON forecast_events(ts);
CREATE TABLE IF NOT EXISTS forecast_grades (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  symbol TEXT NOT NULL,
  root TEXT NOT NULL DEFAULT '',
  tf TEXT NOT NULL DEFAULT '',
  predictor TEXT NOT NULL DEFAULT 'model',
  h INTEGER NOT NULL DEFAULT 1,
  key_ts INTEGER NOT NULL DEFAULT 0,
  p REAL NOT NULL DEFAULT 0,
  outcome INTEGER NOT NULL DEFAULT 0,
  hit INTEGER NOT NULL DEFAULT 0,
  logloss REAL NOT NULL DEFAULT 0,
  brier REAL NOT NULL DEFAULT 0,
  late INTEGER NOT NULL DEFAULT 0,
  members TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS forecast_grades_ts ON forecast_grades(ts);
CREATE INDEX IF NOT EXISTS forecast_grades_root ON forecast_grades(root, tf, h);
)sql";

// Columns added to databases of earlier versions: (table, column, declared type).
struct LateColumn {
  const char* table;
  const char* column;
  const char* type;
};
constexpr LateColumn LATE_COLUMNS[] = {{"sim_fills", "pos_known", "INTEGER"}};

// The tables whose rows are queued with ids handed out in memory.
constexpr const char* SIM_FILLS = "sim_fills";
constexpr const char* ROUTE_AUDIT = "route_audit";
constexpr const char* ALERTS = "alerts";
constexpr const char* QUEUED_TABLES[] = {SIM_FILLS, ROUTE_AUDIT, ALERTS};
constexpr int READER_BUSY_MS = 2000;

constexpr const char* INSERT_FILL =
    "INSERT INTO sim_fills (id, ts, account, symbol, side, qty, price, order_id, order_type, "
    "commission, realized, position, avg_price, pos_known) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* INSERT_EXEC_ID =
    "INSERT OR IGNORE INTO bridge_exec_ids (account, exec_id, ts) VALUES (?, ?, ?)";
constexpr const char* INSERT_ROUTE =
    "INSERT INTO route_audit (id, ts, action, ok, route, account, live, armed, symbol, side, otype, "
    "qty, limit_price, stop_price, ref, order_id, reason, detail) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* UPSERT_KV = "INSERT OR REPLACE INTO kv (key, value, updated) VALUES (?, ?, ?)";
constexpr const char* INSERT_ALERT =
    "INSERT INTO alerts (id, symbol, price, direction, note, active, created) VALUES (?, ?, ?, ?, ?, 1, ?)";
constexpr const char* SET_ALERT_ACTIVE = "UPDATE alerts SET active = ? WHERE id = ?";

constexpr const char* INSERT_EVENT =
    "INSERT INTO forecast_events (ts, e_ts, latency_ms, symbol, root, tf, session_ts, key_ts, "
    "key_open, key_qty, model_hash, schema_hash, p1, paths, dur_q, members, features, late, "
    "side_source, book) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* INSERT_GRADE =
    "INSERT INTO forecast_grades (ts, symbol, root, tf, predictor, h, key_ts, p, outcome, hit, "
    "logloss, brier, late, members) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// A bound value; Blob binds as bytes, std::string as text.
struct Blob {
  std::string bytes;
};
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;
using Args = std::vector<Value>;

Value opt(const std::optional<double>& v) { return v ? Value(*v) : Value(); }
Value flag(bool b) { return Value(int64_t{b ? 1 : 0}); }

void bind_all(SQLite::Statement& st, const Args& args) {
  int i = 1;
  for (const auto& v : args) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            st.bind(i);
          } else if constexpr (std::is_same_v<T, Blob>) {
            st.bind(i, static_cast<const void*>(x.bytes.data()), static_cast<int>(x.bytes.size()));
          } else {
            st.bind(i, x);
          }
        },
        v);
    ++i;
  }
}

json column_value(const SQLite::Column& c) {
  switch (c.getType()) {
    case SQLITE_INTEGER:
      return c.getInt64();
    case SQLITE_FLOAT:
      return c.getDouble();
    case SQLITE_TEXT:
      return c.getString();
    case SQLITE_BLOB: {
      const auto* p = static_cast<const uint8_t*>(c.getBlob());
      return json::binary(std::vector<uint8_t>(p, p + c.getBytes()));
    }
    default:
      return nullptr;
  }
}

json row_object(SQLite::Statement& st) {
  json row = json::object();
  const int n = st.getColumnCount();
  for (int i = 0; i < n; ++i) row[st.getColumnName(i)] = column_value(st.getColumn(i));
  return row;
}

// A queued row as the readers answer it: its columns in table order, each bound
// value as the file would give it back.
json view_of(std::span<const char* const> columns, const Args& args) {
  json row = json::object();
  size_t i = 0;
  for (const char* c : columns) {
    const Value& v = args.at(i++);
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            row[c] = nullptr;
          } else if constexpr (std::is_same_v<T, Blob>) {
            row[c] = json::binary(std::vector<uint8_t>(x.bytes.begin(), x.bytes.end()));
          } else {
            row[c] = x;
          }
        },
        v);
  }
  return row;
}

constexpr const char* FILL_COLUMNS[] = {"id",       "ts",         "account",  "symbol",   "side",
                                       "qty",      "price",      "order_id", "order_type", "commission",
                                       "realized", "position",   "avg_price", "pos_known"};
constexpr const char* ROUTE_COLUMNS[] = {"id",   "ts",    "action",      "ok",         "route", "account",
                                        "live", "armed", "symbol",      "side",       "otype", "qty",
                                        "limit_price", "stop_price", "ref", "order_id", "reason", "detail"};

Args fill_args(int64_t id, const Fill& f) {
  return {id, f.ts, f.account, f.symbol, f.side, f.qty, f.price, f.order_id, f.order_type, f.commission,
          f.realized, f.position, f.avg_price, f.pos_known ? flag(*f.pos_known) : Value()};
}

// The file's newest rows and the queued ones, merged: highest id first, each id
// once (a row committed between the two looks is in both), at most `limit`.
std::vector<json> merge_newest(std::vector<json> queued, std::vector<json> stored, int64_t limit) {
  if (queued.empty()) return stored;
  std::vector<json> out;
  out.reserve(queued.size() + stored.size());
  for (auto& r : queued) out.push_back(std::move(r));
  for (auto& r : stored) out.push_back(std::move(r));
  auto id = [](const json& r) { return r.value("id", int64_t{0}); };
  std::stable_sort(out.begin(), out.end(), [&](const json& a, const json& b) { return id(a) > id(b); });
  out.erase(std::unique(out.begin(), out.end(), [&](const json& a, const json& b) { return id(a) == id(b); }),
            out.end());
  if (static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

// The readers' filters applied to a queued row.
bool text_match(const json& row, const char* column, const std::string& value) {
  return value.empty() || row.value(column, std::string()) == value;
}
bool since_match(const json& row, int64_t since) { return since == 0 || row.value("ts", int64_t{0}) >= since; }

// A stored JSON text, or nullopt when it does not parse (a byte-order mark included).
std::optional<json> parse_stored(const std::string& text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;  // the JSON parser would skip it
  try {
    return json_out::parse(text, /*allow_nan=*/true, /*skip_bom=*/false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// JSON columns of the readers: text that does not parse reads as an empty object.
void decode_object_column(json& row, const char* column) {
  auto it = row.find(column);
  if (it == row.end()) return;
  std::optional<json> v = it->is_string() ? parse_stored(it->get<std::string>()) : std::nullopt;
  *it = v ? std::move(*v) : json::object();
}

void bool_column(json& row, const char* column) {
  auto it = row.find(column);
  if (it != row.end() && it->is_number()) *it = it->get<double>() != 0;
}

int64_t clamp_limit(int64_t limit, int64_t max) { return std::clamp<int64_t>(limit, 1, max); }

// Element i of a bar key as a bound value: integers stay integers, 0 when the key
// is shorter or the element is not a number.
Value key_element(const json& key, size_t i) {
  if (!key.is_array() || key.size() <= i) return int64_t{0};
  const json& v = key[i];
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return v.get<double>();
  if (v.is_boolean()) return int64_t{v.get<bool>() ? 1 : 0};
  return int64_t{0};
}

// The stored text of a JSON value; a value that cannot be written (text that is
// not UTF-8) is a StoreError like any other failure of the operation.
std::string encode(const json& v) {
  try {
    return json_out::store(v);
  } catch (const std::exception& e) {
    throw StoreError(std::string("cannot store the JSON value: ") + e.what());
  }
}

std::string object_text(const std::optional<json>& v) { return v ? encode(*v) : std::string("{}"); }

int64_t system_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The reader filters: fixed column fragments joined with "and", values bound.
struct Filter {
  std::string where;
  Args args;
  void eq_text(const char* column, const std::string& value) {
    if (value.empty()) return;
    add(std::string(column) + " = ?", value);
  }
  void eq_int(const char* column, int64_t value) {
    if (value == 0) return;
    add(std::string(column) + " = ?", value);
  }
  void since(int64_t value) {
    if (value == 0) return;
    add("ts >= ?", value);
  }
  void add(const std::string& cond, Value v) {
    where += where.empty() ? " WHERE " : " AND ";
    where += cond;
    args.push_back(std::move(v));
  }
};

}  // namespace

// ---------------------------------------------------------------------------

// How long a station row waits for others before the writer commits its group:
// one sync for a burst of rows instead of one each, and the event loop that
// queues them is not interrupted by a commit for every row (on a busy core the
// writer would run in between a request and its answer). Rows stay queued, and
// readers see them, meanwhile.
constexpr std::chrono::microseconds STATION_GATHER{3000};

struct Store::State {
  fs::path path;
  Clock clock;
  std::string vfs;

  // The writing connection and its lock; `open` mirrors db != nullptr for lock-free
  // checks. Readers have a connection of their own, so that a read never waits for
  // the writer's sync (WAL lets it read the last commit meanwhile).
  mutable std::mutex db_mu;
  std::unique_ptr<SQLite::Database> db;
  mutable std::mutex rdb_mu;
  std::unique_ptr<SQLite::Database> rdb;
  std::atomic<bool> open{false};

  // The checkpoint thread and its connection. The writing connection's WAL hook
  // (in place of SQLite's automatic checkpoint, which would run inside a commit)
  // wakes it once the WAL has CHECKPOINT_PAGES; a passive checkpoint copies what
  // it can without holding up the writer.
  std::unique_ptr<SQLite::Database> cdb;  // touched by the checkpoint thread only while it runs
  std::thread checkpointer;
  std::mutex ckpt_mu;
  std::condition_variable ckpt_cv;
  bool ckpt_due = false;
  bool ckpt_stop = false;
  std::atomic<int> wal_pages{0};  // after the writer's last commit
  int ckpt_from = 0;              // the WAL's pages at the last checkpoint asked for (writer's own)

  // The queue of pending rows and its lock (never held together with db_mu).
  struct Pending {
    const char* sql;
    Args args;
  };
  mutable std::mutex queue_mu;
  std::condition_variable queue_cv;
  // One flush at a time, from taking the rows to their commit: batches land in
  // queue order, and a flush that finds the queue empty returns only after every
  // batch taken before it is written. Taken before queue_mu and db_mu.
  std::mutex flush_mu;
  std::deque<Pending> queue;

  // The station rows: one unit a transaction's worth (a bridge execution is its id
  // and its fill row), in the order they were made. A unit leaves the queue only
  // once committed, so that readers merge what is not in the file yet.
  struct Unit {
    uint64_t seq = 0;
    std::vector<Pending> stmts;
    const char* table = nullptr;  // the table of the row readers merge (fills, routes)
    json view;                    // that row as the readers answer it
    std::string kv_key;           // set_kv: the key, and its stored text in `kv_text`
    std::string kv_text;
    std::string exec_key;         // log_bridge_exec: account and execution id
    bool fill = false;            // writes a sim_fills row
    bool failed = false;          // a write of it failed; tried again
    std::chrono::steady_clock::time_point queued_at{};
  };
  std::deque<Unit> station;
  uint64_t station_seq = 0;       // the last unit queued
  uint64_t attempted = 0;         // every unit up to this one has been tried
  int64_t retry_at = 0;           // steady ms of the next try of failed units
  std::string last_error;
  int64_t failed_units = 0;       // queued units marked failed, and of those the fill rows
  int64_t failed_fills = 0;
  std::atomic<uint64_t> written{0};  // units committed since construction
  // One station pass at a time (writer, settle, close), so units commit in order.
  std::mutex station_mu;
  // The next id of each table whose rows are queued.
  std::map<std::string, int64_t> next_id;
  // Every execution id stored or queued (account and id, as exec_key), with the
  // stamp it is stored with: the replay check answers from memory, so that the
  // loop never reads the file for it. Loaded at open, cut by the prune.
  std::unordered_map<std::string, int64_t> exec_seen;

  std::thread writer;
  bool stop = false;           // the writer ends
  bool writer_done = false;    // the writer's loop has ended (it may be joined at once)
  bool closing = false;        // close began: no new writer until reopen
  bool held = false;           // test seam
  int64_t left_at_close = 0;   // rows close left queued, counted as dropped until a reopen

  std::shared_ptr<spdlog::logger> log = qzv::log::get("qzv.store");

  int64_t now() const { return clock ? clock() : system_now_ms(); }

  // close() stops the checkpoint thread; this is for a close that did not get there.
  ~State() { stop_checkpointer(); }

  void connect() {
    try {
      auto d = std::make_unique<SQLite::Database>(u8path::to_utf8(path),
                                                  SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX,
                                                  /*busy_timeout_ms=*/0, vfs);
      d->exec("PRAGMA journal_mode=WAL");
      SQLite::Transaction tx(*d);
      d->exec(SCHEMA);
      for (const auto& late : LATE_COLUMNS) {
        SQLite::Statement info(*d, std::string("PRAGMA table_info(") + late.table + ")");
        bool present = false;
        while (info.executeStep()) present = present || info.getColumn(1).getString() == late.column;
        if (!present)
          d->exec(std::string("ALTER TABLE ") + late.table + " ADD COLUMN " + late.column + " " +
                  late.type);
      }
      tx.commit();
      d->exec("PRAGMA synchronous=FULL");  // a commit is on the disk when it returns
      auto r = std::make_unique<SQLite::Database>(
          u8path::to_utf8(path), SQLite::OPEN_READWRITE | SQLite::OPEN_FULLMUTEX, /*busy_timeout_ms=*/0, vfs);
      // The writer's checkpoint may hold the file briefly; a reader waits for it.
      r->setBusyTimeout(READER_BUSY_MS);
      load_ids(*d);
      auto c = std::make_unique<SQLite::Database>(
          u8path::to_utf8(path), SQLite::OPEN_READWRITE | SQLite::OPEN_FULLMUTEX, /*busy_timeout_ms=*/0, vfs);
      c->setBusyTimeout(READER_BUSY_MS);
      // A connection finds the file in WAL mode on its first read; till then a
      // checkpoint on it does nothing.
      c->execAndGet("PRAGMA journal_mode");
      db = std::move(d);
      {
        std::lock_guard rlock(rdb_mu);
        rdb = std::move(r);
      }
      start_checkpointer(std::move(c));
      open = true;
    } catch (const std::exception& e) {
      throw StoreError("cannot open the store " + u8path::to_utf8(path) + ": " + e.what());
    }
  }

  // The writing connection hands its checkpoints to the checkpoint thread; without
  // that thread it keeps SQLite's automatic checkpoint. Caller holds db_mu.
  void start_checkpointer(std::unique_ptr<SQLite::Database> conn) {
    {
      std::lock_guard c(ckpt_mu);
      ckpt_due = false;
      ckpt_stop = false;
    }
    cdb = std::move(conn);
    try {
      checkpointer = std::thread([this] { checkpoint_loop(); });
      name_checkpointer(checkpointer);
    } catch (const std::exception& e) {
      log->warn("the store checkpoint thread did not start: {}", e.what());
      cdb.reset();
      return;
    }
    sqlite3_wal_hook(db->getHandle(), &State::on_wal_commit, this);
  }

  // After each commit of the writing connection, with the WAL's page count: a
  // checkpoint for every CHECKPOINT_PAGES the WAL has grown since the last one
  // (not one a commit: each costs two syncs beside the writer's).
  static int on_wal_commit(void* self, sqlite3*, const char*, int pages) {
    auto* s = static_cast<State*>(self);
    s->wal_pages = pages;
    if (pages < s->ckpt_from) s->ckpt_from = 0;  // the WAL started again
    if (pages >= s->ckpt_from + CHECKPOINT_PAGES) {
      s->ckpt_from = pages;
      std::lock_guard c(s->ckpt_mu);
      s->ckpt_due = true;
      s->ckpt_cv.notify_one();
    }
    return SQLITE_OK;
  }

  void checkpoint_loop() {
    std::unique_lock c(ckpt_mu);
    while (true) {
      ckpt_cv.wait(c, [&] { return ckpt_stop || ckpt_due; });
      if (ckpt_stop) return;
      ckpt_due = false;
      c.unlock();
      // The WAL starts again from its beginning only when a write begins after a
      // checkpoint has copied all of it. Commits that follow each other without a
      // pause could keep it growing; past CHECKPOINT_WAL_MAX pages this checkpoint
      // holds the writer back until it is done (as SQLite's own would).
      std::unique_lock<std::mutex> writer_held;
      if (wal_pages.load() >= CHECKPOINT_WAL_MAX) writer_held = std::unique_lock(db_mu);
      int log_pages = 0, copied = 0;
      const int rc =
          sqlite3_wal_checkpoint_v2(cdb->getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_pages, &copied);
      if (writer_held) writer_held.unlock();
      // A failed or partial checkpoint leaves the rows in the WAL, where readers
      // find them; the next one goes on from there.
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) log->warn("store checkpoint failed: {}", sqlite3_errstr(rc));
      c.lock();
    }
  }

  // Ends the checkpoint thread (a checkpoint under way finishes first) and closes
  // its connection; the writing connection checkpoints on its own again. Caller
  // does not hold db_mu (the thread may be waiting for it).
  void stop_checkpointer() {
    if (!checkpointer.joinable()) return;
    {
      std::lock_guard lock(db_mu);
      if (db) sqlite3_wal_autocheckpoint(db->getHandle(), CHECKPOINT_PAGES);
    }
    {
      std::lock_guard c(ckpt_mu);
      ckpt_stop = true;
      ckpt_cv.notify_one();
    }
    checkpointer.join();
    cdb.reset();
  }

  // The next id of each queued table: past its largest id and past the ids its
  // AUTOINCREMENT counter has handed out, and past the ids of rows still queued
  // (a reopen with rows a close left behind).
  void load_ids(SQLite::Database& d) {
    std::lock_guard q(queue_mu);
    for (const char* table : QUEUED_TABLES) {
      const std::string t(table);
      int64_t top = d.execAndGet("SELECT coalesce(max(id), 0) FROM " + t).getInt64();
      SQLite::Statement seq(d, "SELECT seq FROM sqlite_sequence WHERE name = ?");
      seq.bind(1, t);
      if (seq.executeStep()) top = std::max(top, seq.getColumn(0).getInt64());
      int64_t& next = next_id[t];
      next = std::max(next, top + 1);
    }
    SQLite::Statement ids(d, "SELECT account, exec_id, ts FROM bridge_exec_ids");
    while (ids.executeStep())
      exec_seen.emplace(exec_key_of(ids.getColumn(0).getString(), ids.getColumn(1).getString()),
                        ids.getColumn(2).getInt64());
  }

  // Runs fn on a connection under its lock; a closed store and every failure
  // raise StoreError.
  template <typename Fn>
  static auto on_connection(std::mutex& mu, std::unique_ptr<SQLite::Database>& conn, Fn&& fn)
      -> decltype(fn(*conn)) {
    std::lock_guard lock(mu);
    if (!conn) throw StoreError(std::string(CLOSED_MESSAGE));
    try {
      return fn(*conn);
    } catch (const StoreError&) {
      throw;
    } catch (const std::exception& e) {
      throw StoreError(e.what());
    }
  }
  // The writing connection, and the readers' own.
  template <typename Fn>
  auto with_db(Fn&& fn) -> decltype(fn(*db)) {
    return on_connection(db_mu, db, std::forward<Fn>(fn));
  }
  template <typename Fn>
  auto with_reader(Fn&& fn) -> decltype(fn(*rdb)) {
    return on_connection(rdb_mu, rdb, std::forward<Fn>(fn));
  }

  int64_t insert(const char* sql, const Args& args) {
    return with_db([&](SQLite::Database& d) {
      SQLite::Statement st(d, sql);
      bind_all(st, args);
      st.exec();
      return d.getLastInsertRowid();
    });
  }

  int changes(const char* sql, const Args& args) {
    return with_db([&](SQLite::Database& d) {
      SQLite::Statement st(d, sql);
      bind_all(st, args);
      return st.exec();
    });
  }

  std::vector<json> rows(const std::string& sql, const Args& args) {
    return with_reader([&](SQLite::Database& d) {
      SQLite::Statement st(d, sql);
      bind_all(st, args);
      std::vector<json> out;
      while (st.executeStep()) out.push_back(row_object(st));
      return out;
    });
  }

  // Queues a built row: at the cap it is dropped and counted. A writer is started
  // when none is alive (and the store is not closing).
  void enqueue(Store& self, const char* sql, Args args) {
    if (!open) throw StoreError(std::string(CLOSED_MESSAGE));
    std::lock_guard q(queue_mu);
    if (queue.size() >= FORECAST_QUEUE_CAP) {
      ++self.forecast_dropped;
    } else {
      queue.push_back(Pending{sql, std::move(args)});
    }
    start_writer(self);
  }

  // Hands out the next id of a queued table. Caller holds queue_mu.
  int64_t take_id(const char* table) { return next_id[table]++; }

  // Queues a station unit and wakes the writer. Caller holds queue_mu, with the
  // store open.
  void enqueue_unit(Store& self, Unit unit) {
    unit.seq = ++station_seq;
    unit.queued_at = std::chrono::steady_clock::now();
    // Only a queue without new rows can have the writer waiting for one; behind
    // other new rows it is gathering or writing already and takes this one along.
    const bool wake = station.empty() || station.back().failed;
    station.push_back(std::move(unit));
    start_writer(self);
    if (wake) queue_cv.notify_all();
  }

  // When the due group should be committed: once its oldest new row has waited
  // STATION_GATHER. Caller holds queue_mu, with station rows due.
  std::chrono::steady_clock::time_point group_due() const {
    for (const Unit& u : station)
      if (!u.failed) return u.queued_at + STATION_GATHER;
    return {};  // failed rows only, due for their retry: at once
  }

  // The writing connection's statements for the station rows, prepared once.
  // Caller holds db_mu; cleared before the connection closes.
  std::map<const char*, std::unique_ptr<SQLite::Statement>> station_stmts;

  // Queued rows of `table` that pass `keep`, newest first. The readers merge them
  // into what the file answers.
  template <typename Keep>
  std::vector<json> queued_rows(const char* table, Keep&& keep) const {
    std::vector<json> out;
    std::lock_guard q(queue_mu);
    for (auto it = station.rbegin(); it != station.rend(); ++it)
      if (it->table == table && keep(it->view)) out.push_back(it->view);
    return out;
  }

  // The newest rows of a queued table under two text filters and a since, the
  // queued ones merged in: a row the writer commits between the two looks is in both.
  std::vector<json> newest_rows(const char* table, const char* col_a, const std::string& a, const char* col_b,
                                const std::string& b, int64_t since, int64_t limit) {
    Filter f;
    f.eq_text(col_a, a);
    f.eq_text(col_b, b);
    f.since(since);
    const int64_t n = clamp_limit(limit, RECENT_LIMIT_MAX);
    f.args.push_back(n);
    auto queued = queued_rows(table, [&](const json& r) {
      return text_match(r, col_a, a) && text_match(r, col_b, b) && since_match(r, since);
    });
    return merge_newest(std::move(queued),
                        rows(std::string("SELECT * FROM ") + table + f.where + " ORDER BY id DESC LIMIT ?", f.args), n);
  }

  static std::string exec_key_of(const std::string& account, const std::string& exec_id) {
    return account + '\x1f' + exec_id;
  }

  // Is the execution queued, or in the file? Caller holds queue_mu.
  bool exec_known(const std::string& key) const { return exec_seen.count(key) > 0; }

  // Caller holds queue_mu.
  void start_writer(Store& self) {
    if (!writer.joinable() && !closing) {
      stop = false;
      writer_done = false;
      try {
        writer = std::thread([&self] { self.writer_loop(); });
        name_writer(writer);
      } catch (const std::exception& e) {
        log->warn("the store writer did not start: {}", e.what());
      }
    }
  }

  // Writes one batch in one transaction. When that fails, the batch is rolled back
  // and its rows are written one by one, so that only the rows that fail themselves
  // are dropped. Caller holds db_mu with db open. Answers the rows written.
  int write_batch(const std::deque<Pending>& batch, std::atomic<int64_t>& dropped) {
    SQLite::Database& d = *db;
    std::map<const char*, std::unique_ptr<SQLite::Statement>> prepared;
    auto run = [&](const Pending& row) {
      auto& st = prepared[row.sql];
      if (!st) st = std::make_unique<SQLite::Statement>(d, row.sql);
      st->tryReset();  // reset() would raise the previous row's error again
      st->clearBindings();
      bind_all(*st, row.args);
      st->exec();
    };
    try {
      SQLite::Transaction tx(d);
      for (const auto& row : batch) run(row);
      tx.commit();
      return static_cast<int>(batch.size());
    } catch (const std::exception& e) {
      log->warn("forecast batch of {} rows failed, writing them one by one: {}", batch.size(),
                e.what());
    }
    int written = 0;
    int failed = 0;
    std::string last_error;
    for (const auto& row : batch) {
      try {
        SQLite::Transaction tx(d);
        run(row);
        tx.commit();
        ++written;
      } catch (const std::exception& e) {
        ++failed;
        last_error = e.what();
      }
    }
    if (failed > 0) {
      dropped += failed;
      log->warn("{} forecast rows dropped: {}", failed, last_error);
    }
    return written;
  }

  // The station units that are due: new ones, and failed ones once their retry time
  // has come (or with new ones behind them). Caller holds queue_mu.
  bool station_due(int64_t steady_now) const {
    if (station.empty()) return false;
    if (!station.back().failed) return true;
    return steady_now >= retry_at;
  }
};

int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Lifecycle

fs::path Store::default_path() { return config::PATHS().data_dir / std::string(FILE_NAME); }

Store::Store() : Store(default_path()) {}

Store::Store(fs::path path, Options options) : state_(std::make_unique<State>()) {
  state_->path = std::move(path);
  state_->clock = std::move(options.clock);
  state_->vfs = std::move(options.vfs);
  state_->connect();
}

Store::~Store() {
  try {
    close();
  } catch (const std::exception& e) {
    state_->log->warn("closing the store failed: {}", e.what());
  }
}

const fs::path& Store::path() const { return state_->path; }

bool Store::is_closed() const { return !state_->open; }

void Store::reopen() {
  {
    std::lock_guard lock(state_->db_mu);
    if (state_->db) return;
    state_->connect();
  }
  std::lock_guard q(state_->queue_mu);
  state_->closing = false;
  // The rows the close left behind will be written after all.
  forecast_dropped -= state_->left_at_close;
  state_->left_at_close = 0;
  if (!state_->station.empty()) state_->start_writer(*this);
}

void Store::close() {
  State& s = *state_;
  std::thread writer;
  {
    std::unique_lock q(s.queue_mu);
    s.closing = true;
    s.stop = true;
    s.queue_cv.notify_all();
    // The writer writes its last batch and ends; a disk that hangs must not hold
    // the shutdown beyond the wait.
    if (s.writer.joinable())
      s.queue_cv.wait_for(q, std::chrono::duration<double>(CLOSE_WRITER_WAIT_S), [&] { return s.writer_done; });
    writer = std::move(s.writer);
  }

  // One more batch, every station row once more, then the connections close.
  if (s.open) {
    flush_forecast();
    try {
      write_station();
      while (s.open && queued_station_rows() > 0 && write_station() > 0) {
      }
    } catch (const std::exception& e) {
      s.log->warn("station rows not written at close: {}", e.what());
    }
  }
  s.stop_checkpointer();
  {
    std::lock_guard lock(s.db_mu);
    std::lock_guard rlock(s.rdb_mu);
    s.station_stmts.clear();
    s.db.reset();
    s.rdb.reset();
    s.open = false;
  }
  // A writer still in a batch finishes it (its next flush finds the store closed).
  if (writer.joinable()) writer.join();

  std::lock_guard q(s.queue_mu);
  if (!s.station.empty()) {
    // Kept in memory for a reopen; at shutdown they are lost, and said so.
    int64_t fills = 0;
    for (const auto& u : s.station) fills += u.fill ? 1 : 0;
    s.log->error("store closed with {} rows not written ({} fill rows not stored): {}", s.station.size(), fills,
                 s.last_error.empty() ? std::string("the writer did not reach them") : s.last_error);
  }
  const auto left = static_cast<int64_t>(s.queue.size()) - s.left_at_close;
  if (left > 0) {
    // Nothing writes them unless the store is opened again: they count as dropped.
    s.left_at_close += left;
    forecast_dropped += left;
    s.log->warn("store closed with {} queued forecast rows not written", left);
  }
}

// ---------------------------------------------------------------------------
// Templates

int64_t Store::save_template(const std::string& name, const json& payload, const std::string& kind) {
  const std::string text = encode(payload);
  const int64_t now = state_->now();
  return state_->with_db([&](SQLite::Database& d) {
    // The id of the (name, kind) row itself, inserted or updated.
    SQLite::Statement st(d,
                         "INSERT INTO templates (name, kind, payload, created, updated) "
                         "VALUES (?, ?, ?, ?, ?) ON CONFLICT(name, kind) DO UPDATE SET "
                         "payload = excluded.payload, updated = excluded.updated RETURNING id");
    bind_all(st, {name, kind, text, now, now});
    if (!st.executeStep()) throw StoreError("the template was not saved");
    const int64_t id = st.getColumn(0).getInt64();
    while (st.executeStep()) {
    }
    return id;
  });
}

std::vector<json> Store::list_templates(const std::optional<std::string>& kind) {
  std::string sql = "SELECT id, name, kind, created, updated FROM templates";
  Args args;
  if (kind) {
    sql += " WHERE kind = ?";
    args.push_back(*kind);
  }
  sql += " ORDER BY updated DESC, id DESC";
  return state_->rows(sql, args);
}

std::optional<json> Store::load_template(const std::string& name, const std::string& kind) {
  auto found = state_->rows("SELECT payload FROM templates WHERE name = ? AND kind = ?", {name, kind});
  if (found.empty() || !found[0]["payload"].is_string()) return std::nullopt;
  return parse_stored(found[0]["payload"].get<std::string>());
}

bool Store::delete_template(const std::string& name, const std::string& kind) {
  return state_->changes("DELETE FROM templates WHERE name = ? AND kind = ?", {name, kind}) > 0;
}

// ---------------------------------------------------------------------------
// Key-value table

void Store::set_kv(const std::string& key, const json& value) {
  State& s = *state_;
  State::Unit u;
  u.kv_key = key;
  u.kv_text = encode(value);
  u.stmts.push_back({UPSERT_KV, {key, u.kv_text, s.now()}});
  std::lock_guard q(s.queue_mu);
  if (!s.open) throw StoreError(std::string(CLOSED_MESSAGE));
  s.enqueue_unit(*this, std::move(u));
}

json Store::get_kv(const std::string& key, const json& fallback) {
  {
    // The newest queued value of the key is the value the file will hold.
    std::lock_guard q(state_->queue_mu);
    if (!state_->open) throw StoreError(std::string(CLOSED_MESSAGE));
    for (auto it = state_->station.rbegin(); it != state_->station.rend(); ++it)
      if (!it->stmts.empty() && it->stmts.front().sql == UPSERT_KV && it->kv_key == key) {
        auto v = parse_stored(it->kv_text);
        return v ? std::move(*v) : fallback;
      }
  }
  auto found = state_->rows("SELECT value FROM kv WHERE key = ?", {key});
  if (found.empty() || !found[0]["value"].is_string()) return fallback;
  auto v = parse_stored(found[0]["value"].get<std::string>());
  return v ? std::move(*v) : fallback;
}

// ---------------------------------------------------------------------------
// Alerts

int64_t Store::add_alert(const std::string& symbol, double price, const std::string& direction,
                         const std::string& note) {
  State& s = *state_;
  const int64_t now = s.now();
  std::lock_guard q(s.queue_mu);
  if (!s.open) throw StoreError(std::string(CLOSED_MESSAGE));
  State::Unit u;
  const int64_t id = s.take_id(ALERTS);
  u.stmts.push_back({INSERT_ALERT, {id, symbol, price, direction, note, now}});
  s.enqueue_unit(*this, std::move(u));
  return id;
}

std::vector<json> Store::list_alerts(bool active_only) {
  settle();
  return state_->rows(std::string("SELECT * FROM alerts") + (active_only ? " WHERE active = 1" : "") +
                          " ORDER BY created DESC, id DESC",
                      {});
}

void Store::set_alert_active(int64_t id, bool active) {
  State& s = *state_;
  std::lock_guard q(s.queue_mu);
  if (!s.open) throw StoreError(std::string(CLOSED_MESSAGE));
  State::Unit u;
  u.stmts.push_back({SET_ALERT_ACTIVE, {flag(active), id}});
  s.enqueue_unit(*this, std::move(u));
}

bool Store::delete_alert(int64_t id) {
  settle();  // an alert still queued is deleted too
  return state_->changes("DELETE FROM alerts WHERE id = ?", {id}) > 0;
}

// ---------------------------------------------------------------------------
// Chart AI log

int64_t Store::log_ai(const std::string& provider, const std::string& symbol, const std::string& tf,
                      const std::string& prompt, const std::string& response, bool ok) {
  return state_->insert(
      "INSERT INTO ai_log (ts, provider, symbol, tf, prompt, response, ok) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {state_->now(), provider, symbol, tf, pyfmt::cp_prefix(prompt, AI_PROMPT_MAX),
       pyfmt::cp_prefix(response, AI_RESPONSE_MAX), flag(ok)});
}

std::vector<json> Store::recent_ai(int64_t limit) {
  return state_->rows(
      "SELECT id, ts, provider, symbol, tf, ok, substr(response, 1, ?) AS preview FROM ai_log "
      "ORDER BY id DESC LIMIT ?",
      {static_cast<int64_t>(AI_PREVIEW_CHARS), limit});
}

std::optional<json> Store::get_ai(int64_t id) {
  auto found = state_->rows("SELECT * FROM ai_log WHERE id = ?", {id});
  if (found.empty()) return std::nullopt;
  return std::move(found[0]);
}

// ---------------------------------------------------------------------------
// Fills and routing audit

int64_t Store::log_fill(const Fill& f) {
  State& s = *state_;
  std::lock_guard q(s.queue_mu);
  if (!s.open) throw StoreError(std::string(CLOSED_MESSAGE));
  State::Unit u;
  const int64_t id = s.take_id(SIM_FILLS);
  Args args = fill_args(id, f);
  u.table = SIM_FILLS;
  u.fill = true;
  u.view = view_of(FILL_COLUMNS, args);
  u.stmts.push_back({INSERT_FILL, std::move(args)});
  s.enqueue_unit(*this, std::move(u));
  return id;
}

bool Store::log_bridge_exec(const std::string& account, const std::string& exec_id, int64_t seen_at,
                            const Fill* fill) {
  State& s = *state_;
  std::lock_guard q(s.queue_mu);
  if (!s.open) throw StoreError(std::string(CLOSED_MESSAGE));
  State::Unit u;
  if (!exec_id.empty()) {
    u.exec_key = State::exec_key_of(account, exec_id);
    // Queued or stored: a replay of an execution this store has counted.
    if (s.exec_known(u.exec_key)) return false;
    u.stmts.push_back({INSERT_EXEC_ID, {account, exec_id, seen_at}});
    // Known from here on; a crash before the write loses the id with its row.
    s.exec_seen.emplace(u.exec_key, seen_at);
  }
  if (fill) {
    const int64_t id = s.take_id(SIM_FILLS);
    Args args = fill_args(id, *fill);
    u.table = SIM_FILLS;
    u.fill = true;
    u.view = view_of(FILL_COLUMNS, args);
    u.stmts.push_back({INSERT_FILL, std::move(args)});
  }
  if (u.stmts.empty()) return true;
  s.enqueue_unit(*this, std::move(u));
  return true;
}

bool Store::bridge_exec_seen(const std::string& account, const std::string& exec_id) {
  if (exec_id.empty()) return false;
  std::lock_guard q(state_->queue_mu);
  if (!state_->open) throw StoreError(std::string(CLOSED_MESSAGE));
  return state_->exec_known(State::exec_key_of(account, exec_id));
}

int64_t Store::prune_bridge_exec_ids(int64_t before) {
  State& s = *state_;
  settle();  // ids still queued are pruned by the same cut
  const int64_t deleted = s.changes("DELETE FROM bridge_exec_ids WHERE ts < ?", {before});
  std::lock_guard q(s.queue_mu);
  // Ids that a failing disk keeps queued are written later, and stay known.
  std::unordered_set<std::string> queued;
  for (const auto& u : s.station)
    if (!u.exec_key.empty()) queued.insert(u.exec_key);
  std::erase_if(s.exec_seen, [&](const auto& e) { return e.second < before && !queued.count(e.first); });
  return deleted;
}

std::vector<json> Store::recent_fills(int64_t limit, const std::string& account, const std::string& symbol,
                                      int64_t since) {
  return state_->newest_rows(SIM_FILLS, "account", account, "symbol", symbol, since, limit);
}

int64_t Store::log_route(const RouteRecord& r) {
  State& s = *state_;
  std::lock_guard q(s.queue_mu);
  if (!s.open) throw StoreError(std::string(CLOSED_MESSAGE));
  State::Unit u;
  const int64_t id = s.take_id(ROUTE_AUDIT);
  Args args = {id,       r.ts,    r.action,          flag(r.ok),        r.route, r.account,
               flag(r.live), flag(r.armed), r.symbol, r.side,         r.otype, r.qty,
               opt(r.limit_price), opt(r.stop_price), r.ref, r.order_id, r.reason,
               pyfmt::cp_prefix(r.detail, ROUTE_DETAIL_MAX)};
  u.table = ROUTE_AUDIT;
  u.view = view_of(ROUTE_COLUMNS, args);
  u.stmts.push_back({INSERT_ROUTE, std::move(args)});
  s.enqueue_unit(*this, std::move(u));
  return id;
}

std::vector<json> Store::recent_routes(int64_t limit, const std::string& account, const std::string& action,
                                       int64_t since) {
  return state_->newest_rows(ROUTE_AUDIT, "account", account, "action", action, since, limit);
}

// ---------------------------------------------------------------------------
// Forecast journal

int64_t Store::log_forecast(const ForecastRecord& r) {
  return state_->insert(
      "INSERT INTO forecasts (ts, symbol, root, tf, target_ts, dir, conf, score, exp_range, votes, "
      "weights, outcome, hit, a_open, a_high, a_low, a_close) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {r.ts, r.symbol, r.root, r.tf, r.target_ts, r.dir, r.conf, r.score, r.exp_range,
       encode(r.votes), encode(r.weights), r.outcome, flag(r.hit), opt(r.a_open),
       opt(r.a_high), opt(r.a_low), opt(r.a_close)});
}

std::vector<json> Store::recent_forecasts(const std::string& symbol, int64_t limit, int64_t since) {
  Filter f;
  f.eq_text("symbol", symbol);
  f.since(since);
  f.args.push_back(clamp_limit(limit, RECENT_LIMIT_MAX));
  auto out = state_->rows("SELECT * FROM forecasts" + f.where + " ORDER BY id DESC LIMIT ?", f.args);
  for (auto& row : out) {
    decode_object_column(row, "votes");
    decode_object_column(row, "weights");
    bool_column(row, "hit");
  }
  return out;
}

std::vector<json> Store::recent_forecast_grades(const std::string& root, const std::string& tf,
                                                int64_t h, int64_t limit, int64_t since) {
  Filter f;
  f.eq_text("root", root);
  f.eq_text("tf", tf);
  f.eq_int("h", h);
  f.since(since);
  f.args.push_back(clamp_limit(limit, GRADES_LIMIT_MAX));
  auto out =
      state_->rows("SELECT * FROM forecast_grades" + f.where + " ORDER BY id DESC LIMIT ?", f.args);
  for (auto& row : out) {
    decode_object_column(row, "members");
    bool_column(row, "hit");
  }
  return out;
}

// ---------------------------------------------------------------------------
// The queue and its writer

void Store::log_forecast_event(const ForecastEvent& e) {
  Args args = {e.ts,
               e.e_ts,
               e.latency_ms,
               e.symbol,
               e.root,
               e.tf,
               e.session_ts,
               key_element(e.key, 2),
               key_element(e.key, 3),
               key_element(e.key, 4),
               e.model_hash,
               e.schema_hash,
               opt(e.p1),
               object_text(e.paths),
               object_text(e.dur_q),
               object_text(e.members),
               e.features ? Value(Blob{std::string(e.features->begin(), e.features->end())}) : Value(),
               flag(e.late),
               e.side_source,
               flag(e.book)};
  state_->enqueue(*this, INSERT_EVENT, std::move(args));
}

void Store::log_forecast_grade(const ForecastGrade& g) {
  Args args = {g.ts,      g.symbol,     g.root,    g.tf,          g.predictor,
               g.h,       key_element(g.key, 2),   g.p,           g.outcome,
               flag(g.hit), g.logloss,  g.brier,   flag(g.late),  object_text(g.members)};
  state_->enqueue(*this, INSERT_GRADE, std::move(args));
}

void Store::writer_loop() {
  State& s = *state_;
  using clock = std::chrono::steady_clock;
  const auto interval =
      std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(WRITER_INTERVAL_S));
  std::unique_lock q(s.queue_mu);
  auto next_batch = clock::now() + interval;
  bool last = false;
  while (!last) {
    // Wake for the stop signal, for station rows (at once), for failed ones at
    // their retry time, and for the forecast batch every WRITER_INTERVAL_S.
    auto wake = next_batch;
    if (!s.station.empty() && s.station.back().failed)
      wake = std::min(wake, clock::time_point(std::chrono::milliseconds(s.retry_at)));
    s.queue_cv.wait_until(q, wake, [&] { return s.stop || (!s.held && s.station_due(steady_ms())); });
    last = s.stop;  // the stop signal: the last rows, then the end
    if (s.held) continue;
    if (!last && s.station_due(steady_ms())) {
      // Let the group gather; a stop cuts the wait short.
      s.queue_cv.wait_until(q, s.group_due(), [&] { return s.stop || s.held; });
      last = s.stop;
      if (s.held) continue;
    }
    const bool station_due = last || s.station_due(steady_ms());
    const bool batch_due = last || clock::now() >= next_batch;
    q.unlock();
    try {
      if (station_due) write_station();
      // At the stop every row queued so far is tried once more.
      while (last && s.open && queued_station_rows() > 0 && write_station() > 0) {
      }
    } catch (const std::exception& e) {
      s.log->warn("station rows not written: {}", e.what());
    }
    if (batch_due) {
      try {
        flush_forecast();
      } catch (const std::exception& e) {
        s.log->warn("forecast write failed: {}", e.what());
      }
      next_batch = clock::now() + interval;
    }
    q.lock();
  }
  s.writer_done = true;
  s.queue_cv.notify_all();
}

int Store::write_station() {
  State& s = *state_;
  std::lock_guard pass(s.station_mu);
  // The oldest units, failed ones included (they are tried again in their place).
  // Only this pass removes units and others only append, so the references hold.
  std::vector<State::Unit*> batch;
  {
    std::lock_guard q(s.queue_mu);
    // The test seam holds the writer thread's passes only (settle and close write).
    if (s.held && s.writer.get_id() == std::this_thread::get_id()) return 0;
    const size_t n = std::min(STATION_GROUP_MAX, s.station.size());
    for (size_t i = 0; i < n; ++i) batch.push_back(&s.station[i]);
  }
  if (batch.empty()) return 0;
  std::vector<char> written(batch.size(), 0);
  std::string error;
  {
    std::lock_guard lock(s.db_mu);
    if (!s.db) return 0;
    SQLite::Database& d = *s.db;
    auto& prepared = s.station_stmts;
    auto run = [&](const State::Unit& u) {
      for (const auto& row : u.stmts) {
        auto& st = prepared[row.sql];
        if (!st) st = std::make_unique<SQLite::Statement>(d, row.sql);
        st->tryReset();
        st->clearBindings();
        bind_all(*st, row.args);
        st->exec();
      }
    };
    // One transaction and one sync for the whole group.
    try {
      SQLite::Transaction tx(d);
      for (const auto* u : batch) run(*u);
      tx.commit();
      std::fill(written.begin(), written.end(), 1);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // A group that failed is tried unit by unit: only the units that fail
    // themselves stay queued.
    if (!error.empty()) {
      for (size_t i = 0; i < batch.size(); ++i) {
        try {
          SQLite::Transaction tx(d);
          run(*batch[i]);
          tx.commit();
          written[i] = 1;
        } catch (const std::exception& e) {
          error = e.what();
        }
      }
    }
  }
  int done = 0;
  int64_t failed_rows = 0;
  int64_t failed_fills = 0;
  bool was_failing = false;
  {
    std::lock_guard q(s.queue_mu);
    s.attempted = std::max(s.attempted, batch.back()->seq);
    was_failing = !s.last_error.empty();
    std::vector<State::Unit> kept;
    for (size_t i = 0; i < batch.size(); ++i) {
      State::Unit& u = *batch[i];
      // The counts of failed units follow each unit's change, so that nobody walks
      // the queue for them under its lock.
      const int64_t change = written[i] ? (u.failed ? -1 : 0) : (u.failed ? 0 : 1);
      s.failed_units += change;
      s.failed_fills += u.fill ? change : 0;
      if (written[i]) {
        ++done;
      } else {
        u.failed = true;
        kept.push_back(std::move(u));
      }
    }
    for (size_t i = 0; i < batch.size(); ++i) s.station.pop_front();
    s.written += static_cast<uint64_t>(done);
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) s.station.push_front(std::move(*it));
    failed_rows = s.failed_units;
    failed_fills = s.failed_fills;
    if (failed_rows > 0) {
      s.last_error = error.empty() ? s.last_error : error;
      s.retry_at = steady_ms() + STATION_RETRY_MS;
    } else {
      s.last_error.clear();
    }
    s.queue_cv.notify_all();
  }
  // Said once when rows begin to fail and once when they are all written; the
  // count meanwhile is in unstored(), which the status shows.
  if (failed_rows > 0 && !was_failing)
    s.log->error("{} store rows not written yet ({} fill rows), kept to try again: {}", failed_rows, failed_fills,
                 error);
  else if (failed_rows == 0 && was_failing)
    s.log->info("the store writes again: every kept row is written");
  return done;
}

bool Store::settle() {
  State& s = *state_;
  uint64_t target = 0;
  {
    std::lock_guard q(s.queue_mu);
    target = s.station_seq;
  }
  // Kept rows queued before the call are tried once more; new ones until all are.
  for (bool first = true;; first = false) {
    {
      std::lock_guard q(s.queue_mu);
      if (!s.open || s.station.empty() || s.station.front().seq > target) break;
      if (!first && s.attempted >= target) break;
    }
    write_station();
  }
  std::lock_guard q(s.queue_mu);
  return s.station.empty() || s.station.front().seq > target;
}

Unstored Store::unstored() const {
  std::lock_guard q(state_->queue_mu);
  Unstored out;
  out.rows = state_->failed_units;
  out.fills = state_->failed_fills;
  if (out.rows > 0) out.error = state_->last_error;
  return out;
}

std::string unstored_note(const Unstored& u) {
  if (u.fills <= 0) return {};
  return std::to_string(u.fills) + " fill rows not stored yet: " + u.error;
}

uint64_t Store::station_rows_written() const { return state_->written.load(); }

size_t Store::queued_station_rows() const {
  std::lock_guard q(state_->queue_mu);
  return state_->station.size();
}

int Store::flush_forecast() {
  State& s = *state_;
  // A closed store takes nothing: the rows stay queued for a reopen.
  if (!s.open) return 0;
  std::lock_guard flushing(s.flush_mu);
  std::deque<State::Pending> batch;
  {
    std::lock_guard q(s.queue_mu);
    const size_t n = std::min(FORECAST_BATCH, s.queue.size());
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(s.queue.front()));
      s.queue.pop_front();
    }
  }
  if (batch.empty()) return 0;
  {
    std::lock_guard lock(s.db_mu);
    if (s.db) return s.write_batch(batch, forecast_dropped);
  }
  // Closed between taking the rows and writing them: put them back in order.
  std::lock_guard q(s.queue_mu);
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) s.queue.push_front(std::move(*it));
  return 0;
}

int64_t Store::sweep_forecast(int64_t now, int64_t days) {
  if (is_closed()) return 0;
  const int64_t cut = now - days * DAY_MS;
  try {
    return state_->with_db([&](SQLite::Database& d) {
      SQLite::Transaction tx(d);
      int64_t deleted = 0;
      for (const char* sql : {"DELETE FROM forecast_events WHERE ts < ?",
                              "DELETE FROM forecast_grades WHERE ts < ?"}) {
        SQLite::Statement st(d, sql);
        st.bind(1, cut);
        deleted += st.exec();
      }
      tx.commit();
      return deleted;
    });
  } catch (const StoreError& e) {
    if (is_closed()) return 0;  // closed meanwhile
    throw;
  }
}

json Store::drop_ai_analytics(const std::vector<std::string>& keys) {
  settle();  // a queued value of one of the keys lands first, then goes
  return state_->with_db([&](SQLite::Database& d) {
    SQLite::Transaction tx(d);
    int64_t kv = 0;
    SQLite::Statement del(d, "DELETE FROM kv WHERE key = ?");
    for (const auto& key : keys) {
      del.tryReset();
      del.bind(1, key);
      kv += del.exec();
    }
    int64_t scalp = 0;
    if (d.tableExists("scalp_grades")) scalp = d.exec("DELETE FROM scalp_grades");
    tx.commit();
    json result = json::object();
    result["kv"] = kv;
    result["scalp_grades"] = scalp;
    return result;
  });
}

size_t Store::queued_forecast_rows() const {
  std::lock_guard q(state_->queue_mu);
  return state_->queue.size();
}

void Store::hold_writer_for_test(bool held) {
  std::lock_guard q(state_->queue_mu);
  state_->held = held;
  state_->queue_cv.notify_all();  // a released writer looks at the queue again
}

}  // namespace qzv::store
