#include "core/store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "platform/thread.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::store {
namespace {

using qzv::testing::TempDir;

class StoreTest : public ::testing::Test {
 protected:
  TempDir dir{"qzv-store"};
  fs::path file = dir / "ostrel.sqlite";
  std::atomic<int64_t> now{1'700'000'000'000};

  Options options() {
    Options o;
    o.clock = [this] { return now.load(); };
    return o;
  }
  std::unique_ptr<Store> open() { return std::make_unique<Store>(file, options()); }
  // Waits (bounded) until the writer thread has taken every queued row.
  static void drain(Store& store) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (store.queued_forecast_rows() > 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // A second connection of the test's own, to look at (or prepare) the file.
  // The test's own connection waits for the store's writer thread, which may be
  // committing queued rows at the same moment.
  SQLite::Database raw() {
    return SQLite::Database(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, /*busy_timeout_ms=*/5000);
  }
  int64_t count(const std::string& table) {
    auto db = raw();
    return db.execAndGet("SELECT count(*) FROM " + table).getInt64();
  }

  static ForecastGrade grade(int64_t ts, const std::string& symbol = "NQ 09-26") {
    ForecastGrade g;
    g.ts = ts;
    g.symbol = symbol;
    g.root = "NQ";
    g.tf = "1m";
    g.key = json::array({"NQ 09-26", "1m", ts, 100.25, 7});
    g.p = 0.6;
    return g;
  }
};

std::string describe_columns(SQLite::Database& db, const std::string& table) {
  SQLite::Statement st(db, "PRAGMA table_info(" + table + ")");
  std::string out;
  while (st.executeStep()) {
    if (!out.empty()) out += "|";
    out += st.getColumn(1).getString() + " " + st.getColumn(2).getString();
    if (st.getColumn(3).getInt()) out += " nn";
    if (!st.getColumn(4).isNull()) out += " =" + st.getColumn(4).getString();
    if (st.getColumn(5).getInt()) out += " pk";
  }
  return out;
}

TEST_F(StoreTest, SchemaTablesIndexesColumnsAndWal) {
  auto store = open();
  auto db = raw();
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");

  std::set<std::string> tables, indexes;
  SQLite::Statement st(db, "SELECT type, name FROM sqlite_master");
  while (st.executeStep()) {
    (st.getColumn(0).getString() == "table" ? tables : indexes).insert(st.getColumn(1).getString());
  }
  for (const char* t : {"templates", "kv", "alerts", "ai_log", "sim_fills", "route_audit", "forecasts",
                        "forecast_events", "forecast_grades"})
    EXPECT_TRUE(tables.count(t)) << t;
  EXPECT_FALSE(tables.count("scalp_grades"));  // retired: never created
  for (const char* i : {"sim_fills_ts", "route_audit_ts", "forecasts_sym_target", "forecast_events_ts",
                        "forecast_grades_ts", "forecast_grades_root"})
    EXPECT_TRUE(indexes.count(i)) << i;

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"templates",
       "id INTEGER pk|name TEXT nn|kind TEXT nn ='workspace'|payload TEXT nn|created INTEGER nn|"
       "updated INTEGER nn"},
      {"kv", "key TEXT pk|value TEXT nn|updated INTEGER nn"},
      {"alerts",
       "id INTEGER pk|symbol TEXT nn|price REAL nn|direction TEXT nn|note TEXT =''|"
       "active INTEGER nn =1|created INTEGER nn"},
      {"ai_log",
       "id INTEGER pk|ts INTEGER nn|provider TEXT nn|symbol TEXT =''|tf TEXT =''|prompt TEXT nn|"
       "response TEXT nn|ok INTEGER nn =1"},
      {"sim_fills",
       "id INTEGER pk|ts INTEGER nn|account TEXT nn|symbol TEXT nn|side TEXT nn|qty INTEGER nn|"
       "price REAL nn|order_id TEXT nn =''|order_type TEXT nn =''|commission REAL nn =0|"
       "realized REAL nn =0|position INTEGER nn =0|avg_price REAL nn =0|pos_known INTEGER"},
      {"route_audit",
       "id INTEGER pk|ts INTEGER nn|action TEXT nn|ok INTEGER nn =0|route TEXT nn =''|"
       "account TEXT nn =''|live INTEGER nn =0|armed INTEGER nn =0|symbol TEXT nn =''|"
       "side TEXT nn =''|otype TEXT nn =''|qty INTEGER nn =0|limit_price REAL|stop_price REAL|"
       "ref TEXT nn =''|order_id TEXT nn =''|reason TEXT nn =''|detail TEXT nn =''"},
      {"forecasts",
       "id INTEGER pk|ts INTEGER nn|symbol TEXT nn|root TEXT nn =''|tf TEXT nn ='1m'|"
       "target_ts INTEGER nn|dir TEXT nn|conf REAL nn =0|score REAL nn =0|exp_range REAL nn =0|"
       "votes TEXT nn ='{}'|weights TEXT nn ='{}'|outcome TEXT nn =''|hit INTEGER nn =0|"
       "a_open REAL|a_high REAL|a_low REAL|a_close REAL"},
      {"forecast_events",
       "id INTEGER pk|ts INTEGER nn|e_ts INTEGER nn =0|latency_ms INTEGER nn =0|symbol TEXT nn|"
       "root TEXT nn =''|tf TEXT nn =''|session_ts INTEGER nn =0|key_ts INTEGER nn =0|"
       "key_open REAL nn =0|key_qty INTEGER nn =0|model_hash TEXT nn =''|schema_hash TEXT nn =''|"
       "p1 REAL|paths TEXT nn =''|dur_q TEXT nn =''|members TEXT nn =''|features BLOB|"
       "late INTEGER nn =0|side_source REAL nn =0|book INTEGER nn =0"},
      {"forecast_grades",
       "id INTEGER pk|ts INTEGER nn|symbol TEXT nn|root TEXT nn =''|tf TEXT nn =''|"
       "predictor TEXT nn ='model'|h INTEGER nn =1|key_ts INTEGER nn =0|p REAL nn =0|"
       "outcome INTEGER nn =0|hit INTEGER nn =0|logloss REAL nn =0|brier REAL nn =0|"
       "late INTEGER nn =0|members TEXT nn =''"},
  };
  for (const auto& [table, columns] : expected) EXPECT_EQ(describe_columns(db, table), columns) << table;
  // Auto-increment ids.
  EXPECT_TRUE(db.tableExists("sqlite_sequence"));
}

TEST_F(StoreTest, TemplateUpsertKeepsIdAndCreated) {
  auto store = open();
  const int64_t id = store->save_template("morning", {{"panes", 2}});
  now += 5000;
  store->add_alert("NQ 09-26", 20000.0, "cross");  // another table's insert in between
  store->log_ai("ollama", "NQ", "1m", "q", "a");
  const int64_t again = store->save_template("morning", {{"panes", 3}});
  EXPECT_EQ(again, id);
  EXPECT_EQ(count("templates"), 1);
  EXPECT_EQ(store->load_template("morning"), json({{"panes", 3}}));

  // The same name under another kind is its own row.
  now += 1000;
  const int64_t other = store->save_template("morning", {{"x", 1}}, "ladder");
  EXPECT_NE(other, id);

  const auto all = store->list_templates();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["kind"], "ladder");  // latest updated first
  EXPECT_EQ(all[1]["id"], id);
  EXPECT_EQ(all[1]["created"], 1'700'000'000'000);
  EXPECT_EQ(all[1]["updated"], 1'700'000'005'000);
  EXPECT_FALSE(all[0].contains("payload"));
  EXPECT_EQ(all[0].begin().key(), "id");
  const auto ladders = store->list_templates("ladder");
  ASSERT_EQ(ladders.size(), 1u);
  EXPECT_EQ(ladders[0]["id"], other);

  EXPECT_FALSE(store->load_template("missing").has_value());
  {
    auto db = raw();
    db.exec("UPDATE templates SET payload = '{broken' WHERE kind = 'ladder'");
  }
  EXPECT_FALSE(store->load_template("morning", "ladder").has_value());

  EXPECT_TRUE(store->delete_template("morning", "ladder"));
  EXPECT_FALSE(store->delete_template("morning", "ladder"));
  EXPECT_TRUE(store->load_template("morning").has_value());
}

TEST_F(StoreTest, KvValuesNullMissingAndDamaged) {
  auto store = open();
  store->set_kv("qzv.pinned", nullptr);
  EXPECT_TRUE(store->get_kv("qzv.pinned", 5).is_null());  // a stored null is not the default
  EXPECT_EQ(store->get_kv("missing", 5), 5);
  EXPECT_TRUE(store->get_kv("missing").is_null());

  store->set_kv("journal.mode", {{"name", "Zoë"}, {"n", 1.0}, {"nan", std::nan("")}});
  ASSERT_TRUE(store->settle());  // the stored text itself, in the file
  {
    auto db = raw();
    EXPECT_EQ(db.execAndGet("SELECT value FROM kv WHERE key = 'journal.mode'").getString(),
              "{\"name\":\"Zo\\u00eb\",\"n\":1.0,\"nan\":NaN}");
    EXPECT_EQ(db.execAndGet("SELECT updated FROM kv WHERE key = 'journal.mode'").getInt64(), now.load());
  }
  const json back = store->get_kv("journal.mode");
  EXPECT_EQ(back["name"], "Zoë");
  EXPECT_TRUE(back["n"].is_number_float());
  EXPECT_TRUE(std::isnan(back["nan"].get<double>()));

  {
    auto db = raw();
    db.exec("INSERT INTO kv (key, value, updated) VALUES ('bad', '{nope', 0), "
            "('bom', char(65279) || '1', 0)");
  }
  EXPECT_EQ(store->get_kv("bad", "dflt"), "dflt");
  EXPECT_EQ(store->get_kv("bom", "dflt"), "dflt");
  store->set_kv("bad", json::array({1, 2}));  // replaces
  EXPECT_EQ(store->get_kv("bad"), json::array({1, 2}));
}

TEST_F(StoreTest, AlertsAndAiLog) {
  auto store = open();
  const int64_t a = store->add_alert("NQ 09-26", 20000, "cross", "round number");
  now += 10;
  const int64_t b = store->add_alert("ES 09-26", 5000.25, "above");
  auto active = store->list_alerts();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0]["id"], b);  // newest first
  EXPECT_TRUE(active[0]["price"].is_number_float());
  EXPECT_EQ(active[0]["note"], "");
  EXPECT_EQ(active[1]["note"], "round number");
  store->set_alert_active(a, false);
  EXPECT_EQ(store->list_alerts().size(), 1u);
  EXPECT_EQ(store->list_alerts(false).size(), 2u);
  EXPECT_TRUE(store->delete_alert(a));
  EXPECT_FALSE(store->delete_alert(a));

  std::string prompt, response;
  for (int i = 0; i < 20'100; ++i) prompt += "é";
  for (int i = 0; i < 200'100; ++i) response += (i < 400 ? "ü" : "x");
  const int64_t id = store->log_ai("claude", "NQ 09-26", "5m", prompt, response, false);
  store->log_ai("ollama", "ES", "1m", "p", "short");
  const auto row = store->get_ai(id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)["prompt"].get<std::string>().size(), 20'000u * 2);  // characters, not bytes
  EXPECT_EQ((*row)["response"].get<std::string>().size(), 400u * 2 + (200'000u - 400));
  EXPECT_EQ((*row)["ok"], 0);
  EXPECT_EQ((*row)["ts"], now.load());
  EXPECT_FALSE(store->get_ai(id + 100).has_value());

  const auto recent = store->recent_ai();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["preview"], "short");
  EXPECT_EQ(recent[1]["preview"].get<std::string>().size(), 800u);  // 400 characters
  std::vector<std::string> keys;
  for (auto it = recent[1].begin(); it != recent[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "ts", "provider", "symbol", "tf", "ok", "preview"}));
  // Its limit is not clamped: negative means every row, 0 none.
  EXPECT_EQ(store->recent_ai(-1).size(), 2u);
  EXPECT_EQ(store->recent_ai(0).size(), 0u);
}

TEST_F(StoreTest, FillAndRouteFiltersAndClamps) {
  auto store = open();
  // 2,100 fills in one transaction of the test's own while the store is closed (it
  // counts its ids on from what it finds at open), then a few through the store.
  store->close();
  {
    auto db = raw();
    SQLite::Transaction tx(db);
    SQLite::Statement ins(db, "INSERT INTO sim_fills (ts, account, symbol, side, qty, price) "
                              "VALUES (?, 'bulk', 'CL 09-26', 'buy', 1, 70.5)");
    for (int i = 0; i < 2100; ++i) {
      ins.bind(1, int64_t{1000 + i});
      ins.exec();
      ins.reset();
    }
    tx.commit();
  }
  store->reopen();
  const int64_t f1 = store->log_fill({.ts = 5000, .account = "Sim101", .symbol = "NQ 09-26", .side = "buy",
                                      .qty = 2, .price = 20000.25, .pos_known = true});
  const int64_t f2 = store->log_fill({.ts = 6000, .account = "Sim101", .symbol = "ES 09-26", .side = "sell",
                                      .qty = 1, .price = 5000, .pos_known = false});
  const int64_t f3 = store->log_fill({.ts = 7000, .account = "Live1", .symbol = "NQ 09-26", .side = "sell",
                                      .qty = 2, .price = 20001, .realized = 37.5, .position = 0});

  struct Case {
    int64_t limit;
    std::string account, symbol;
    int64_t since;
    size_t size;
    std::vector<int64_t> first_ids;
  };
  const std::vector<Case> cases = {
      {100, "", "", 0, 100, {f3, f2, f1}},
      {0, "", "", 0, 1, {f3}},
      {-5, "", "", 0, 1, {f3}},
      {10'000, "", "", 0, 2000, {f3, f2}},
      {100, "Sim101", "", 0, 2, {f2, f1}},
      {100, "", "NQ 09-26", 0, 2, {f3, f1}},
      {100, "Sim101", "NQ 09-26", 0, 1, {f1}},
      {100, "", "", 5500, 2, {f3, f2}},
      {100, "nobody", "", 0, 0, {}},
      {100, "bulk", "", 3095, 5, {}},  // ts 3095..3099
  };
  for (const auto& c : cases) {
    const auto rows = store->recent_fills(c.limit, c.account, c.symbol, c.since);
    EXPECT_EQ(rows.size(), c.size) << c.limit << " " << c.account << " " << c.symbol << " " << c.since;
    for (size_t i = 0; i < c.first_ids.size() && i < rows.size(); ++i)
      EXPECT_EQ(rows[i]["id"], c.first_ids[i]);
  }
  const auto sim = store->recent_fills(100, "Sim101");
  EXPECT_EQ(sim[0]["pos_known"], 0);
  EXPECT_EQ(sim[1]["pos_known"], 1);
  EXPECT_TRUE(store->recent_fills(1)[0]["pos_known"].is_null());  // not stated
  EXPECT_EQ(store->recent_fills(1)[0]["realized"], 37.5);

  std::string detail;
  for (int i = 0; i < 600; ++i) detail += "ß";
  const int64_t r1 = store->log_route({.ts = 10, .action = "order", .ok = true, .account = "Sim101",
                                       .armed = true, .qty = 3, .limit_price = 101.5, .detail = detail});
  const int64_t r2 = store->log_route({.ts = 20, .action = "cancel", .account = "Sim101", .reason = "not_armed"});
  const int64_t r3 = store->log_route({.ts = 30, .action = "order", .account = "Live1", .live = true});
  auto routes = store->recent_routes();
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[2]["id"], r1);
  EXPECT_EQ(routes[2]["ok"], 1);
  EXPECT_EQ(routes[2]["armed"], 1);
  EXPECT_EQ(routes[2]["live"], 0);
  EXPECT_EQ(routes[2]["limit_price"], 101.5);
  EXPECT_TRUE(routes[2]["stop_price"].is_null());
  EXPECT_EQ(routes[2]["detail"].get<std::string>().size(), 1000u);  // 500 characters
  EXPECT_EQ(routes[0]["live"], 1);
  EXPECT_EQ(store->recent_routes(100, "Sim101", "order").size(), 1u);
  EXPECT_EQ(store->recent_routes(100, "", "order")[0]["id"], r3);
  EXPECT_EQ(store->recent_routes(100, "", "", 15)[1]["id"], r2);
  EXPECT_EQ(store->recent_routes(0).size(), 1u);
}

TEST_F(StoreTest, ForecastsAndGradesReadBack) {
  auto store = open();
  ForecastRecord f;
  f.ts = 100;
  f.symbol = "NQ 09-26";
  f.root = "NQ";
  f.target_ts = 160;
  f.dir = "up";
  f.conf = 0.7;
  f.votes = {{"trend", 1}};
  f.weights = {{"trend", 0.5}};
  f.hit = true;
  f.a_close = 20000.5;
  const int64_t id = store->log_forecast(f);
  f.symbol = "ES 09-26";
  f.ts = 200;
  f.hit = false;
  store->log_forecast(f);
  {
    auto db = raw();
    db.exec("UPDATE forecasts SET weights = 'not json' WHERE symbol = 'ES 09-26'");
  }
  const auto rows = store->recent_forecasts();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["weights"], json::object());  // unreadable: empty object
  EXPECT_EQ(rows[0]["hit"], false);
  EXPECT_EQ(rows[1]["id"], id);
  EXPECT_EQ(rows[1]["votes"], json({{"trend", 1}}));
  EXPECT_EQ(rows[1]["hit"], true);
  EXPECT_EQ(rows[1]["tf"], "1m");
  EXPECT_EQ(rows[1]["a_close"], 20000.5);
  EXPECT_TRUE(rows[1]["a_open"].is_null());
  EXPECT_EQ(store->recent_forecasts("NQ 09-26").size(), 1u);
  EXPECT_EQ(store->recent_forecasts("", 100, 150).size(), 1u);

  // Queued grades and events, flushed by hand.
  store->hold_writer_for_test(true);
  auto g1 = grade(1000);
  g1.hit = true;
  g1.members = json{{"gbm", 0.61}};
  store->log_forecast_grade(g1);
  auto g2 = grade(2000);
  g2.h = 3;
  g2.key = json::array({"x"});  // too short: key_ts 0
  store->log_forecast_grade(g2);
  ForecastEvent e;
  e.ts = 1500;
  e.symbol = "NQ 09-26";
  e.key = json::array({"NQ 09-26", "1m", 1440, 20001.25, 12});
  e.features = std::vector<uint8_t>{0, 1, 2, 255};
  e.book = true;
  e.p1 = 0.55;
  store->log_forecast_event(e);
  EXPECT_EQ(store->flush_forecast(), 3);
  EXPECT_EQ(store->flush_forecast(), 0);

  const auto grades = store->recent_forecast_grades();
  ASSERT_EQ(grades.size(), 2u);
  EXPECT_EQ(grades[0]["key_ts"], 0);
  EXPECT_EQ(grades[0]["members"], json::object());  // none: written as {}
  EXPECT_EQ(grades[0]["predictor"], "model");
  EXPECT_EQ(grades[1]["key_ts"], 1000);
  EXPECT_EQ(grades[1]["members"], json({{"gbm", 0.61}}));
  EXPECT_EQ(grades[1]["hit"], true);
  EXPECT_EQ(store->recent_forecast_grades("", "", 3).size(), 1u);
  EXPECT_EQ(store->recent_forecast_grades("NQ", "1m", 0, 0).size(), 1u);  // limit clamps to 1
  EXPECT_EQ(store->recent_forecast_grades("ES").size(), 0u);
  EXPECT_EQ(store->recent_forecast_grades("", "", 0, 500, 1500).size(), 1u);

  auto db = raw();
  SQLite::Statement ev(db, "SELECT key_ts, key_open, key_qty, paths, members, features, book, p1 "
                           "FROM forecast_events");
  ASSERT_TRUE(ev.executeStep());
  EXPECT_EQ(ev.getColumn(0).getInt64(), 1440);
  EXPECT_EQ(ev.getColumn(1).getDouble(), 20001.25);
  EXPECT_EQ(ev.getColumn(2).getInt64(), 12);
  EXPECT_EQ(ev.getColumn(3).getString(), "{}");
  EXPECT_EQ(ev.getColumn(4).getString(), "{}");
  EXPECT_EQ(ev.getColumn(5).getBytes(), 4);
  EXPECT_EQ(static_cast<const uint8_t*>(ev.getColumn(5).getBlob())[3], 255);
  EXPECT_EQ(ev.getColumn(6).getInt(), 1);
  EXPECT_EQ(ev.getColumn(7).getDouble(), 0.55);
}

TEST_F(StoreTest, LateColumnAddedToAnOldDatabase) {
  {
    auto db = raw();
    db.exec("CREATE TABLE sim_fills (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, "
            "account TEXT NOT NULL, symbol TEXT NOT NULL, side TEXT NOT NULL, qty INTEGER NOT NULL, "
            "price REAL NOT NULL, order_id TEXT NOT NULL DEFAULT '', order_type TEXT NOT NULL DEFAULT '', "
            "commission REAL NOT NULL DEFAULT 0, realized REAL NOT NULL DEFAULT 0, "
            "position INTEGER NOT NULL DEFAULT 0, avg_price REAL NOT NULL DEFAULT 0)");
    db.exec("INSERT INTO sim_fills (ts, account, symbol, side, qty, price) VALUES (1, 'old', 'NQ', 'buy', 1, 2.0)");
  }
  {
    auto store = open();
    const auto rows = store->recent_fills();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].contains("pos_known"));
    EXPECT_TRUE(rows[0]["pos_known"].is_null());
  }
  auto store = open();  // opening again adds nothing
  auto db = raw();
  SQLite::Statement st(db, "PRAGMA table_info(sim_fills)");
  int pos_known = 0, columns = 0;
  while (st.executeStep()) {
    ++columns;
    pos_known += st.getColumn(1).getString() == "pos_known";
  }
  EXPECT_EQ(pos_known, 1);
  EXPECT_EQ(columns, 14);
}

TEST_F(StoreTest, QueueCapDropsAndCloseWritesOneBatchAndCountsTheRest) {
  auto store = open();
  store->hold_writer_for_test(true);  // the writer stalls
  for (size_t i = 0; i < FORECAST_QUEUE_CAP; ++i) store->log_forecast_grade(grade(static_cast<int64_t>(i)));
  EXPECT_EQ(store->forecast_dropped.load(), 0);
  store->log_forecast_grade(grade(999'999));  // the 20,001st
  EXPECT_EQ(store->forecast_dropped.load(), 1);
  EXPECT_EQ(store->queued_forecast_rows(), FORECAST_QUEUE_CAP);

  // The close is bounded: one batch of its own (the stalled writer writes none),
  // the rest stays queued and counts as dropped while the store is closed.
  const auto started = std::chrono::steady_clock::now();
  store->close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(count("forecast_grades"), static_cast<int64_t>(FORECAST_BATCH));
  const auto left = static_cast<int64_t>(FORECAST_QUEUE_CAP - FORECAST_BATCH);
  EXPECT_EQ(store->queued_forecast_rows(), static_cast<size_t>(left));
  EXPECT_EQ(store->forecast_dropped.load(), 1 + left);
  store->close();  // a second close counts nothing twice
  EXPECT_EQ(store->forecast_dropped.load(), 1 + left);

  // A reopen writes them after all: no longer dropped.
  store->reopen();
  EXPECT_EQ(store->forecast_dropped.load(), 1);
  while (store->flush_forecast() > 0) {
  }
  EXPECT_EQ(count("forecast_grades"), static_cast<int64_t>(FORECAST_QUEUE_CAP));
  auto db = raw();
  EXPECT_EQ(db.execAndGet("SELECT max(ts) FROM forecast_grades").getInt64(),
            static_cast<int64_t>(FORECAST_QUEUE_CAP) - 1);
}

TEST_F(StoreTest, TheWriterWritesALastBatchAtTheStopSignal) {
  auto store = open();
  for (int i = 0; i < 450; ++i) store->log_forecast_grade(grade(i));
  store->close();
  // The writer's last batch and the close's own: at least two batches, nothing lost.
  const int64_t written = count("forecast_grades");
  EXPECT_GE(written, 2 * static_cast<int64_t>(FORECAST_BATCH));
  EXPECT_EQ(written + static_cast<int64_t>(store->queued_forecast_rows()), 450);
  EXPECT_EQ(store->forecast_dropped.load(), 450 - written);
}

TEST_F(StoreTest, AFailingRowDropsOnlyItself) {
  auto store = open();
  {
    auto db = raw();
    db.exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON forecast_grades WHEN NEW.symbol = 'BAD' "
            "BEGIN SELECT RAISE(ABORT, 'bad row'); END");
  }
  store->hold_writer_for_test(true);
  for (int i = 0; i < 5; ++i) store->log_forecast_grade(grade(i, i == 2 ? "BAD" : "NQ 09-26"));
  EXPECT_EQ(store->flush_forecast(), 4);
  EXPECT_EQ(store->forecast_dropped.load(), 1);
  EXPECT_EQ(store->queued_forecast_rows(), 0u);
  auto db = raw();
  SQLite::Statement st(db, "SELECT ts FROM forecast_grades ORDER BY id");
  std::vector<int64_t> ts;
  while (st.executeStep()) ts.push_back(st.getColumn(0).getInt64());
  EXPECT_EQ(ts, (std::vector<int64_t>{0, 1, 3, 4}));
}

TEST_F(StoreTest, ClosedStoreKeepsQueuedRowsUntilReopen) {
  auto store = open();
  store->hold_writer_for_test(true);
  // The close writes one batch; three rows stay behind.
  for (int i = 0; i < static_cast<int>(FORECAST_BATCH) + 3; ++i) store->log_forecast_grade(grade(i));
  store->close();
  EXPECT_TRUE(store->is_closed());
  EXPECT_EQ(store->queued_forecast_rows(), 3u);

  EXPECT_EQ(store->flush_forecast(), 0);  // takes nothing
  EXPECT_EQ(store->queued_forecast_rows(), 3u);
  EXPECT_EQ(store->sweep_forecast(now.load()), 0);
  try {
    store->drop_ai_analytics({"qzv.ai"});
    ADD_FAILURE() << "drop_ai_analytics on a closed store answered";
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "the store is closed");
  }
  const std::vector<std::function<void()>> refused = {
      [&] { store->set_kv("k", 1); },
      [&] { store->get_kv("k"); },
      [&] { store->save_template("t", json::object()); },
      [&] { store->list_templates(); },
      [&] { store->add_alert("NQ", 1, "cross"); },
      [&] { store->recent_fills(); },
      [&] { store->log_route({.ts = 1, .action = "order"}); },
      [&] { store->recent_forecast_grades(); },
      [&] { store->log_forecast_grade(grade(9)); },
  };
  for (size_t i = 0; i < refused.size(); ++i) EXPECT_THROW(refused[i](), StoreError) << i;
  EXPECT_EQ(store->queued_forecast_rows(), 3u);

  store->reopen();
  store->reopen();  // open: nothing
  EXPECT_FALSE(store->is_closed());
  EXPECT_EQ(store->flush_forecast(), 3);
  EXPECT_EQ(count("forecast_grades"), static_cast<int64_t>(FORECAST_BATCH) + 3);
  store->set_kv("k", 1);
  EXPECT_EQ(store->get_kv("k"), 1);
  EXPECT_EQ(store->forecast_dropped.load(), 0);
}

TEST_F(StoreTest, WriterThreadWritesQueuedRows) {
  auto store = open();
  for (int i = 0; i < 450; ++i) store->log_forecast_grade(grade(i));

  // Linux keeps the first 15 bytes of the name, Windows all of it.
  bool named = false;
  for (const std::string& name : thread::process_thread_names())
    named = named || name == WRITER_THREAD_NAME || name == WRITER_THREAD_NAME.substr(0, thread::OS_NAME_MAX);
  EXPECT_TRUE(named);

  drain(*store);
  EXPECT_EQ(store->queued_forecast_rows(), 0u);
  store->close();
  EXPECT_EQ(count("forecast_grades"), 450);

  // After a reopen the writer starts again with the next queued row.
  store->reopen();
  store->log_forecast_grade(grade(1000));
  const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (store->queued_forecast_rows() > 0 && std::chrono::steady_clock::now() < again)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(store->queued_forecast_rows(), 0u);
}

TEST_F(StoreTest, QueueingFromSeveralThreadsLosesNothing) {
  auto store = open();
  constexpr int PER_THREAD = 1500;
  std::vector<std::thread> producers;
  for (int t = 0; t < 3; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) store->log_forecast_grade(grade(t * PER_THREAD + i));
    });
  }
  // Flushes from this thread race the writer thread and the producers.
  int flushed = 0;
  for (int i = 0; i < 10; ++i) flushed += store->flush_forecast();
  for (auto& p : producers) p.join();
  store->set_kv("between", true);  // immediate writes share the connection
  drain(*store);
  store->close();
  EXPECT_EQ(count("forecast_grades"), 3 * PER_THREAD);
  EXPECT_EQ(store->forecast_dropped.load(), 0);
  EXPECT_LE(flushed, 3 * PER_THREAD);
}

TEST_F(StoreTest, SweepDeletesOldJournalRowsOnly) {
  auto store = open();
  store->hold_writer_for_test(true);
  const int64_t t = 1'700'000'000'000;
  for (int64_t ts : {t - 401 * 86'400'000LL, t - 399 * 86'400'000LL, t - 10 * 86'400'000LL}) {
    store->log_forecast_grade(grade(ts));
    ForecastEvent e;
    e.ts = ts;
    e.symbol = "NQ 09-26";
    store->log_forecast_event(e);
    ForecastRecord f;
    f.ts = ts;
    f.symbol = "NQ 09-26";
    f.dir = "up";
    store->log_forecast(f);
  }
  EXPECT_EQ(store->flush_forecast(), 6);
  EXPECT_EQ(store->sweep_forecast(t), 2);  // 400 days
  EXPECT_EQ(store->sweep_forecast(t, 30), 2);
  EXPECT_EQ(count("forecast_grades"), 1);
  EXPECT_EQ(count("forecast_events"), 1);
  EXPECT_EQ(count("forecasts"), 3);  // never swept
}

TEST_F(StoreTest, DropAiAnalytics) {
  auto store = open();
  store->set_kv("qzv.ai", 1);
  store->set_kv("qzv.ai.seen", 2);
  store->set_kv("qzv.ai.removed.not", 3);
  const json none = store->drop_ai_analytics({"qzv.ai", "qzv.ai.biasHold"});
  EXPECT_EQ(none, json({{"kv", 1}, {"scalp_grades", 0}}));
  EXPECT_EQ(store->get_kv("qzv.ai.seen"), 2);  // exact keys, no prefix matching
  EXPECT_EQ(store->get_kv("qzv.ai.removed.not"), 3);

  {
    auto db = raw();
    db.exec("CREATE TABLE scalp_grades (id INTEGER PRIMARY KEY, ts INTEGER)");
    db.exec("INSERT INTO scalp_grades (ts) VALUES (1), (2), (3)");
  }
  EXPECT_EQ(store->drop_ai_analytics({"qzv.ai.seen", "qzv.ai.seen"}),
            json({{"kv", 1}, {"scalp_grades", 3}}));
  EXPECT_EQ(count("scalp_grades"), 0);
  EXPECT_EQ(store->drop_ai_analytics({}), json({{"kv", 0}, {"scalp_grades", 0}}));
}

TEST_F(StoreTest, OpenFailureIsAStoreError) {
  EXPECT_THROW(Store(dir / "missing-folder" / "ostrel.sqlite", options()), StoreError);
  testing::write_file(dir / "garbage.sqlite", std::string(4096, 'x'));
  EXPECT_THROW(Store(dir / "garbage.sqlite", options()), StoreError);
}

// The trading day's rows are queued and written by the writer: every reader sees
// them at once, with the ids the calls answered, and the file gets them in the
// order they were made.
TEST_F(StoreTest, AReaderRightAfterAWriteSeesItWithItsId) {
  auto store = open();
  const int64_t before = store->log_fill({.ts = 1, .account = "Sim101", .symbol = "NQ 09-26", .side = "buy", .qty = 1,
                                          .price = 20000.25});
  ASSERT_TRUE(store->settle());
  store->hold_writer_for_test(true);  // nothing reaches the file until settle

  Fill f{.ts = 2, .account = "Sim101", .symbol = "NQ 09-26", .side = "sell", .qty = 2, .price = 20001.5,
         .order_id = "o-1", .commission = 4.5, .realized = 25.0, .position = -1, .avg_price = 20001.5, .pos_known = true};
  const int64_t id = store->log_fill(f);
  EXPECT_EQ(id, before + 1);
  const int64_t route = store->log_route({.ts = 2, .action = "order", .ok = true, .account = "Sim101", .qty = 2,
                                          .limit_price = 20001.5, .ref = "r-1"});
  store->set_kv("dash.account.Sim101", json{{"risk", 2}});
  EXPECT_TRUE(store->log_bridge_exec("Sim101", "e-1", 2, &f));
  const int64_t alert = store->add_alert("NQ 09-26", 20100, "above");

  // Queued, not yet in the file, and seen by every reader.
  EXPECT_EQ(count("sim_fills"), 1);
  EXPECT_EQ(count("route_audit"), 0);
  const auto fills = store->recent_fills(10, "Sim101", "NQ 09-26", 2);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0]["id"], id + 1);  // the execution's row
  EXPECT_EQ(fills[1]["id"], id);
  EXPECT_TRUE(store->recent_fills(10, "nobody").empty());
  EXPECT_EQ(store->recent_routes(10, "Sim101", "order").at(0)["id"], route);
  EXPECT_EQ(store->get_kv("dash.account.Sim101"), json({{"risk", 2}}));
  EXPECT_TRUE(store->bridge_exec_seen("Sim101", "e-1"));
  EXPECT_FALSE(store->bridge_exec_seen("Sim102", "e-1"));  // per account
  EXPECT_FALSE(store->log_bridge_exec("Sim101", "e-1", 3, &f)) << "a replay of a queued execution";
  const json queued_fill = fills[1];
  const json queued_route = store->recent_routes(1).at(0);

  // Written: the same rows, byte for byte, under the same ids, in queue order.
  ASSERT_TRUE(store->settle());
  EXPECT_EQ(store->queued_station_rows(), 0u);
  EXPECT_EQ(count("sim_fills"), 3);
  EXPECT_EQ(store->recent_fills(10).at(1), queued_fill);
  EXPECT_EQ(store->recent_routes(1).at(0), queued_route);
  EXPECT_EQ(store->list_alerts().at(0)["id"], alert);
  EXPECT_TRUE(store->bridge_exec_seen("Sim101", "e-1"));
  EXPECT_FALSE(store->log_bridge_exec("Sim101", "e-1", 3, &f)) << "a replay of a stored execution";
  auto db = raw();
  SQLite::Statement ids(db, "SELECT id FROM sim_fills ORDER BY rowid");
  std::vector<int64_t> order;
  while (ids.executeStep()) order.push_back(ids.getColumn(0).getInt64());
  EXPECT_EQ(order, (std::vector<int64_t>{before, id, id + 1}));
}

TEST_F(StoreTest, IdsCountOnPastEveryIdTheFileHasGiven) {
  {
    auto store = open();
    for (int i = 0; i < 5; ++i) store->log_route({.ts = i, .action = "order"});
    store->add_alert("NQ 09-26", 1, "cross");
  }
  {
    // The newest row deleted: its id is not handed out again (AUTOINCREMENT).
    auto db = raw();
    db.exec("DELETE FROM route_audit WHERE id = 5");
  }
  auto store = open();
  EXPECT_EQ(store->log_route({.ts = 9, .action = "order"}), 6);
  EXPECT_EQ(store->add_alert("ES 09-26", 1, "cross"), 2);
  EXPECT_EQ(store->log_fill({.ts = 9, .account = "a", .symbol = "s", .side = "buy", .qty = 1, .price = 1}), 1);
  // A row queued before a close is written by it; the reopen counts on past it.
  store->hold_writer_for_test(true);
  const int64_t kept = store->log_route({.ts = 10, .action = "order"});
  store->close();
  EXPECT_EQ(count("route_audit"), 6);
  store->reopen();
  EXPECT_EQ(store->log_route({.ts = 11, .action = "order"}), kept + 1);
  ASSERT_TRUE(store->settle());
  EXPECT_EQ(store->recent_routes(2).at(1)["id"], kept);
}

TEST_F(StoreTest, CloseWritesEveryQueuedStationRow) {
  auto store = open();
  store->hold_writer_for_test(true);
  for (int i = 0; i < 2500; ++i)  // more than one group
    store->log_fill({.ts = i, .account = "a", .symbol = "s", .side = "buy", .qty = 1, .price = 1});
  store->set_kv("k", 1);
  store->close();
  EXPECT_EQ(count("sim_fills"), 2500);
  EXPECT_EQ(count("kv"), 1);
  EXPECT_EQ(store->queued_station_rows(), 0u);
}


// The writer's commits leave the checkpoints to a thread of their own: the WAL is
// still copied into the file while the store is open, and it stays bounded under
// groups that follow each other without a pause, instead of growing with every row.
TEST_F(StoreTest, TheCheckpointThreadKeepsTheWalBounded) {
  auto store = open();
  const auto before = fs::file_size(file);
  const std::string detail(ROUTE_DETAIL_MAX, 'd');
  // About 36 MB of audit rows in groups of 2000: far beyond the WAL's bound.
  constexpr int GROUPS = 30, ROWS = 2000;
  for (int group = 0; group < GROUPS; ++group) {
    for (int i = 0; i < ROWS; ++i)
      store->log_route({.ts = group * ROWS + i, .action = "order", .ok = true, .detail = detail});
    ASSERT_TRUE(store->settle());
  }
  constexpr uintmax_t MB = 1'000'000;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs::file_size(file) < before + 30 * MB && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(fs::file_size(file), before + 30 * MB);  // the rows are in the file itself
  // CHECKPOINT_WAL_MAX pages (8 MB) and the groups in flight when it was reached.
  EXPECT_LT(fs::file_size(file.string() + "-wal"), 16 * MB);
  EXPECT_EQ(store->recent_routes(1).at(0)["ts"], GROUPS * ROWS - 1);
}

// Four threads post fills and audit rows at once: every id a call answered is
// the id of that very row in the file, and none is given twice.
TEST(StoreConcurrency, IdsInAnswersAreTheStoredIds) {
  TempDir dir{"qzv-store-threads"};
  Store store(dir / "ostrel.sqlite");
  constexpr int THREADS = 4, PER_THREAD = 400;
  std::vector<std::vector<std::pair<int64_t, std::string>>> answered(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        const int64_t id = i % 2 ? store.log_route({.ts = i, .action = "order", .ref = tag})
                                 : store.log_fill({.ts = i, .account = "a", .symbol = "s", .side = "buy", .qty = 1,
                                                   .price = 1, .order_id = tag});
        answered[t].emplace_back(id, tag);
        if (i % 50 == 0) {
          // A reader in the middle of it sees its own row.
          const auto rows = i % 2 ? store.recent_routes(2000) : store.recent_fills(2000);
          bool seen = false;
          for (const auto& r : rows) seen = seen || r["id"] == id;
          EXPECT_TRUE(seen) << tag;
        }
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(store.settle());
  std::map<int64_t, std::string> fills, routes;
  for (const auto& r : store.recent_fills(2000)) fills[r["id"].get<int64_t>()] = r["order_id"].get<std::string>();
  for (const auto& r : store.recent_routes(2000)) routes[r["id"].get<int64_t>()] = r["ref"].get<std::string>();
  size_t n = 0;
  for (int t = 0; t < THREADS; ++t)
    for (size_t i = 0; i < answered[t].size(); ++i, ++n) {
      const auto& [id, tag] = answered[t][i];
      EXPECT_EQ((i % 2 ? routes : fills)[id], tag);
    }
  EXPECT_EQ(fills.size() + routes.size(), n);
}

}  // namespace
}  // namespace qzv::store
