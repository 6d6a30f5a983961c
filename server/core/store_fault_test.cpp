// The store under a failing disk: writes and syncs that fail, power cuts that drop
// every byte not yet synced, and a process killed while its writer runs. What a
// call reported as done must survive; what it refused must leave no trace.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/store.hpp"
#include "platform/process.hpp"
#include "testing/fault_vfs.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::store {
namespace {

using qzv::testing::FaultVfs;
using qzv::testing::TempDir;
using Op = FaultVfs::Op;

Fill fill(int i) {
  Fill f;
  f.ts = 1'700'000'000'000 + i;
  f.account = "Sim101";
  f.symbol = "NQ 09-26";
  f.side = i % 2 ? "sell" : "buy";
  f.qty = 1 + i % 3;
  f.price = 20000.25 + i;
  f.order_id = "f" + std::to_string(i);
  return f;
}
RouteRecord route(int i) {
  RouteRecord r;
  r.ts = 1'700'000'000'000 + i;
  r.action = "order";
  r.ok = true;
  r.ref = "r" + std::to_string(i);
  r.detail = "routed";
  return r;
}

class StoreFaultTest : public ::testing::Test {
 protected:
  TempDir dir{"qzv-store-fault"};
  fs::path file = dir / "ostrel.sqlite";
  FaultVfs vfs{"qzv-fault-store"};

  std::unique_ptr<Store> open_faulty() {
    Options o;
    o.clock = [] { return int64_t{1'700'000'000'000}; };
    o.vfs = vfs.name();
    return std::make_unique<Store>(file, o);
  }

  // A connection of the test's own, through the default VFS.
  SQLite::Database raw() { return SQLite::Database(file.string(), SQLite::OPEN_READWRITE); }
  std::string integrity() { return raw().execAndGet("PRAGMA integrity_check").getString(); }
  std::vector<std::string> column(const std::string& sql) {
    auto db = raw();
    SQLite::Statement st(db, sql);
    std::vector<std::string> out;
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
  }
};

// One kind of call the fault may hit: how to make call i, how to read what the
// store holds, and the same read on the file after a reopen.
struct Writer {
  const char* name;
  const char* prefix;  // call i stores the row named prefix + i
  std::function<void(Store&, int)> call;
  std::function<std::vector<std::string>(Store&)> read;
  const char* sql;
};

const std::vector<Writer>& writers() {
  static const std::vector<Writer> table = {
      {"log_fill", "f", [](Store& s, int i) { s.log_fill(fill(i)); },
       [](Store& s) {
         std::vector<std::string> ids;
         for (const auto& row : s.recent_fills(2000)) ids.insert(ids.begin(), row["order_id"].get<std::string>());
         return ids;
       },
       "SELECT order_id FROM sim_fills ORDER BY id"},
      {"log_route", "r", [](Store& s, int i) { s.log_route(route(i)); },
       [](Store& s) {
         std::vector<std::string> refs;
         for (const auto& row : s.recent_routes(2000)) refs.insert(refs.begin(), row["ref"].get<std::string>());
         return refs;
       },
       "SELECT ref FROM route_audit ORDER BY id"},
      {"set_kv", "k", [](Store& s, int i) { s.set_kv("k" + std::to_string(i), json{{"n", i}}); },
       [](Store& s) {
         std::vector<std::string> keys;
         for (int i = 0; i < 10; ++i)
           if (!s.get_kv("k" + std::to_string(i)).is_null()) keys.push_back("k" + std::to_string(i));
         return keys;
       },
       "SELECT key FROM kv ORDER BY key"},
  };
  return table;
}

TEST_F(StoreFaultTest, AFailingWriteOrSyncKeepsTheRowsUntilTheDiskTakesThem) {
  struct Case {
    Op op;
    int code;
  };
  const Case cases[] = {{Op::write, SQLITE_IOERR_WRITE}, {Op::write, SQLITE_FULL},
                        {Op::sync, SQLITE_IOERR_WRITE}, {Op::sync, SQLITE_FULL}};
  for (const Writer& w : writers()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(w.name) + (c.op == Op::write ? " write " : " sync ") +
                   std::to_string(c.code));
      fs::remove(file);
      fs::remove(file.string() + "-wal");
      fs::remove(file.string() + "-shm");
      vfs.clear();
      std::vector<std::string> made;
      {
        auto store = open_faulty();
        for (int i = 0; i < 3; ++i) {
          w.call(*store, i);
          made.push_back(w.prefix + std::to_string(i));
        }
        ASSERT_TRUE(store->settle());
        const auto written = column(w.sql);
        ASSERT_EQ(written, made);

        // The disk fails: the calls still answer, their rows stay queued (readers
        // see them), are counted, and nothing of them is in the file.
        vfs.fail_from(c.op, 1, c.code);
        for (int i = 3; i < 5; ++i) {
          EXPECT_NO_THROW(w.call(*store, i));
          made.push_back(w.prefix + std::to_string(i));
        }
        EXPECT_FALSE(store->settle());
        const Unstored kept = store->unstored();
        EXPECT_EQ(kept.rows, 2);
        EXPECT_EQ(kept.fills, std::string(w.name) == "log_fill" ? 2 : 0);
        EXPECT_FALSE(kept.error.empty());
        if (kept.fills > 0)
          EXPECT_EQ(unstored_note(kept), "2 fill rows not stored yet: " + kept.error);
        EXPECT_FALSE(store->is_closed());
        EXPECT_EQ(w.read(*store), made);
        EXPECT_EQ(column(w.sql), written);
        vfs.clear();

        // The disk takes rows again: the kept ones go first, in order, once each.
        w.call(*store, 5);
        made.push_back(w.prefix + std::to_string(5));
        EXPECT_TRUE(store->settle());
        EXPECT_EQ(store->unstored().rows, 0);
        EXPECT_EQ(unstored_note(store->unstored()), "");
        EXPECT_EQ(w.read(*store), made);
      }
      EXPECT_EQ(integrity(), "ok");
      EXPECT_EQ(column(w.sql), made);
    }
  }
}

TEST_F(StoreFaultTest, TheWriterTriesKeptRowsAgainOnItsOwn) {
  auto store = open_faulty();
  vfs.fail_from(Op::write, 1, SQLITE_FULL);
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(store->log_fill(fill(i)));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (store->unstored().fills < 3 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(store->unstored().fills, 3);
  vfs.clear();
  // No new row, no settle: the writer's retry writes them within its retry time.
  while (store->unstored().rows > 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(store->unstored().rows, 0);
  EXPECT_EQ(column("SELECT order_id FROM sim_fills ORDER BY id"), (std::vector<std::string>{"f0", "f1", "f2"}));
  EXPECT_EQ(column("SELECT id FROM sim_fills ORDER BY rowid"),
            (std::vector<std::string>{std::to_string(ids[0]), std::to_string(ids[1]), std::to_string(ids[2])}));
}

TEST_F(StoreFaultTest, EveryWrittenFillSurvivesAPowerCut) {
  // WAL with synchronous FULL: every group commit is synced.
  {
    auto store = open_faulty();
  }
  EXPECT_EQ(raw().execAndGet("PRAGMA synchronous").getInt(), 2);

  for (int n : {0, 1, 7, 600}) {  // 600 fills pass the WAL's automatic checkpoint
    SCOPED_TRACE("fills before the cut: " + std::to_string(n));
    fs::remove(file);
    fs::remove(file.string() + "-wal");
    fs::remove(file.string() + "-shm");
    vfs.clear();
    std::vector<std::string> written;
    {
      auto store = open_faulty();
      for (int i = 0; i < n; ++i) {
        store->log_fill(fill(i));
        written.push_back("f" + std::to_string(i));
        if (i % 50 == 0) ASSERT_TRUE(store->settle());
      }
      ASSERT_TRUE(store->settle());
      vfs.power_cut();
      store->log_fill(fill(n));  // queued; the cut keeps it out of the file
      EXPECT_FALSE(store->settle());
    }  // closing after the cut writes nothing
    vfs.clear();
    EXPECT_EQ(integrity(), "ok");
    EXPECT_EQ(column("SELECT order_id FROM sim_fills ORDER BY id"), written);
    auto again = open_faulty();  // and the store opens on it again
    again->log_fill(fill(n + 1));
    EXPECT_EQ(again->recent_fills(1).at(0)["order_id"], "f" + std::to_string(n + 1));
  }

  // The cut is real: a connection that never syncs (synchronous OFF) loses what
  // it committed, and the file stays whole.
  {
    auto store = open_faulty();
    store->log_fill(fill(0));
  }
  const auto before = column("SELECT order_id FROM sim_fills ORDER BY id");
  {
    SQLite::Database unsynced(file.string(), SQLite::OPEN_READWRITE, 0, vfs.name());
    unsynced.exec("PRAGMA synchronous=OFF");
    for (int i = 0; i < 5; ++i)
      unsynced.exec("INSERT INTO sim_fills (ts, account, symbol, side, qty, price) VALUES (1, 'a', 's', 'buy', 1, 1)");
    vfs.power_cut();
  }
  vfs.clear();
  EXPECT_EQ(integrity(), "ok");
  EXPECT_EQ(column("SELECT order_id FROM sim_fills ORDER BY id"), before);
}

TEST_F(StoreFaultTest, APowerCutInsideAGroupKeepsEveryEarlierFill) {
  // The cut lands on the k-th write or sync after 20 written fills: inside the
  // WAL append of a group, at its sync, or inside a checkpoint.
  for (Op op : {Op::write, Op::sync}) {
    for (int k : {1, 2, 3, 5, 8}) {
      SCOPED_TRACE(std::string(op == Op::write ? "write " : "sync ") + std::to_string(k));
      fs::remove(file);
      fs::remove(file.string() + "-wal");
      fs::remove(file.string() + "-shm");
      vfs.clear();
      std::vector<std::string> written;
      std::string refused;
      {
        auto store = open_faulty();
        for (int i = 0; i < 20; ++i) {
          store->log_fill(fill(i));
          written.push_back("f" + std::to_string(i));
        }
        ASSERT_TRUE(store->settle());
        vfs.cut_at(op, k);
        for (int i = 20; i < 40 && refused.empty(); ++i) {
          store->log_fill(fill(i));
          if (store->settle())
            written.push_back("f" + std::to_string(i));
          else
            refused = "f" + std::to_string(i);
        }
        ASSERT_FALSE(refused.empty());
        ASSERT_TRUE(vfs.cut());
      }
      vfs.clear();
      EXPECT_EQ(integrity(), "ok");
      auto present = column("SELECT order_id FROM sim_fills ORDER BY id");
      // Every written fill is there; the refused one may be (its commit reached the
      // disk before the cut) but nothing else is.
      if (present.size() == written.size() + 1) {
        EXPECT_EQ(present.back(), refused);
        present.pop_back();
      }
      EXPECT_EQ(present, written);
    }
  }
}

ForecastGrade grade_row(int i) {
  ForecastGrade g;
  g.ts = 1'700'000'000'000 + i;
  g.symbol = "NQ 09-26";
  g.root = "NQ";
  g.tf = "1m";
  g.key = json::array({"NQ 09-26", "1m", g.ts, 100.25, 7});
  g.p = 0.6;
  return g;
}

TEST_F(StoreFaultTest, AFailureInsideAForecastBatchDropsOnlyTheRowsThatFail) {
  auto store = open_faulty();
  store->hold_writer_for_test(true);
  for (int i = 0; i < static_cast<int>(FORECAST_BATCH); ++i) store->log_forecast_grade(grade_row(i));

  // Three failing writes: the batch's commit and the next two single rows.
  vfs.fail_from(Op::write, 1, SQLITE_IOERR_WRITE, /*times=*/3);
  const int written = store->flush_forecast();
  const int64_t dropped = store->forecast_dropped.load();
  EXPECT_EQ(written + dropped, static_cast<int64_t>(FORECAST_BATCH));
  EXPECT_GE(dropped, 1);
  EXPECT_LE(dropped, 2);  // the batch took the first failure
  EXPECT_EQ(store->queued_forecast_rows(), 0u);
  store->close();

  EXPECT_EQ(integrity(), "ok");
  const auto ts = column("SELECT ts FROM forecast_grades ORDER BY id");
  ASSERT_EQ(ts.size(), static_cast<size_t>(written));
  // The rows written are the queued ones after the dropped ones, in order.
  for (size_t i = 0; i < ts.size(); ++i)
    EXPECT_EQ(ts[i], std::to_string(1'700'000'000'000 + dropped + static_cast<int64_t>(i)));
}

TEST_F(StoreFaultTest, AFlushReturnsOnlyOnceTheBatchInFlightIsWritten) {
  auto store = open_faulty();
  store->hold_writer_for_test(true);
  for (int i = 0; i < 3; ++i) store->log_forecast_grade(grade_row(i));

  // The first write of the first flush waits until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false, first = true;
  vfs.on_write([&](const std::string&) {
    std::unique_lock lock(mu);
    if (!first) return;
    first = false;
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });
  std::thread in_flight([&] { store->flush_forecast(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  // A second flush finds the queue empty; it must not answer before the rows taken
  // by the first one are committed (a caller reads them right after its flush).
  std::atomic<bool> second_done{false};
  size_t seen_after_second = 0;
  std::thread second([&] {
    store->flush_forecast();
    seen_after_second = column("SELECT ts FROM forecast_grades").size();
    second_done = true;
  });
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return second_done.load(); });
    EXPECT_FALSE(second_done.load()) << "the second flush answered while a batch was still being written";
    released = true;
  }
  cv.notify_all();
  in_flight.join();
  second.join();
  vfs.on_write(nullptr);
  EXPECT_EQ(seen_after_second, 3u);
  store->close();
}

TEST_F(StoreFaultTest, AProcessKilledInsideABatchKeepsAWholePrefixOfTheQueue) {
  process::RunOptions run;
  run.argv = {QZV_STORE_KILL_HELPER, file.string()};
  run.timeout = std::chrono::seconds(60);
  bool queued = false;
  int writes = 0;
  // The helper reports "queued" and then each write of its writer before making
  // it; it dies by SIGKILL at the 40th, in the middle of a batch's commit.
  run.on_line = [&](const std::string& line) {
    if (line == "queued") queued = true;
    if (line == "write") ++writes;
    return writes < 40;
  };
  const auto result = process::run(run);
  ASSERT_EQ(result.outcome, process::Outcome::stopped_by_reader) << result.err;
  ASSERT_TRUE(queued) << result.out << result.err;
#ifdef _WIN32
  EXPECT_EQ(result.exit_code, 1);  // what a stopped tree reports there
#else
  EXPECT_EQ(result.exit_code, -9);
#endif

  EXPECT_EQ(integrity(), "ok");
  auto db = raw();
  SQLite::Statement st(db, "SELECT id, ts, symbol, key_ts, features, members FROM forecast_events ORDER BY id");
  int64_t n = 0;
  while (st.executeStep()) {
    SCOPED_TRACE("row " + std::to_string(n));
    EXPECT_EQ(st.getColumn(0).getInt64(), n + 1);
    EXPECT_EQ(st.getColumn(1).getInt64(), n);
    EXPECT_EQ(st.getColumn(2).getString(), "S" + std::to_string(n));
    EXPECT_EQ(st.getColumn(3).getInt64(), 1000 * n);
    EXPECT_EQ(st.getColumn(4).getString(), std::string(16, static_cast<char>('a' + n % 26)));
    EXPECT_EQ(st.getColumn(5).getString(), "{\"n\":" + std::to_string(n) + "}");
    ++n;
  }
  // Whole batches only, and the kill came before the last one.
  EXPECT_GT(n, 0);
  EXPECT_LT(n, 5000);
  EXPECT_EQ(n % static_cast<int64_t>(FORECAST_BATCH), 0) << n;
}

}  // namespace
}  // namespace qzv::store
