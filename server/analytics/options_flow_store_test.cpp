/*
 * Drives an SQLite-backed option store through temporary database files. A test hands save_poll a
 * hand-built chain and summary, with volume rows, new trades or verdicts where it needs them, then
 * reads the result back through the store's queries. Where the stored form, the schema or locking
 * matters, a second SQLite connection opens the same file to look at raw columns or to get in the
 * way. The ids that save_poll returns link a stored trade to the verdict that a later save passes
 * in.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <thread>

#include "analytics/options_flow.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::options_flow {
namespace {

// The chain holds no contracts; volume rows and trades reach the store only through the other
// arguments of save_poll, so a test sets each of them on its own.
Chain chain_at(const std::string& day, int64_t quote_ts, double spot = 5000) {
  Chain c;
  c.key = "_SPX";
  c.label = "SPX";
  c.spot = spot;
  c.quote_ts = quote_ts;
  c.cboe_ts = quote_ts + 900'000;
  c.day = day;
  return c;
}

// The total is the mark that tells one save from the next. The fixed fractions, such as -7.5 and
// 5022.5, are exact in binary, so the tests can compare them with plain equality after a round
// trip.
GexSummary gex_with(double total) {
  GexSummary g;
  g.spot = 5000;
  g.totalGex = total;
  g.callWall = 5100;
  g.putWall = 4900;
  g.flip = 5022.5;
  g.regime = "NEGATIVE";
  g.zones = {{4900, -7.5}, {5100, 10}};
  g.strikes = {{4900, -7.5}, {5000, 1}, {5100, 10}};
  g.notes = {"a note"};
  return g;
}

// The premium is a free argument and need not agree with dvol and opt_price, which lets a test
// rank trades by premium alone.
BigOptionTrade trade(const std::string& day, int64_t ts, const std::string& symbol, double premium) {
  BigOptionTrade t;
  t.ts = ts;
  t.quote_ts = ts;
  t.day = day;
  t.symbol = symbol;
  t.right = "C";
  t.strike = 5100;
  t.expiry = "2026-03-20";
  t.dte = 18;
  t.dvol = 500;
  t.premium = premium;
  t.opt_price = 20;
  t.oi0 = 2000;
  t.status = "unclear";
  t.side = "ask";
  return t;
}

// The members depend on their order: file is built from dir and store from file. Destruction runs
// backwards, so the store goes before the directory that holds its database.
class Store : public ::testing::Test {
 protected:
  testing::TempDir dir{"optstore"};
  std::string file = (dir / "sub" / "options.sqlite").string();
  OptionsStore store{file};
};

TEST_F(Store, SecondSaveOfTheSameQuoteUpdatesTheRowAndAddsTrades) {
  const Chain c = chain_at("2026-03-02", 1772463600000);
  auto ids1 = store.save_poll("_SPX", c, gex_with(-1), 1772464520000, {}, {trade(c.day, c.quote_ts, "A", 2e6)}, {});
  const auto first = store.latest_snap("_SPX");
  ASSERT_TRUE(first);
  Chain again = c;
  again.day = "2026-03-03";  // the stored day stays
  // Same underlying and quote time as the first save but a later fetch time and a new total, so
  // this must land on the existing snapshot row.
  auto ids2 = store.save_poll("_SPX", again, gex_with(-2), 1772464600000, {},
                              {trade(c.day, c.quote_ts, "B", 3e6), trade(c.day, c.quote_ts, "C", 4e6)}, {});
  const auto second = store.latest_snap("_SPX");
  ASSERT_TRUE(second);
  // The id stays the same, so the second save has to update the row rather than add another.
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->day, "2026-03-02");
  EXPECT_EQ(second->total_gex, -2);
  EXPECT_EQ(second->fetched_at, 1772464600000);
  EXPECT_EQ(store.snaps("_SPX", 0).size(), 1u);
  ASSERT_EQ(ids1.size(), 1u);
  ASSERT_EQ(ids2.size(), 2u);
  // Ids come back in the order the trades were passed, which lets a caller match them by position.
  EXPECT_LT(ids2[0], ids2[1]);
  // One trade from the first save and two from the second: trades add up even when the snapshot is
  // only updated.
  EXPECT_EQ(store.trades("_SPX", 0).size(), 3u);
  // Stored and read back as they were given.
  EXPECT_EQ(second->zones, (std::vector<std::pair<double, double>>{{4900, -7.5}, {5100, 10}}));
  EXPECT_EQ(second->notes, std::vector<std::string>{"a note"});
  EXPECT_EQ(second->regime, "NEGATIVE");
  EXPECT_EQ(second->flip, 5022.5);
  // The fetch time follows the latest save, while an underlying that was never saved gives an
  // empty optional, not a zero.
  EXPECT_EQ(store.latest_fetched("_SPX"), 1772464600000);
  EXPECT_FALSE(store.latest_fetched("_NDX"));
  EXPECT_FALSE(store.latest_snap("_NDX"));

  // JSON columns are compact.
  SQLite::Database db(file);
  // Whole numbers keep their decimal part in the JSON text, so 4900 is written as 4900.0.
  EXPECT_EQ(db.execAndGet("SELECT zones FROM snap").getString(), "[[4900.0,-7.5],[5100.0,10.0]]");
  EXPECT_EQ(db.execAndGet("SELECT notes FROM snap").getString(), "[\"a note\"]");
}

TEST_F(Store, VolumeRowKeepsItsFirstOpenInterestAndVerdictsConfirm) {
  const Chain a = chain_at("2026-03-02", 1772462700000);
  const Chain b = chain_at("2026-03-02", 1772463600000);
  store.save_poll("_SPX", a, gex_with(1), 1, {{"X1", 1000, 2000}}, {}, {});
  // X1 comes a second time on the same day: its volume moves from 1000 to 1500, but the offered
  // open interest of 2500 must not replace the 2000 of the first row.
  auto ids = store.save_poll("_SPX", b, gex_with(1), 2, {{"X1", 1500, 2500}}, {trade(b.day, b.quote_ts, "X1", 2e6)}, {});
  EXPECT_EQ(store.load_oi0("_SPX", "2026-03-02"), (std::unordered_map<std::string, double>{{"X1", 2000}}));
  SQLite::Database db(file);
  EXPECT_EQ(db.execAndGet("SELECT vol FROM vols").getDouble(), 1500);
  EXPECT_EQ(db.execAndGet("SELECT quote_ts FROM vols").getInt64(), b.quote_ts);

  const Chain c = chain_at("2026-03-03", 1772550000000);
  // Verdicts travel with the save of a later chain and name their trades by the ids of the earlier
  // save. Only the status and the confirmed mark change; the side stays "ask".
  store.save_poll("_SPX", c, gex_with(1), 3, {}, {}, {{ids[0], "closing"}});
  const auto rows = store.trades("_SPX", 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].trade.status, "closing");
  EXPECT_TRUE(rows[0].confirmed);
  EXPECT_EQ(rows[0].trade.side, "ask");
}

// The day before is the previous trading session, not simply the latest day with stored trades.
// Wednesday's trades are therefore not pending on Friday, since Thursday was a session of its own.
TEST_F(Store, PendingTradesOfThePreviousSessionOnly) {
  struct Case {
    std::string prev_day;
    std::string day;
    bool expect;
  } cases[] = {
      {"2026-02-27", "2026-03-02", true},   // Friday before a Monday
      {"2026-03-04", "2026-03-06", false},  // Wednesday, nothing on Thursday, then Friday
      {"2026-04-02", "2026-04-06", true},   // Thursday, Good Friday, the weekend, Monday
  };
  // The cases share one timestamp, so the day text alone must decide what is pending.
  int64_t ts = 1772000000000;
  for (const Case& c : cases) {
    // A fresh database for each case keeps the trades of one case out of the next one's answer.
    testing::TempDir d("optpend");
    OptionsStore s((d / "o.sqlite").string());
    const Chain prev = chain_at(c.prev_day, ts);
    auto ids = s.save_poll("_SPX", prev, gex_with(1), 1,
                           {}, {trade(c.prev_day, ts, "X1", 2e6), trade(c.prev_day, ts, "X2", 3e6)}, {});
    // One already confirmed: not pending.
    s.save_poll("_SPX", prev, gex_with(1), 1, {}, {}, {{ids[1], "opening"}});
    const auto pending = s.pending_trades("_SPX", c.day);
    if (c.expect) {
      ASSERT_EQ(pending.size(), 1u) << c.day;
      EXPECT_EQ(pending[0].id, ids[0]);
      EXPECT_EQ(pending[0].symbol, "X1");
      EXPECT_EQ(pending[0].dvol, 500);
      EXPECT_EQ(pending[0].oi0, 2000);
    } else {
      EXPECT_TRUE(pending.empty()) << c.day;
    }
    EXPECT_TRUE(s.pending_trades("_NDX", c.day).empty());
  }
}

TEST_F(Store, ReadLimitsKeepTheLargestTradesAndNewestSnapshots) {
  const Chain c = chain_at("2026-03-02", 1000);
  std::vector<BigOptionTrade> many;
  // The trade with i = 0 has the smallest premium and the latest time, so a limit that kept the
  // newest trades would keep it and fail the check below.
  for (int i = 0; i < 1501; ++i) many.push_back(trade(c.day, 10'000 + (1500 - i), "T", 1e6 + i));  // premium grows, ts falls
  store.save_poll("_SPX", c, gex_with(1), 1, {}, many, {});
  const auto rows = store.trades("_SPX", 0);
  ASSERT_EQ(rows.size(), 1500u);
  for (const auto& r : rows) EXPECT_GT(r.trade.premium, 1e6);  // the smallest premium is left out
  // The selection goes by premium, yet the answer is ordered by rising time.
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].trade.ts, rows[i].trade.ts);

  // With the snapshot saved above at quote time 1000 this makes 3002 rows, two more than the read
  // limit.
  for (int i = 1; i <= 3001; ++i) store.save_poll("_SPX", chain_at("2026-03-02", 1000 + i), gex_with(i), i, {}, {}, {});
  const auto snaps = store.snaps("_SPX", 0);
  ASSERT_EQ(snaps.size(), 3000u);
  EXPECT_EQ(snaps.front().quote_ts, 1000 + 2);  // the quote time 1000 and 1001 fall out
  EXPECT_EQ(snaps.back().quote_ts, 1000 + 3001);
  // The lower bound is inclusive: from 4000 on there are the quote times 4000 and 4001.
  EXPECT_EQ(store.snaps("_SPX", 1000 + 3000).size(), 2u);
}

TEST(StoreSchema, EarlierFileWithBasisColumnOpensWithoutIt) {
  testing::TempDir d("optlegacy");
  const std::string file = (d / "options.sqlite").string();
  {
    // The inner scope closes this connection before the store opens the file and changes its
    // table.
    SQLite::Database db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE snap (id INTEGER PRIMARY KEY AUTOINCREMENT, underlying TEXT NOT NULL, quote_ts INTEGER NOT "
        "NULL, fetched_at INTEGER NOT NULL, day TEXT NOT NULL, spot REAL NOT NULL, total_gex REAL NOT NULL DEFAULT "
        "0, call_gex REAL NOT NULL DEFAULT 0, put_gex REAL NOT NULL DEFAULT 0, call_wall REAL, call_wall_gex REAL, "
        "put_wall REAL, put_wall_gex REAL, flip REAL, regime TEXT, contracts INTEGER NOT NULL DEFAULT 0, zones TEXT "
        "NOT NULL DEFAULT '[]', strikes TEXT NOT NULL DEFAULT '[]', notes TEXT NOT NULL DEFAULT '[]', basis REAL, "
        "UNIQUE (underlying, quote_ts))");
    // The JSON columns are left to their default '[]', which the store must read back as empty
    // lists.
    db.exec("INSERT INTO snap (underlying, quote_ts, fetched_at, day, spot, basis) VALUES ('_SPX', 5, 6, "
            "'2026-03-02', 5000, 12.25)");
  }
  OptionsStore store(file);
  EXPECT_EQ(store.journal_mode(), "wal");
  const auto s = store.latest_snap("_SPX");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->quote_ts, 5);
  EXPECT_TRUE(s->zones.empty());
  store.close();
  SQLite::Database db(file);
  SQLite::Statement info(db, "PRAGMA table_info(snap)");
  while (info.executeStep()) EXPECT_NE(info.getColumn("name").getString(), "basis");
}

// Snapshots and trades are kept for 60 days but volume rows for a much shorter time, so the test
// places rows on both sides of each limit.
TEST_F(Store, SweepDeletesOldRowsAndAnswersTheCount) {
  const int64_t now = 1772463600000;
  const int64_t old = now - 61 * DAY_MS, recent = now - 59 * DAY_MS;
  const int64_t vols_old = now - 8 * DAY_MS, vols_recent = now - 6 * DAY_MS;
  store.save_poll("_SPX", chain_at("2025-12-31", old), gex_with(1), 1, {}, {trade("2025-12-31", old, "A", 1e6)}, {});
  store.save_poll("_SPX", chain_at("2026-01-02", recent), gex_with(1), 1, {}, {trade("2026-01-02", recent, "B", 1e6)}, {});
  store.save_poll("_SPX", chain_at("2026-02-22", vols_old), gex_with(1), 1, {{"V1", 1, 1}}, {}, {});
  store.save_poll("_SPX", chain_at("2026-02-24", vols_recent), gex_with(1), 1, {{"V2", 1, 1}}, {}, {});
  // The snapshot saved with V1 is only 8 days old and stays, although its volume row goes.
  EXPECT_EQ(store.sweep(now), 3);  // one snapshot, one trade, one volume row
  for (const auto& s : store.snaps("_SPX", 0)) EXPECT_GE(s.quote_ts, now - 60 * DAY_MS);
  for (const auto& t : store.trades("_SPX", 0)) EXPECT_GE(t.trade.ts, now - 60 * DAY_MS);
  EXPECT_TRUE(store.load_oi0("_SPX", "2026-02-22").empty());
  EXPECT_EQ(store.load_oi0("_SPX", "2026-02-24").size(), 1u);
  EXPECT_EQ(store.sweep(now), 0);
}

TEST_F(Store, FailedSaveLeavesNoTrace) {
  const Chain c = chain_at("2026-03-02", 1772463600000);
  store.save_poll("_SPX", c, gex_with(1), 1, {}, {}, {});
  {
    SQLite::Database db(file, SQLite::OPEN_READWRITE);
    // The trigger is part of the database file, so it also applies to the store's own connection
    // and makes its next trade insert fail.
    db.exec("CREATE TRIGGER no_trades BEFORE INSERT ON trades BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  const Chain d = chain_at("2026-03-02", 1772464500000);
  // The save carries a snapshot, a volume row and a trade. Refusing the trade must also undo the
  // other two, which works only if they share one transaction.
  EXPECT_THROW(store.save_poll("_SPX", d, gex_with(2), 2, {{"X", 1, 1}}, {trade(d.day, d.quote_ts, "A", 1e6)}, {}),
               StoreError);
  EXPECT_EQ(store.snaps("_SPX", 0).size(), 1u);
  EXPECT_TRUE(store.load_oi0("_SPX", "2026-03-02").empty());
}

TEST_F(Store, ReaderReadsDuringALongWriterTransaction) {
  store.save_poll("_SPX", chain_at("2026-03-02", 1000), gex_with(1), 1, {}, {}, {});
  ASSERT_EQ(store.journal_mode(), "wal");
  // Both threads arrive twice: first when the write lock is held, then when the reads are done. A
  // side that skips an arrival leaves the other waiting forever.
  std::barrier sync(2);
  std::thread writer([&] {
    // A second connection stands for the worker's long transaction.
    SQLite::Database db(file, SQLite::OPEN_READWRITE, 5000);
    SQLite::Transaction tx(db);
    // A plain BEGIN in SQLite takes no lock yet; this insert takes the write lock, so it must come
    // before the first arrival.
    db.exec("INSERT INTO vols VALUES ('_SPX', '2026-03-02', 'X', 1, 1, 1)");
    sync.arrive_and_wait();  // the transaction holds the write lock
    sync.arrive_and_wait();  // the reader has read
    tx.commit();
  });
  sync.arrive_and_wait();
  // In WAL mode a reader sees the last committed state without waiting for the writer. These
  // checks are EXPECT and not ASSERT, because an early return would leave the writer at the
  // barrier and destroy a thread that is still joinable.
  EXPECT_EQ(store.snaps("_SPX", 0).size(), 1u);
  EXPECT_TRUE(store.latest_snap("_SPX"));
  sync.arrive_and_wait();
  writer.join();
}

TEST_F(Store, AfterCloseEveryOperationFailsAndTheFileStaysAsItWas) {
  const Chain c = chain_at("2026-03-02", 1000);
  store.save_poll("_SPX", c, gex_with(1), 1, {}, {}, {});
  store.close();
  namespace fs = std::filesystem;
  // Measured after close, since closing the last connection may itself write the WAL back into the
  // main file.
  const auto mtime = fs::last_write_time(file);
  const auto size = fs::file_size(file);
  const bool wal_exists = fs::exists(file + "-wal");
  // EXPECT_THROW cannot look at the message, so the exception is caught by hand; FAIL ends the
  // test if nothing is thrown.
  try {
    store.latest_snap("_SPX");
    FAIL() << "latest_snap after close";
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "the option store is closed");
  }
  try {
    store.save_poll("_SPX", chain_at("2026-03-02", 2000), gex_with(1), 1, {}, {}, {});
    FAIL() << "save_poll after close";
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "the option store is closed");
  }
  EXPECT_THROW(store.snaps("_SPX", 0), StoreError);
  EXPECT_THROW(store.sweep(5), StoreError);
  EXPECT_TRUE(store.closed());
  EXPECT_EQ(fs::last_write_time(file), mtime);
  EXPECT_EQ(fs::file_size(file), size);
  EXPECT_EQ(fs::exists(file + "-wal"), wal_exists);
}

}  // namespace
}  // namespace qzv::options_flow
