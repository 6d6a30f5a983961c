#include "core/store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "core/config.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "platform/thread.hpp"

namespace qzv::store {

namespace {

constexpr int64_t DAY_MS = 86'400'000;

// Named by its creator, so that the name is in place as soon as the thread exists.
void name_writer(std::thread& t) { thread::name_thread(t, WRITER_THREAD_NAME); }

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

struct Store::State {
  fs::path path;
  Clock clock;
  std::string vfs;

  // The connection and its lock; `open` mirrors db != nullptr for lock-free checks.
  mutable std::mutex db_mu;
  std::unique_ptr<SQLite::Database> db;
  std::atomic<bool> open{false};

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
  std::thread writer;
  bool stop = false;           // the writer ends
  bool writer_done = false;    // the writer's loop has ended (it may be joined at once)
  bool closing = false;        // close began: no new writer until reopen
  bool held = false;           // test seam
  int64_t left_at_close = 0;   // rows close left queued, counted as dropped until a reopen

  std::shared_ptr<spdlog::logger> log = qzv::log::get("qzv.store");

  int64_t now() const { return clock ? clock() : system_now_ms(); }

  void connect() {
    try {
      auto d = std::make_unique<SQLite::Database>(
          path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX,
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
      db = std::move(d);
      open = true;
    } catch (const std::exception& e) {
      throw StoreError("cannot open the store " + path.string() + ": " + e.what());
    }
  }

  // Runs fn(db) under the connection lock; a closed store and every failure raise
  // StoreError.
  template <typename Fn>
  auto with_db(Fn&& fn) -> decltype(fn(*db)) {
    std::lock_guard lock(db_mu);
    if (!db) throw StoreError(std::string(CLOSED_MESSAGE));
    try {
      return fn(*db);
    } catch (const StoreError&) {
      throw;
    } catch (const std::exception& e) {
      throw StoreError(e.what());
    }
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
    return with_db([&](SQLite::Database& d) {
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
};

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

  // One more batch, then the connection closes.
  if (s.open) flush_forecast();
  {
    std::lock_guard lock(s.db_mu);
    s.db.reset();
    s.open = false;
  }
  // A writer still in a batch finishes it (its next flush finds the store closed).
  if (writer.joinable()) writer.join();

  std::lock_guard q(s.queue_mu);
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
  const std::string text = encode(value);
  state_->changes("INSERT OR REPLACE INTO kv (key, value, updated) VALUES (?, ?, ?)",
                  {key, text, state_->now()});
}

json Store::get_kv(const std::string& key, const json& fallback) {
  auto found = state_->rows("SELECT value FROM kv WHERE key = ?", {key});
  if (found.empty() || !found[0]["value"].is_string()) return fallback;
  auto v = parse_stored(found[0]["value"].get<std::string>());
  return v ? std::move(*v) : fallback;
}

// ---------------------------------------------------------------------------
// Alerts

int64_t Store::add_alert(const std::string& symbol, double price, const std::string& direction,
                         const std::string& note) {
  return state_->insert(
      "INSERT INTO alerts (symbol, price, direction, note, active, created) VALUES (?, ?, ?, ?, 1, ?)",
      {symbol, price, direction, note, state_->now()});
}

std::vector<json> Store::list_alerts(bool active_only) {
  return state_->rows(std::string("SELECT * FROM alerts") + (active_only ? " WHERE active = 1" : "") +
                          " ORDER BY created DESC, id DESC",
                      {});
}

void Store::set_alert_active(int64_t id, bool active) {
  state_->changes("UPDATE alerts SET active = ? WHERE id = ?", {flag(active), id});
}

bool Store::delete_alert(int64_t id) {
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
  return state_->insert(
      "INSERT INTO sim_fills (ts, account, symbol, side, qty, price, order_id, order_type, "
      "commission, realized, position, avg_price, pos_known) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {f.ts, f.account, f.symbol, f.side, f.qty, f.price, f.order_id, f.order_type, f.commission,
       f.realized, f.position, f.avg_price, f.pos_known ? flag(*f.pos_known) : Value()});
}

bool Store::log_bridge_exec(const std::string& account, const std::string& exec_id, int64_t seen_at,
                            const Fill* fill) {
  return state_->with_db([&](SQLite::Database& d) {
    SQLite::Transaction tx(d);
    if (!exec_id.empty()) {
      SQLite::Statement id(d, "INSERT OR IGNORE INTO bridge_exec_ids (account, exec_id, ts) VALUES (?, ?, ?)");
      bind_all(id, {account, exec_id, seen_at});
      // Already there: a replay of an execution this store has counted. The
      // transaction rolls back with nothing written.
      if (id.exec() == 0) return false;
    }
    if (fill) {
      const Fill& f = *fill;
      SQLite::Statement st(d,
                           "INSERT INTO sim_fills (ts, account, symbol, side, qty, price, order_id, order_type, "
                           "commission, realized, position, avg_price, pos_known) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      bind_all(st, {f.ts, f.account, f.symbol, f.side, f.qty, f.price, f.order_id, f.order_type, f.commission,
                    f.realized, f.position, f.avg_price, f.pos_known ? flag(*f.pos_known) : Value()});
      st.exec();
    }
    tx.commit();
    return true;
  });
}

bool Store::bridge_exec_seen(const std::string& account, const std::string& exec_id) {
  if (exec_id.empty()) return false;
  return !state_->rows("SELECT 1 FROM bridge_exec_ids WHERE account = ? AND exec_id = ?", {account, exec_id})
              .empty();
}

int64_t Store::prune_bridge_exec_ids(int64_t before) {
  return state_->changes("DELETE FROM bridge_exec_ids WHERE ts < ?", {before});
}

std::vector<json> Store::recent_fills(int64_t limit, const std::string& account,
                                      const std::string& symbol, int64_t since) {
  Filter f;
  f.eq_text("account", account);
  f.eq_text("symbol", symbol);
  f.since(since);
  f.args.push_back(clamp_limit(limit, RECENT_LIMIT_MAX));
  return state_->rows("SELECT * FROM sim_fills" + f.where + " ORDER BY id DESC LIMIT ?", f.args);
}

int64_t Store::log_route(const RouteRecord& r) {
  return state_->insert(
      "INSERT INTO route_audit (ts, action, ok, route, account, live, armed, symbol, side, otype, "
      "qty, limit_price, stop_price, ref, order_id, reason, detail) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {r.ts, r.action, flag(r.ok), r.route, r.account, flag(r.live), flag(r.armed), r.symbol, r.side,
       r.otype, r.qty, opt(r.limit_price), opt(r.stop_price), r.ref, r.order_id, r.reason,
       pyfmt::cp_prefix(r.detail, ROUTE_DETAIL_MAX)});
}

std::vector<json> Store::recent_routes(int64_t limit, const std::string& account,
                                       const std::string& action, int64_t since) {
  Filter f;
  f.eq_text("account", account);
  f.eq_text("action", action);
  f.since(since);
  f.args.push_back(clamp_limit(limit, RECENT_LIMIT_MAX));
  return state_->rows("SELECT * FROM route_audit" + f.where + " ORDER BY id DESC LIMIT ?", f.args);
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
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(WRITER_INTERVAL_S));
  std::unique_lock q(s.queue_mu);
  bool last = false;
  while (!last) {
    s.queue_cv.wait_for(q, interval, [&] { return s.stop; });
    last = s.stop;  // the stop signal: one last batch, then the end
    if (s.held) continue;
    q.unlock();
    try {
      flush_forecast();
    } catch (const std::exception& e) {
      s.log->warn("forecast write failed: {}", e.what());
    }
    q.lock();
  }
  s.writer_done = true;
  s.queue_cv.notify_all();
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
}

}  // namespace qzv::store
