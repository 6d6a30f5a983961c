// The option store: GEX snapshots, volume rows per session and the big option trades
// in a SQLite file of their own, so that a long write of the option worker never
// waits on or blocks the station database, and the file can be deleted freely.
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <filesystem>
#include <mutex>

#include "analytics/options_flow.hpp"
#include "platform/json_out.hpp"
#include "platform/u8path.hpp"

namespace qzv::options_flow {

namespace {

// Both connections get this limit: SQLite waits up to five seconds for a lock held elsewhere
// before it gives up with a busy error.
constexpr int BUSY_TIMEOUT_MS = 5000;

// Runs at each opening of the writer, so every statement has to tolerate a table or index that is
// already there. An existing table keeps its columns as they are; a changed column needs its own
// step, as drop_stored_basis shows. The UNIQUE pair of snap and the primary key of vols are also
// the conflict targets that save_poll names, so they must change together. The trades table has no
// such key, and saving the same trade twice gives two rows.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS snap (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  underlying TEXT NOT NULL,
  quote_ts INTEGER NOT NULL,
  fetched_at INTEGER NOT NULL,
  day TEXT NOT NULL,
  spot REAL NOT NULL,
  total_gex REAL NOT NULL DEFAULT 0,
  call_gex REAL NOT NULL DEFAULT 0,
  put_gex REAL NOT NULL DEFAULT 0,
  call_wall REAL,
  call_wall_gex REAL,
  put_wall REAL,
  put_wall_gex REAL,
  flip REAL,
  regime TEXT,
  contracts INTEGER NOT NULL DEFAULT 0,
  zones TEXT NOT NULL DEFAULT '[]',
  strikes TEXT NOT NULL DEFAULT '[]',
  notes TEXT NOT NULL DEFAULT '[]',
  UNIQUE (underlying, quote_ts)
);
CREATE INDEX IF NOT EXISTS snap_day ON snap (underlying, day);
CREATE TABLE IF NOT EXISTS vols (
  underlying TEXT NOT NULL,
  day TEXT NOT NULL,
  symbol TEXT NOT NULL,
  vol REAL NOT NULL,
  oi0 REAL NOT NULL,
  quote_ts INTEGER NOT NULL,
  PRIMARY KEY (underlying, day, symbol)
);
CREATE INDEX IF NOT EXISTS vols_ts ON vols (quote_ts);
CREATE TABLE IF NOT EXISTS trades (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  underlying TEXT NOT NULL,
  ts INTEGER NOT NULL,
  quote_ts INTEGER NOT NULL,
  day TEXT NOT NULL,
  symbol TEXT NOT NULL,
  cp TEXT NOT NULL,
  strike REAL NOT NULL,
  expiry TEXT NOT NULL,
  dte INTEGER NOT NULL,
  dvol REAL NOT NULL,
  premium REAL NOT NULL,
  opt_price REAL NOT NULL,
  iv REAL NOT NULL DEFAULT 0,
  delta REAL NOT NULL DEFAULT 0,
  oi0 REAL NOT NULL DEFAULT 0,
  day_vol REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'unclear',
  confirmed INTEGER NOT NULL DEFAULT 0,
  side TEXT NOT NULL DEFAULT 'mid'
);
CREATE INDEX IF NOT EXISTS trades_ts ON trades (underlying, ts);
CREATE INDEX IF NOT EXISTS trades_day ON trades (underlying, day);
)sql";

// Each pair becomes an array of two numbers, the form pairs_of insists on. Starting from
// json::array() matters for an empty list, since a default json value would be null and not a
// list.
std::string pairs_json(const std::vector<std::pair<double, double>>& v) {
  json a = json::array();
  for (const auto& [k, g] : v) a.push_back(json::array({k, g}));
  return json_out::compact(a);
}

std::string notes_json(const std::vector<std::string>& v) {
  json a = json::array();
  for (const auto& n : v) a.push_back(n);
  return json_out::compact(a);
}

// A column that does not decode reads as an empty list.
std::vector<std::pair<double, double>> pairs_of(const std::string& text) {
  std::vector<std::pair<double, double>> out;
  try {
    const json a = json_out::parse(text);
    if (!a.is_array()) return {};
    for (const auto& e : a) {
      // One bad element voids the whole list, including pairs already collected, so a caller gets
      // the complete list or nothing: [[100, 2], [105]] reads as empty, not as one pair.
      if (!e.is_array() || e.size() != 2 || !e[0].is_number() || !e[1].is_number()) return {};
      out.emplace_back(e[0].get<double>(), e[1].get<double>());
    }
  } catch (...) {
    return {};
  }
  return out;
}

// Follows the same all-or-nothing rule as pairs_of: ["a", 1] gives an empty list, not one note.
std::vector<std::string> notes_of(const std::string& text) {
  std::vector<std::string> out;
  try {
    const json a = json_out::parse(text);
    if (!a.is_array()) return {};
    for (const auto& e : a) {
      if (!e.is_string()) return {};
      out.push_back(e.get<std::string>());
    }
  } catch (...) {
    return {};
  }
  return out;
}

// Calling bind with a name and no value binds NULL, which keeps "no value" apart from a real 0.
void bind_opt(SQLite::Statement& st, const char* name, const std::optional<double>& v) {
  if (v)
    st.bind(name, *v);
  else
    st.bind(name);
}

// The null test has to come first, because SQLite converts NULL to 0.0 on a numeric read and an
// absent wall would then look like a wall at strike 0.
std::optional<double> opt_real(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getDouble();
}

// Keeps NULL apart from an empty string, which is what a plain text read would make of it.
std::optional<std::string> opt_text(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

// Reads the row the statement stands on, so executeStep must just have returned true. Columns are
// looked up by name: the order in the query is free, but a column missing from the query throws.
LightSnap light_of(SQLite::Statement& st) {
  LightSnap s;
  s.id = st.getColumn("id").getInt64();
  s.quote_ts = st.getColumn("quote_ts").getInt64();
  s.fetched_at = st.getColumn("fetched_at").getInt64();
  s.spot = st.getColumn("spot").getDouble();
  s.call_wall = opt_real(st.getColumn("call_wall"));
  s.put_wall = opt_real(st.getColumn("put_wall"));
  s.flip = opt_real(st.getColumn("flip"));
  s.regime = opt_text(st.getColumn("regime"));
  return s;
}

}  // namespace

// Two connections to one file, each guarded by its own mutex. In WAL mode the reader sees the last
// committed state while the writer is inside a transaction, so a long save_poll does not hold up
// queries once the reader is open. Both connections are opened on first use and stay null until
// then.
struct OptionsStore::Impl {
  std::string file;
  mutable std::mutex reader_lock;  // taken before writer_lock, never after it
  mutable std::mutex writer_lock;
  std::unique_ptr<SQLite::Database> writer;
  std::unique_ptr<SQLite::Database> reader;
  bool closed = false;  // written under both locks, so either one suffices to read it

  // Writer lock held.
  SQLite::Database& w() {
    // Tested before the null check below, since close leaves the pointer null and a later call
    // would otherwise open the file again.
    if (closed) throw StoreError(STORE_CLOSED);
    if (!writer) open_writer();
    return *writer;
  }

  // Reader lock held.
  SQLite::Database& r() {
    if (closed) throw StoreError(STORE_CLOSED);
    if (!reader) {
      {
        // The inner scope lets go of the writer lock once the file exists, so later queries do not
        // need it. The first query of all does wait for a write in progress. A read-only
        // connection cannot create the file, hence the order.
        std::lock_guard wl(writer_lock);
        w();  // the writer makes the file, its schema and the WAL mode
      }
      auto db = std::make_unique<SQLite::Database>(file, SQLite::OPEN_READONLY, BUSY_TIMEOUT_MS);
      reader = std::move(db);
    }
    return *reader;
  }

  // Builds the connection in a local and hands it to the member only after the commit. If any step
  // throws, writer stays null and the next call to w() starts over, so a half-prepared connection
  // is not used.
  void open_writer() {
    const std::filesystem::path p = u8path::from_utf8(file);  // the store names its file in UTF-8, as SQLite does
    std::error_code ec;
    // The error code is not examined here: if the directory is still missing, opening the database
    // on the next line fails and reports it. A bare file name has no parent and skips this step.
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    auto db = std::make_unique<SQLite::Database>(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                 BUSY_TIMEOUT_MS);
    // Must precede the transaction, because SQLite does not switch into or out of WAL inside one.
    db->exec("PRAGMA journal_mode=WAL");
    // Tables, indexes and the removal of the old column take effect together or not at all.
    SQLite::Transaction tx(*db);
    db->exec(SCHEMA);
    drop_stored_basis(*db);
    tx.commit();
    writer = std::move(db);
  }

  // An earlier schema kept a basis in the snapshot; the basis now lives in memory
  // only. Where this SQLite cannot drop a column, every stored basis is nulled.
  static void drop_stored_basis(SQLite::Database& db) {
    bool has = false;
    SQLite::Statement info(db, "PRAGMA table_info(snap)");
    while (info.executeStep())
      if (info.getColumn("name").getString() == "basis") has = true;
    // Ends the read of the table description before the table itself is altered.
    info.reset();
    if (!has) return;
    // DROP COLUMN arrived in SQLite 3.35.0, which the library encodes as 3 * 1000000 + 35 * 1000 +
    // 0 = 3035000. The function reports the library loaded at run time, not the header compiled
    // against.
    if (sqlite3_libversion_number() >= 3035000) {
      try {
        db.exec("ALTER TABLE snap DROP COLUMN basis");
        return;
      } catch (const SQLite::Exception&) {
      }
    }
    // Reached with an older library and also when the drop threw. The column then remains, so this
    // update runs again at each opening of the writer.
    db.exec("UPDATE snap SET basis = NULL");
  }
};

// Only remembers the name and touches no disk; a path that cannot be opened shows up at the first
// call that needs a connection.
OptionsStore::OptionsStore(std::string file) : impl_(std::make_unique<Impl>()) {
  impl_->file = std::move(file);
}

// Exceptions are swallowed because one that escapes a destructor ends the program.
OptionsStore::~OptionsStore() {
  try {
    close();
  } catch (...) {
  }
}

// Needs no lock, as the name is set in the constructor and not changed afterwards.
const std::string& OptionsStore::file() const { return impl_->file; }

bool OptionsStore::closed() const {
  std::lock_guard rl(impl_->reader_lock);
  return impl_->closed;
}

// Waits for a running query and a running write to finish, then shuts the store for good. The
// locks follow the order r() uses, reader first; the reverse could deadlock with a first query.
// The reader goes before the writer because the last connection to close folds the WAL back into
// the file, which a read-only one cannot do. A second call finds null pointers and changes
// nothing.
void OptionsStore::close() {
  std::lock_guard rl(impl_->reader_lock);
  std::lock_guard wl(impl_->writer_lock);
  impl_->closed = true;
  impl_->reader.reset();
  impl_->writer.reset();
}

namespace {
// SQLite's own failures become StoreError; our closed error passes as it is.
template <class F>
auto guarded(F&& fn) {
  // The callers take their lock before calling this, so it is still held while the exception is
  // translated. Exceptions of other types pass through unchanged.
  try {
    return fn();
  } catch (const StoreError&) {
    throw;
  } catch (const SQLite::Exception& e) {
    throw StoreError(e.what());
  }
}
}  // namespace

// Stores one poll as a unit: snapshot, volume rows, new trades and the verdicts on earlier trades
// are all committed or none are. The result holds the ids of the new trades in the order of the
// trades argument.
std::vector<int64_t> OptionsStore::save_poll(std::string_view key, const Chain& chain, const GexSummary& gex,
                                             int64_t fetched_at, const std::vector<VolumeRow>& rows,
                                             const std::vector<BigOptionTrade>& trades,
                                             const Verdicts& verdicts) {
  std::lock_guard wl(impl_->writer_lock);
  return guarded([&] {
    SQLite::Database& db = impl_->w();
    SQLite::Transaction tx(db);  // rolled back by its destructor on any failure
    // A second poll with the same underlying and quote_ts refreshes the row instead of failing,
    // while id and day keep their first values. Polls fetched at 1500 and 1800 for quote_ts 1000
    // leave one row with fetched_at 1800.
    SQLite::Statement snap(db,
                           "INSERT INTO snap (underlying, quote_ts, fetched_at, day, spot, total_gex, call_gex, "
                           "put_gex, call_wall, call_wall_gex, put_wall, put_wall_gex, flip, regime, contracts, "
                           "zones, strikes, notes) VALUES (:u, :q, :f, :day, :spot, :tg, :cg, :pg, :cw, :cwg, "
                           ":pw, :pwg, :flip, :regime, :contracts, :zones, :strikes, :notes) "
                           "ON CONFLICT (underlying, quote_ts) DO UPDATE SET fetched_at = excluded.fetched_at, "
                           "spot = excluded.spot, total_gex = excluded.total_gex, call_gex = excluded.call_gex, "
                           "put_gex = excluded.put_gex, call_wall = excluded.call_wall, "
                           "call_wall_gex = excluded.call_wall_gex, put_wall = excluded.put_wall, "
                           "put_wall_gex = excluded.put_wall_gex, flip = excluded.flip, regime = excluded.regime, "
                           "contracts = excluded.contracts, zones = excluded.zones, strikes = excluded.strikes, "
                           "notes = excluded.notes");
    const std::string k(key);
    snap.bind(":u", k);
    snap.bind(":q", static_cast<int64_t>(chain.quote_ts));
    snap.bind(":f", static_cast<int64_t>(fetched_at));
    snap.bind(":day", chain.day);
    snap.bind(":spot", chain.spot);
    snap.bind(":tg", gex.totalGex);
    snap.bind(":cg", gex.callGex);
    snap.bind(":pg", gex.putGex);
    bind_opt(snap, ":cw", gex.callWall);
    bind_opt(snap, ":cwg", gex.callWallGex);
    bind_opt(snap, ":pw", gex.putWall);
    bind_opt(snap, ":pwg", gex.putWallGex);
    bind_opt(snap, ":flip", gex.flip);
    if (gex.regime)
      snap.bind(":regime", *gex.regime);
    else
      snap.bind(":regime");
    snap.bind(":contracts", static_cast<int64_t>(gex.contracts));
    snap.bind(":zones", pairs_json(gex.zones));
    snap.bind(":strikes", pairs_json(gex.strikes));
    snap.bind(":notes", notes_json(gex.notes));
    snap.exec();

    if (!rows.empty()) {
      // The update list leaves out oi0, so the first open interest of the day stays while the
      // volume moves on. A row saved with vol 100 and oi0 500, then sent again with 250 and 520,
      // ends as 250 and 500; load_oi0 returns that 500.
      SQLite::Statement vol(db,
                            "INSERT INTO vols (underlying, day, symbol, vol, oi0, quote_ts) VALUES (?, ?, ?, ?, ?, ?) "
                            "ON CONFLICT (underlying, day, symbol) DO UPDATE SET vol = excluded.vol, "
                            "quote_ts = excluded.quote_ts");
      for (const VolumeRow& r : rows) {
        vol.bind(1, k);
        vol.bind(2, chain.day);
        vol.bind(3, r.symbol);
        vol.bind(4, r.volume);
        vol.bind(5, r.oi0);
        vol.bind(6, static_cast<int64_t>(chain.quote_ts));
        vol.exec();
        // SQLite refuses new bindings on a statement that has run and was not reset.
        vol.reset();
      }
    }

    std::vector<int64_t> ids;
    if (!trades.empty()) {
      // Nineteen columns but eighteen placeholders: confirmed is the literal 0, so the bind for
      // side directly follows the one for status. The binds below must keep the order of the
      // column list.
      SQLite::Statement ins(db,
                            "INSERT INTO trades (underlying, ts, quote_ts, day, symbol, cp, strike, expiry, dte, dvol, "
                            "premium, opt_price, iv, delta, oi0, day_vol, status, confirmed, side) VALUES "
                            "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?)");
      for (const BigOptionTrade& t : trades) {
        int i = 1;
        ins.bind(i++, k);
        ins.bind(i++, static_cast<int64_t>(t.ts));
        ins.bind(i++, static_cast<int64_t>(t.quote_ts));
        ins.bind(i++, t.day);
        ins.bind(i++, t.symbol);
        ins.bind(i++, t.right);
        ins.bind(i++, t.strike);
        ins.bind(i++, t.expiry);
        ins.bind(i++, t.dte);
        ins.bind(i++, t.dvol);
        ins.bind(i++, t.premium);
        ins.bind(i++, t.opt_price);
        ins.bind(i++, t.iv);
        ins.bind(i++, t.delta);
        ins.bind(i++, t.oi0);
        ins.bind(i++, t.day_vol);
        // The column is named in the insert, so the schema default does not apply to an empty
        // string and has to be repeated here; the same goes for side.
        ins.bind(i++, t.status.empty() ? std::string("unclear") : t.status);
        ins.bind(i++, t.side.empty() ? std::string("mid") : t.side);
        ins.exec();
        ins.reset();
        // Must be read before the next insert. The writer lock keeps other threads from inserting
        // on this connection in between.
        ids.push_back(db.getLastInsertRowid());
      }
    }

    if (!verdicts.empty()) {
      // Setting confirmed takes the trade out of pending_trades whatever the status text says. An
      // id that sweep has already deleted matches no row and raises no error; AUTOINCREMENT does
      // not reuse ids, so it cannot hit a newer trade.
      SQLite::Statement up(db, "UPDATE trades SET status = ?, confirmed = 1 WHERE id = ?");
      for (const auto& [id, status] : verdicts) {
        up.bind(1, status);
        up.bind(2, static_cast<int64_t>(id));
        up.exec();
        up.reset();
      }
    }
    // The ids reach the caller only once the commit has succeeded, so none of them names a row
    // that was rolled back.
    tx.commit();
    return ids;
  });
}

// Deletes old rows from the three tables in one transaction and returns how many went in total.
// Volume rows have an age limit of their own. A row exactly at the cut stays, since the comparison
// is strict.
int64_t OptionsStore::sweep(int64_t now, int days, int vols_days) {
  std::lock_guard wl(impl_->writer_lock);
  return guarded([&] {
    SQLite::Database& db = impl_->w();
    SQLite::Transaction tx(db);
    // The cast makes the product 64 bits wide: thirty days in milliseconds are 2592000000, more
    // than a 32-bit int holds.
    const int64_t cut = now - static_cast<int64_t>(days) * DAY_MS;
    const int64_t vcut = now - static_cast<int64_t>(vols_days) * DAY_MS;
    int64_t n = 0;
    SQLite::Statement a(db, "DELETE FROM snap WHERE quote_ts < ?");
    a.bind(1, cut);
    n += a.exec();
    SQLite::Statement b(db, "DELETE FROM trades WHERE ts < ?");
    b.bind(1, cut);
    n += b.exec();
    // save_poll moves quote_ts forward with each update, so the age of a volume row counts from
    // its last poll, not its first.
    SQLite::Statement c(db, "DELETE FROM vols WHERE quote_ts < ?");
    c.bind(1, vcut);
    n += c.exec();
    tx.commit();
    return n;
  });
}

// Reads over the writer connection, and so waits for a running save and sees its result. An
// unknown underlying or day gives an empty map.
std::unordered_map<std::string, double> OptionsStore::load_oi0(std::string_view key, std::string_view day) {
  std::lock_guard wl(impl_->writer_lock);
  return guarded([&] {
    SQLite::Statement st(impl_->w(), "SELECT symbol, oi0 FROM vols WHERE underlying = ? AND day = ?");
    st.bind(1, std::string(key));
    st.bind(2, std::string(day));
    std::unordered_map<std::string, double> out;
    while (st.executeStep()) out[st.getColumn("symbol").getString()] = st.getColumn("oi0").getDouble();
    return out;
  });
}

// Looks for the latest day before the given one that has a snapshot, and returns the trades of
// that day still without a verdict. Their ids are what save_poll expects in its verdicts. Days are
// compared as text, so their format must sort in calendar order.
std::vector<PendingTrade> OptionsStore::pending_trades(std::string_view key, std::string_view day) {
  std::lock_guard wl(impl_->writer_lock);
  return guarded([&] {
    SQLite::Database& db = impl_->w();
    const std::string k(key), d(day);
    SQLite::Statement prev_st(db, "SELECT MAX(day) AS prev FROM snap WHERE underlying = ? AND day < ?");
    prev_st.bind(1, k);
    prev_st.bind(2, d);
    std::vector<PendingTrade> out;
    // MAX yields one row even when nothing matches, with NULL in it, so the null test is what
    // detects a missing earlier day.
    if (!prev_st.executeStep() || prev_st.getColumn("prev").isNull()) return out;
    const std::string prev = prev_st.getColumn("prev").getString();
    // The new open interest would tell of more than one session: no verdict.
    const std::optional<int> between = sessions_between(prev, d);
    // A result of 0 lets the trades through; 1 or more, or no result at all, gives an empty list
    // and leaves those trades unconfirmed.
    if (!between || *between > 0) return out;
    SQLite::Statement st(db,
                         "SELECT id, symbol, dvol, oi0 FROM trades WHERE underlying = ? AND day = ? "
                         "AND confirmed = 0 ORDER BY id");
    st.bind(1, k);
    st.bind(2, prev);
    while (st.executeStep()) {
      PendingTrade p;
      p.id = st.getColumn("id").getInt64();
      p.symbol = st.getColumn("symbol").getString();
      p.dvol = st.getColumn("dvol").getDouble();
      p.oi0 = st.getColumn("oi0").getDouble();
      out.push_back(std::move(p));
    }
    return out;
  });
}

std::string OptionsStore::journal_mode() {
  std::lock_guard wl(impl_->writer_lock);
  return guarded([&] { return impl_->w().execAndGet("PRAGMA journal_mode").getString(); });
}

// Latest means the highest quote_ts, not the last fetched or inserted. The UNIQUE pair rules out
// ties and its index serves the sort.
std::optional<SnapRow> OptionsStore::latest_snap(std::string_view key) {
  std::lock_guard rl(impl_->reader_lock);
  // The return type is spelled out because the lambda returns both nullopt and a SnapRow, from
  // which no common type can be deduced.
  return guarded([&]() -> std::optional<SnapRow> {
    SQLite::Statement st(impl_->r(), "SELECT * FROM snap WHERE underlying = ? ORDER BY quote_ts DESC LIMIT 1");
    st.bind(1, std::string(key));
    if (!st.executeStep()) return std::nullopt;
    SnapRow s;
    s.id = st.getColumn("id").getInt64();
    s.underlying = st.getColumn("underlying").getString();
    s.quote_ts = st.getColumn("quote_ts").getInt64();
    s.fetched_at = st.getColumn("fetched_at").getInt64();
    s.day = st.getColumn("day").getString();
    s.spot = st.getColumn("spot").getDouble();
    s.total_gex = st.getColumn("total_gex").getDouble();
    s.call_gex = st.getColumn("call_gex").getDouble();
    s.put_gex = st.getColumn("put_gex").getDouble();
    s.call_wall = opt_real(st.getColumn("call_wall"));
    s.call_wall_gex = opt_real(st.getColumn("call_wall_gex"));
    s.put_wall = opt_real(st.getColumn("put_wall"));
    s.put_wall_gex = opt_real(st.getColumn("put_wall_gex"));
    s.flip = opt_real(st.getColumn("flip"));
    s.regime = opt_text(st.getColumn("regime"));
    s.contracts = st.getColumn("contracts").getInt64();
    // A damaged list column leaves its list empty and the rest of the snapshot usable.
    s.zones = pairs_of(st.getColumn("zones").getString());
    s.strikes = pairs_of(st.getColumn("strikes").getString());
    s.notes = notes_of(st.getColumn("notes").getString());
    return s;
  });
}

// The maximum runs over all snapshots of the underlying, so it may belong to another row than
// latest_snap returns: if quote_ts 1100 was fetched at 1500 and quote_ts 1000 again at 2000, this
// gives 2000.
std::optional<int64_t> OptionsStore::latest_fetched(std::string_view key) {
  std::lock_guard rl(impl_->reader_lock);
  return guarded([&]() -> std::optional<int64_t> {
    SQLite::Statement st(impl_->r(), "SELECT MAX(fetched_at) AS f FROM snap WHERE underlying = ?");
    st.bind(1, std::string(key));
    if (!st.executeStep() || st.getColumn("f").isNull()) return std::nullopt;
    return st.getColumn("f").getInt64();
  });
}

std::vector<LightSnap> OptionsStore::snaps(std::string_view key, int64_t from, int limit) {
  std::lock_guard rl(impl_->reader_lock);
  return guarded([&] {
    // The inner query keeps the newest rows up to the limit, the outer one puts them in time
    // order. With quote_ts 1 to 5, from 2 and limit 3, the inner query picks 5, 4, 3 and the
    // caller gets 3, 4, 5. SQLite takes a negative limit as no limit.
    SQLite::Statement st(impl_->r(),
                         "SELECT * FROM (SELECT id, quote_ts, fetched_at, spot, call_wall, put_wall, flip, regime "
                         "FROM snap WHERE underlying = ? AND quote_ts >= ? ORDER BY quote_ts DESC LIMIT ?) "
                         "ORDER BY quote_ts ASC");
    st.bind(1, std::string(key));
    st.bind(2, static_cast<int64_t>(from));
    st.bind(3, limit);
    std::vector<LightSnap> out;
    while (st.executeStep()) out.push_back(light_of(st));
    return out;
  });
}

std::vector<TradeRow> OptionsStore::trades(std::string_view key, int64_t from, int limit) {
  std::lock_guard rl(impl_->reader_lock);
  return guarded([&] {
    // The limit keeps the largest premiums, not the newest trades, and the outer query then sorts
    // those by time. Premiums 500, 900 and 700 at ts 10, 20 and 30 with limit 2 return the trades
    // at 20 and 30. Among equal premiums the lower id wins, which keeps the choice stable between
    // calls.
    SQLite::Statement st(impl_->r(),
                         "SELECT * FROM (SELECT * FROM trades WHERE underlying = ? AND ts >= ? "
                         "ORDER BY premium DESC, id ASC LIMIT ?) ORDER BY ts ASC, id ASC");
    st.bind(1, std::string(key));
    st.bind(2, static_cast<int64_t>(from));
    st.bind(3, limit);
    std::vector<TradeRow> out;
    while (st.executeStep()) {
      TradeRow r;
      r.id = st.getColumn("id").getInt64();
      // A reference, so the assignments below fill the trade inside r before r is moved into the
      // list.
      BigOptionTrade& t = r.trade;
      t.ts = st.getColumn("ts").getInt64();
      t.quote_ts = st.getColumn("quote_ts").getInt64();
      t.day = st.getColumn("day").getString();
      t.symbol = st.getColumn("symbol").getString();
      t.right = st.getColumn("cp").getString();
      t.strike = st.getColumn("strike").getDouble();
      t.expiry = st.getColumn("expiry").getString();
      t.dte = st.getColumn("dte").getInt();
      t.dvol = st.getColumn("dvol").getDouble();
      t.premium = st.getColumn("premium").getDouble();
      t.opt_price = st.getColumn("opt_price").getDouble();
      t.iv = st.getColumn("iv").getDouble();
      t.delta = st.getColumn("delta").getDouble();
      t.oi0 = st.getColumn("oi0").getDouble();
      t.day_vol = st.getColumn("day_vol").getDouble();
      t.status = st.getColumn("status").getString();
      t.side = st.getColumn("side").getString();
      r.confirmed = st.getColumn("confirmed").getInt() != 0;
      out.push_back(std::move(r));
    }
    return out;
  });
}

}  // namespace qzv::options_flow
