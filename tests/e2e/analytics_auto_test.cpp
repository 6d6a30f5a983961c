// The analytics auto mode through the real binary: the account hub seats Trader
// One, who allows TradingView; the station's store holds the account's auto plan
// (NQ and ES at 300 s, the auto consent given for the shipped text); a fake
// NinjaTrader add-on streams NQ 12-26 and both analytics windows beat. The slow
// beat starts one automatic run for NQ (ES has no live feed), counts it and
// records its end in the stored plan: with the NQ-8 candles on the fake charting
// websocket (reached through the host map) the local model is asked once and the
// run ends ok; with TradingView on a closed port the run fails in the data
// loader; stored run parameters the job table refuses count the run and log it.
// The run's AI level marks are stored, ring when the add-on's prints cross them
// and survive a restart.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "harness.hpp"
#include "http_client.hpp"
#include "market/hub_primitives.hpp"
#include "platform/json_out.hpp"
#include "testing/day_candles.hpp"
#include "testing/fake_addons.hpp"
#include "testing/fake_charting.hpp"
#include "testing/fake_hub.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"
#include "ws_client.hpp"

using namespace qzv::e2e;
using qzv::json;
using qzv::testing::FakeAddon;

namespace {

constexpr const char* ACCOUNT = "Trader One";
constexpr const char* PLAN_KEY = "analyticsAuto:Trader One";
// The shipped consent text's checksum (sha256 of version, paragraphs and
// statement, worked out outside the code).
constexpr const char* SHIPPED_SHA = "05bcd7270cba54af";

void put_kv(const std::filesystem::path& db, const std::string& key, const json& value) {
  SQLite::Database d(db.string(), SQLite::OPEN_READWRITE);
  d.setBusyTimeout(5000);
  SQLite::Statement q(d, "INSERT OR REPLACE INTO kv (key, value, updated) VALUES (?, ?, ?)");
  q.bind(1, key);
  q.bind(2, value.dump());
  q.bind(3, static_cast<int64_t>(qzv::hub::now_ms() / 1000));
  q.exec();
}

json get_kv(const std::filesystem::path& db, const std::string& key) {
  try {
    SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
    d.setBusyTimeout(5000);
    SQLite::Statement q(d, "SELECT value FROM kv WHERE key = ?");
    q.bind(1, key);
    if (!q.executeStep()) return nullptr;
    return json::parse(q.getColumn(0).getString(), nullptr, false);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The planner record of the issue's set-up, as the station stores it.
json seeded_plan() {
  const json consent = {{"granted", true}, {"version", "1"}, {"textSha", SHIPPED_SHA},
                        {"ts", qzv::hub::now_ms() - 60000}, {"statement", true}, {"history", json::array()}};
  return {{"consent", consent},
          {"markets",
           {{"NQ", {{"interval", 300}, {"provider", "ollama"}}}, {"ES", {{"interval", 300}, {"provider", "ollama"}}}}}};
}

struct AutoStation {
  qzv::testing::FakeHub hub;
  qzv::testing::FakeOllama ollama;
  qzv::testing::TestCa ca;
  qzv::testing::TempDir ca_dir{"qzv-ca-auto"};
  StationTree tree;
  ServerProcess p;
  FakeAddon nt;
  std::string cookie;
  int port = 0;
  const std::string nq = "NQ 12-26";

  std::filesystem::path db() const { return tree.data_dir() / "ostrel.sqlite"; }

  std::map<std::string, std::string> env;

  // Starts once to create the store, seeds it while stopped, starts again.
  // tv_port: where TradingView's websocket is reached (a closed port unless given);
  // seeds: further key-value entries of the store.
  void start(const json& autorun, int tv_port = 0, const std::map<std::string, json>& seeds = {}) {
    hub.add_account(ACCOUNT, "pw-1", 2000);
    hub.start();
    const auto ca_file = ca_dir / "ca.pem";
    std::ofstream(ca_file) << ca.pem();
    tree.write_config({{"qzv_login_required", true},
                       {"qzv_hub_url", hub.base_url()},
                       {"simulator_enabled", false},
                       {"analytics_auto_enabled", true},
                       {"ollama_url", ollama.url()},
                       {"ai_provider", "ollama"}});
    env = {
        {"QZV_TEST_CA", ca_file.string()},
        {"QZV_TEST_HOSTS", "data.tradingview.com=127.0.0.1:" + std::to_string(tv_port ? tv_port : free_port())}};
    {
      ServerProcess first;
      ASSERT_TRUE(first.serve(tree, env)) << first.err();
      first.signal(SIGTERM);
      ASSERT_EQ(first.wait_exit(30s), 0) << first.err();
    }
    put_kv(db(), PLAN_KEY, seeded_plan());
    if (!autorun.is_null()) put_kv(db(), "qzv.analytics.autorun", autorun);
    for (const auto& [key, value] : seeds) put_kv(db(), key, value);
    ASSERT_NO_FATAL_FAILURE(serve(p));
  }
  // Starts the server on the seeded store, signs in, allows TradingView and lets
  // the add-on stream NQ 12-26.
  void serve(ServerProcess& proc) {
    ASSERT_TRUE(proc.serve(tree, env)) << proc.err();
    port = tree.http_port();

    const SignIn login = sign_in(port, ACCOUNT, "pw-1");
    ASSERT_EQ(login.reply.status, 200) << login.reply.body;
    cookie = login.cookie;

    // TradingView allowed, answering the dialog the station shows.
    const HttpReply grant = grant_tradingview(port, cookie, ACCOUNT);
    ASSERT_EQ(grant.status, 200) << grant.body;

    // The NinjaTrader add-on streams NQ 12-26.
    ASSERT_TRUE(nt.connect(static_cast<uint16_t>(tree.config()["bridge_port"].get<int>())));
    nt.hello("1.7.4", {nq});
    ASSERT_TRUE(nt.wait_cmd("history", 5s).has_value());
    nt.instrument(nq, 0.25, 20.0, true, {}, "12-26");
    nt.histdone(nq, {{"ok", true}});
    prints();
  }
  std::vector<std::pair<std::string, std::string>> headers() const {
    auto h = JSON_TYPE;
    h.push_back({"Cookie", cookie});
    return h;
  }
  void prints() {
    const int64_t now = qzv::hub::now_ms();
    for (int i = 0; i < 5; ++i) nt.trade(nq, now - 500 + i * 100, 21000.0 + (i % 3) * 0.25, 1, i % 2 ? "S" : "B");
  }
  // The analytics windows of both markets beat, the feed stays live.
  void beat() {
    prints();
    for (const char* root : {"NQ", "ES"}) {
      auto r = http_request(port, "POST", "/api/qzv/window-here", headers(),
                            json{{"kind", "analytics"}, {"symbol", root}}.dump());
      ASSERT_EQ(r.status, 200) << r.body << p.err();
    }
  }
  json plan() const { return get_kv(db(), PLAN_KEY); }
  // Beats until the stored plan satisfies pred.
  template <class P>
  bool beat_until(P pred, std::chrono::milliseconds timeout = 30s) {
    return eventually(
        [&] {
          beat();
          const json rec = plan();
          return rec.is_object() && pred(rec);
        },
        timeout);
  }
};

// The stored day's fields; a seeded record has no day yet.
std::string today_of(const json& rec) {
  return rec.contains("day") && rec["day"].is_object() ? rec["day"].value("day", std::string()) : std::string();
}
int64_t count_of(const json& rec) {
  return rec.contains("day") && rec["day"].is_object() ? rec["day"].value("count", int64_t{-1}) : -1;
}

}  // namespace

TEST(AnalyticsAuto, TheBeatStartsOneRunOfNqAndRecordsItsEnd) {
  AutoStation s;
  ASSERT_NO_FATAL_FAILURE(s.start(nullptr));
  json rec;
  ASSERT_TRUE(s.beat_until([&](const json& r) {
    rec = r;
    return r.contains("markets") && r["markets"].contains("NQ") && r["markets"]["NQ"].contains("lastDone") &&
           r["markets"]["NQ"]["lastDone"].is_number();
  })) << s.plan().dump() << s.p.err();
  const json nq = rec["markets"]["NQ"];
  ASSERT_TRUE(nq["lastStart"].is_number()) << rec.dump();
  EXPECT_GE(nq["lastDone"].get<double>(), nq["lastStart"].get<double>());
  // TradingView cannot be reached: the run ended in the data loader, not ok.
  EXPECT_EQ(nq["lastOk"], false) << rec.dump();
  // One run today, and ES (no ES contract streams) was not started.
  EXPECT_EQ(count_of(rec), 1) << rec.dump();
  EXPECT_FALSE(today_of(rec).empty());
  EXPECT_TRUE(rec["markets"]["ES"].value("lastStart", json()).is_null()) << rec.dump();
  // The consent and the plan survived the station's own rewrites.
  EXPECT_EQ(rec["consent"]["textSha"], SHIPPED_SHA);
  EXPECT_EQ(rec["markets"]["NQ"]["interval"], 300);
  // The loader failed before the model was asked.
  EXPECT_TRUE(s.ollama.requests("/api/chat").empty());

  // The next beats wait the interval: no second run.
  EXPECT_FALSE(eventually(
      [&] {
        s.beat();
        return count_of(s.plan()) != 1;
      },
      std::chrono::milliseconds(2500)));
  EXPECT_EQ(count_of(s.plan()), 1) << s.plan().dump();
  EXPECT_EQ(s.plan()["markets"]["NQ"]["lastStart"], nq["lastStart"]);

  s.p.signal(SIGTERM);
  EXPECT_EQ(s.p.wait_exit(30s), 0) << s.p.err();
}

TEST(AnalyticsAuto, ARefusedStartCountsTheRunAndLogsIt) {
  AutoStation s;
  // Stored run parameters the job table refuses: a model with a leading "-".
  json autorun = json::object();
  autorun[ACCOUNT]["NQ"] = {{"provider", "ollama"}, {"model", "-rm"}};
  ASSERT_NO_FATAL_FAILURE(s.start(autorun));
  json rec;
  ASSERT_TRUE(s.beat_until([&](const json& r) {
    rec = r;
    return count_of(r) >= 1 && r["markets"]["NQ"].contains("lastOk") && r["markets"]["NQ"]["lastOk"].is_boolean();
  })) << s.plan().dump() << s.p.err();
  EXPECT_TRUE(s.p.wait_stderr("auto AI analysis NQ not started: ", 10s)) << s.p.err();
  EXPECT_EQ(count_of(rec), 1) << rec.dump();
  EXPECT_EQ(rec["markets"]["NQ"]["lastOk"], false) << rec.dump();
  EXPECT_TRUE(s.ollama.requests("/api/chat").empty());
  s.p.signal(SIGTERM);
  EXPECT_EQ(s.p.wait_exit(30s), 0) << s.p.err();
}

namespace {

std::string series_message(const qzv::tvdata::Candles& c) {
  json rows = json::array();
  for (size_t i = 0; i < c.ts.size(); ++i)
    rows.push_back({{"i", i}, {"v", {c.ts[i], c.open[i], c.high[i], c.low[i], c.close[i], c.volume[i]}}});
  return qzv::json_out::compact(
      {{"m", "timescale_update"}, {"p", json::array({"cs_abcdefghijkl", {{"s1", {{"s", rows}}}}})}});
}

// The fake charting websocket answers the 5-minute, 15-minute and daily series
// with the NQ-8 candles.
void serve_nq8(qzv::testing::FakeCharting& fake) {
  using F = qzv::testing::FakeCharting;
  fake.start();
  const qzv::testing::DayCandles c = qzv::testing::day_candles();
  const std::string done = R"({"m":"series_completed","p":["cs_abcdefghijkl","s1","streaming","s1_1"]})";
  fake.script_when(R"("symbol_1","5",)", {F::send(F::frame(series_message(c.m5))), F::send(F::frame(done))});
  fake.script_when(R"("symbol_1","15",)", {F::send(F::frame(series_message(c.m15))), F::send(F::frame(done))});
  fake.script_when(R"("symbol_1","1D",)", {F::send(F::frame(series_message(c.daily))), F::send(F::frame(done))});
}

}  // namespace

TEST(AnalyticsAuto, WithTheNq8CandlesTheRunEndsOk) {
  using F = qzv::testing::FakeCharting;
  AutoStation s;
  F fake(s.ca.issue({"data.tradingview.com"}));
  serve_nq8(fake);
  s.ollama.on_chat([](const qzv::testing::FakeOllama::Request&) {
    return qzv::testing::FakeOllama::chat_answer(
        R"({"bias":"long","confidence":0.6,"summary":"s","analysis":"a","levels":[],"zones":[],"scenarios":[]})");
  });
  ASSERT_NO_FATAL_FAILURE(s.start(nullptr, fake.port()));
  json rec;
  ASSERT_TRUE(s.beat_until([&](const json& r) {
    rec = r;
    return r.contains("markets") && r["markets"].contains("NQ") && r["markets"]["NQ"].contains("lastDone") &&
           r["markets"]["NQ"]["lastDone"].is_number();
  })) << s.plan().dump() << s.p.err();
  EXPECT_EQ(rec["markets"]["NQ"]["lastOk"], true) << rec.dump() << s.p.err();
  EXPECT_EQ(count_of(rec), 1);
  const auto chats = s.ollama.requests("/api/chat");
  ASSERT_EQ(chats.size(), 1u);
  // The packet the model got carries the NQ-8 days the fake charting served,
  // first and last day, loaded through the host map.
  std::string prompt;
  for (const auto& m : chats[0].body.value("messages", json::array()))
    if (m.value("role", "") == "user") prompt = m.value("content", "");
  EXPECT_NE(prompt.find(R"(["Tue 02-24",21002.75,21008.5,21001.25,21007.25,)"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find(R"(["Wed 03-04",21037.25,21038.5,21031.25,21034.25,)"), std::string::npos) << prompt;
  EXPECT_EQ(fake.connections().size(), 3u);
  s.p.signal(SIGTERM);
  EXPECT_EQ(s.p.wait_exit(30s), 0) << s.p.err();
}

namespace {

constexpr const char* LEVELS_KEY = "aiLevels:Trader One";

std::string price2(double p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", p);
  return buf;
}

// The two numbers after "bounds":[ in a prompt, when there.
std::optional<std::pair<double, double>> prompt_bounds(const std::string& prompt) {
  const size_t at = prompt.find("\"bounds\":[");
  if (at == std::string::npos) return std::nullopt;
  const char* p = prompt.c_str() + at + 10;
  char* end = nullptr;
  const double lo = std::strtod(p, &end);
  if (end == p || *end != ',') return std::nullopt;
  const double hi = std::strtod(end + 1, &end);
  return std::pair{lo, hi};
}

// The aiAlert block of the next status message that carries one and satisfies pred.
// (The add-on's prints stay fresh for minutes, so none are sent meanwhile: the
// beat's span reads the prints in the order of their times.)
template <class P>
std::optional<json> status_until(WsWindow& w, P pred, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto m = w.until("status", 3s);
    if (m && m->contains("aiAlert") && pred((*m)["aiAlert"])) return (*m)["aiAlert"];
  }
  return std::nullopt;
}

}  // namespace

TEST(AnalyticsAuto, TheRunsMarksRingOnCrossingPricesAndSurviveARestart) {
  using F = qzv::testing::FakeCharting;
  AutoStation s;
  F fake(s.ca.issue({"data.tradingview.com"}));
  serve_nq8(fake);
  // A support just below the add-on's prices and a demand zone under it, inside
  // the packet's bounds.
  std::mutex mu;
  double support = 20998.0;
  s.ollama.on_chat([&](const qzv::testing::FakeOllama::Request& r) {
    std::string prompt;
    for (const auto& m : r.body.value("messages", json::array()))
      if (m.value("role", "") == "user") prompt = m.value("content", "");
    double sup = 20998.0;
    if (auto b = prompt_bounds(prompt); b && !(b->first <= sup - 4 && sup <= b->second))
      sup = std::round((b->first + b->second) / 2);
    {
      std::lock_guard lock(mu);
      support = sup;
    }
    const json a = {{"bias", "long"},
                    {"confidence", 0.6},
                    {"summary", "s"},
                    {"analysis", "a"},
                    {"levels", {{{"price", sup}, {"kind", "support"}}}},
                    {"zones", {{{"low", sup - 4}, {"high", sup - 2}, {"kind", "demand"}}}},
                    {"scenarios", json::array()}};
    return qzv::testing::FakeOllama::chat_answer(a.dump());
  });
  const json seeded = {{"settings", {{"NQ", {{"alerts", true}}}}}, {"books", json::object()}};
  ASSERT_NO_FATAL_FAILURE(s.start(nullptr, fake.port(), {{LEVELS_KEY, seeded}}));
  WsWindow w(s.port, s.cookie);
  const auto first = status_until(w, [](const json&) { return true; });
  ASSERT_TRUE(first) << w.last_seen();
  EXPECT_EQ((*first)["seq"], 0);
  const int64_t epoch = (*first)["epoch"];

  // The automatic run ends ok and its two marks are stored with their keys.
  ASSERT_TRUE(s.beat_until([](const json& r) {
    return r["markets"]["NQ"].contains("lastOk") && r["markets"]["NQ"]["lastOk"].is_boolean();
  })) << s.plan().dump() << s.p.err();
  ASSERT_EQ(s.plan()["markets"]["NQ"]["lastOk"], true) << s.p.err();
  double sup = 0;
  {
    std::lock_guard lock(mu);
    sup = support;
  }
  json stored;
  ASSERT_TRUE(eventually([&] {
    stored = get_kv(s.db(), LEVELS_KEY);
    return stored.is_object() && stored["books"].contains("NQ");
  })) << stored.dump();
  const json& marks = stored["books"]["NQ"]["marks"];
  ASSERT_EQ(marks.size(), 2u) << stored.dump();
  const std::string lkey = "ls|" + price2(sup);
  EXPECT_EQ(marks[0]["key"], "za|" + price2(sup - 4) + "|" + price2(sup - 2));
  EXPECT_EQ(marks[1]["key"], lkey);
  EXPECT_EQ(stored["settings"]["NQ"]["alerts"], true);
  const auto risen = status_until(w, [](const json& a) { return a["marksTs"].get<int64_t>() > 0; });
  ASSERT_TRUE(risen) << w.last_seen();

  // A beat seeds the marks at the add-on's price; prints through the support
  // between two beats ring.
  std::this_thread::sleep_for(1500ms);
  s.prints();
  const int64_t now = qzv::hub::now_ms();
  s.nt.trade(s.nq, now, sup + 1.0, 1, "B");
  s.nt.trade(s.nq, now + 1, sup - 1.0, 1, "S");
  s.nt.trade(s.nq, now + 2, 21000.0, 1, "B");
  const auto rang = status_until(w, [](const json& a) { return a["seq"].get<int64_t>() > 0; });
  ASSERT_TRUE(rang) << w.last_seen() << s.p.err();
  EXPECT_EQ((*rang)["epoch"], epoch);

  // After a restart the marks are still stored, the epoch is new and the first
  // beats ring nothing.
  s.nt.close();
  s.p.signal(SIGTERM);
  ASSERT_EQ(s.p.wait_exit(30s), 0) << s.p.err();
  EXPECT_EQ(get_kv(s.db(), LEVELS_KEY)["books"]["NQ"]["marks"].size(), 2u);
  ServerProcess again;
  ASSERT_NO_FATAL_FAILURE(s.serve(again));
  WsWindow w2(s.port, s.cookie);
  const auto fresh = status_until(w2, [&](const json& a) { return a["epoch"] != epoch; });
  ASSERT_TRUE(fresh) << w2.last_seen() << again.err();
  EXPECT_EQ((*fresh)["seq"], 0);
  EXPECT_GT((*fresh)["marksTs"].get<int64_t>(), 0);
  for (int i = 0; i < 3; ++i) {
    const auto later = status_until(w2, [](const json&) { return true; });
    ASSERT_TRUE(later);
    EXPECT_EQ((*later)["seq"], 0);
  }
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(30s), 0) << again.err();
}
