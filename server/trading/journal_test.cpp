// The trading journal: ids, pictures, excursions, figures, and the records in a
// temporary folder (open with its duplicate test, close, notes, list, delete).
#include "trading/journal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "platform/fsutil.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::journal {
namespace {

namespace fs = std::filesystem;

constexpr int64_t T0 = 1768519200000;  // 2026-01-15 23:20:00 UTC

// A PNG of 1x1 pixel.
const std::string PNG_B64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

struct Zone {
  Zone() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST(JournalIds, TheIdForm) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"J20260115-232000-abcdef", true},       {"J20260115-232000-abcd", true},
      {"J20260115-232000-0123456789ab", true}, {"J20260115-232000-0123456789abc", false},
      {"J20260115-232000-abc", false},         {"J20260115-232000-ABCDEF", false},
      {"J2026011-2320000-abcdef", false},      {"X20260115-232000-abcdef", false},
      {"J20260115-232000-abcdef/", false},     {"../J20260115-232000-abcdef", false},
      {"", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(valid_id(id), ok) << id;
}

TEST(JournalImages, OnlyPngBase64UpToTheCap) {
  const auto png = decode_image("data:image/png;base64," + PNG_B64);
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
  // Bare Base64 with characters outside the alphabet (line breaks) reads the same.
  EXPECT_EQ(decode_image("  " + PNG_B64.substr(0, 20) + "\n" + PNG_B64.substr(20) + " "), png);
  EXPECT_FALSE(decode_image("data:image/png," + PNG_B64));        // not Base64
  EXPECT_FALSE(decode_image("data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ=="));  // a JPEG
  EXPECT_FALSE(decode_image(""));
  EXPECT_FALSE(decode_image("data:image/png;base64"));
  // Over 8 MiB: none.
  std::string big = *png + std::string(MAX_IMAGE_BYTES, 'x');
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  for (size_t i = 0; i + 2 < big.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(big[i]) << 16) | (static_cast<unsigned char>(big[i + 1]) << 8) |
                       static_cast<unsigned char>(big[i + 2]);
    enc += A[(v >> 18) & 63];
    enc += A[(v >> 12) & 63];
    enc += A[(v >> 6) & 63];
    enc += A[v & 63];
  }
  EXPECT_FALSE(decode_image(enc));
}

TEST(JournalFigures, ExcursionsOnThePrints) {
  const std::vector<int64_t> ts = {T0 + 10, T0 + 20, T0 + 30};
  const std::vector<double> px = {21850.25, 21850.00, 21851.25};
  const json fills = json::parse(R"([{"ts":1768519200010,"side":"buy","qty":1,"price":21850.25},
                                     {"ts":1768519200030,"side":"sell","qty":1,"price":21851.25}])");
  json e = excursions(ts, px, T0 + 10, T0 + 30, "long", 1, 21850.25, 20.0, 0.25, fills);
  EXPECT_EQ(e["maxProfit"], 20.0);
  EXPECT_EQ(e["maxProfitPts"], 1.0);
  EXPECT_EQ(e["maxProfitTicks"], 4.0);
  EXPECT_EQ(e["maxProfitTs"], T0 + 30);
  EXPECT_EQ(e["maxDrawdown"], -5.0);
  EXPECT_EQ(e["maxDrawdownPts"], -0.25);
  EXPECT_EQ(e["maxDrawdownTicks"], -1.0);
  EXPECT_EQ(e["maxDrawdownTs"], T0 + 20);
  EXPECT_EQ(e["ticks"], 3);
  // Without fills: highest and lowest print; a short mirrors.
  e = excursions(ts, px, T0 + 10, T0 + 30, "short", 2, 21850.25, 20.0, 0.25);
  EXPECT_EQ(e["maxProfit"], 10.0);
  EXPECT_EQ(e["maxProfitTs"], T0 + 20);
  EXPECT_EQ(e["maxDrawdown"], -40.0);
  EXPECT_EQ(e["maxDrawdownTicks"], -4.0);
  // Empty: prints do not reach back, exit before entry, no entry price, none in the window.
  for (const json& empty : {excursions(ts, px, T0 + 5, T0 + 30, "long", 1, 21850.25, 20, 0.25),
                            excursions(ts, px, T0 + 30, T0 + 10, "long", 1, 21850.25, 20, 0.25),
                            excursions(ts, px, T0 + 10, T0 + 30, "long", 1, 0.0, 20, 0.25),
                            excursions(ts, px, T0 + 11, T0 + 19, "long", 1, 21850.25, 20, 0.25)}) {
    EXPECT_TRUE(empty["maxProfit"].is_null()) << empty.dump();
    EXPECT_EQ(empty["ticks"], 0);
  }
}

TEST(JournalFigures, BestWorstAndGiveback) {
  json exc = json{{"maxProfit", 300.0}, {"maxProfitPts", 3.0}, {"maxProfitTicks", 12.0}, {"maxProfitTs", 5},
                  {"maxDrawdown", -50.0}, {"maxDrawdownPts", -0.5}, {"maxDrawdownTicks", -2.0}, {"maxDrawdownTs", 3}};
  json f = figures(json{{"pnl", 105.0}, {"commission", 5.0}, {"pnlNet", 100.0}}, exc, std::nullopt, std::nullopt);
  EXPECT_EQ(f["maxClosePnl"], 295.0);
  EXPECT_EQ(f["giveback"], 195.0);
  EXPECT_EQ(f["efficiency"], 0.35);
  EXPECT_EQ(f["excursionSource"], "ticks");
  EXPECT_EQ(f["maxProfitTicks"], 12.0);
  // A result above the measured best replaces it.
  f = figures(json{{"pnl", 400.0}, {"commission", 5.0}}, exc, std::nullopt, std::nullopt);
  EXPECT_EQ(f["maxProfit"], 400.0);
  EXPECT_EQ(f["excursionSource"], "result");
  EXPECT_TRUE(f["maxProfitTs"].is_null());
  EXPECT_EQ(f["pnlNet"], 395.0);
  // No excursions: the window's peak and trough.
  json none = json{{"maxProfit", nullptr}, {"maxDrawdown", nullptr}};
  f = figures(json{{"pnl", 10.0}, {"pnlNet", 10.0}, {"priced", true}}, none, 35.0, -12.5);
  EXPECT_EQ(f["maxProfit"], 35.0);
  EXPECT_EQ(f["excursionSource"], "seen");
  EXPECT_EQ(f["maxDrawdown"], -12.5);
  EXPECT_TRUE(f["commission"].is_null());
  // Unpriced: no net, no close figures.
  f = figures(json{{"pnl", 10.0}, {"priced", false}}, exc, std::nullopt, std::nullopt);
  EXPECT_TRUE(f["pnlNet"].is_null());
  EXPECT_TRUE(f["maxProfit"].is_null());
  EXPECT_EQ(f["excursionSource"], "");
  EXPECT_TRUE(f["giveback"].is_null());
}

struct Records : ::testing::Test {
  Zone zone;
  testing::TempDir dir{"qzv-journal"};
  store::Store store{dir / "ostrel.sqlite"};
  int64_t wall = T0 + 100000;
  Journal j{dir / "journal", &store, [this] { return wall; }};
  std::optional<std::string> png = decode_image(PNG_B64);

  json open_req(int64_t entry_ts, std::string side = "long") {
    return json{{"account", "SIM 1"}, {"accountKey", "SIM 1"}, {"symbol", "NQ 09-26"}, {"side", side},
                {"qty", 1},           {"entryTs", entry_ts},   {"entryPx", 21850.25},  {"tf", "1m"},
                {"context", {{"view", {{"bars", 120}}}}}};
  }
  ~Records() override { fsutil::set_fault_hook({}); }
};

TEST_F(Records, OpenWritesACompactRecordAndItsPicture) {
  auto [rec, fresh] = j.open_entry(open_req(T0 + 10), png, json::object(), "paper");
  EXPECT_TRUE(fresh);
  const std::string id = rec["id"];
  EXPECT_TRUE(valid_id(id));
  EXPECT_TRUE(id.starts_with("J20260115-232000-")) << id;
  EXPECT_EQ(id.size(), 23u);
  const std::string text = *fsutil::read_file(dir / "journal" / (id + ".json"));
  EXPECT_TRUE(text.starts_with(R"({"id":")" + id + R"(","version":1,"status":"open","account":"SIM 1",)"
                               R"("accountKey":"SIM 1","kind":"paper","symbol":"NQ 09-26","root":"NQ","side":"long",)"
                               R"("qty":1,"entryTs":1768519200010,)"))
      << text;
  EXPECT_NE(text.find(R"("entry":{"ts":1768519200010,"image":")" + id +
                      R"(_entry.png","context":{"view":{"bars":120}},"market":{}})"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "journal" / (id + "_entry.png")));
  for (const auto& e : fs::directory_iterator(dir / "journal"))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  const json s = Journal::summary(rec);
  EXPECT_EQ(s["hasEntryImage"], true);
  EXPECT_EQ(s["hasExitImage"], false);
  EXPECT_EQ(s["status"], "open");
  EXPECT_THROW(j.open_entry(json{{"symbol", "NQ 09-26"}}, std::nullopt, {}, "paper"), JournalError);
}

TEST_F(Records, OpensWithin8SecondsAreOneTrade) {
  auto first = j.open_entry(open_req(T0 + 10), std::nullopt, {}, "paper").first;
  auto [again, fresh] = j.open_entry(open_req(T0 + 5010), png, {}, "paper");
  EXPECT_FALSE(fresh);
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(Journal::summary(again)["hasEntryImage"], true);  // the late picture joins
  auto other_side = j.open_entry(open_req(T0 + 5010, "short"), std::nullopt, {}, "paper");
  EXPECT_TRUE(other_side.second);
  auto later = j.open_entry(open_req(T0 + 9010), std::nullopt, {}, "paper");
  EXPECT_TRUE(later.second);
  EXPECT_NE(later.first["id"], first["id"]);
  // A late open joins the latest open record whose entry is not after it.
  json late = open_req(T0 + 60000);
  late["late"] = true;
  EXPECT_EQ(j.open_entry(late, std::nullopt, {}, "paper").first["id"], later.first["id"]);
  EXPECT_EQ(j.state()["open"], 3);
  EXPECT_EQ(j.state()["today"], 3);
}

TEST_F(Records, CloseNotesAndTheList) {
  const json rec = j.open_entry(open_req(T0 + 10), png, {}, "paper").first;
  const std::string id = rec["id"];
  json round = json{{"entryTs", T0 + 10}, {"exitTs", T0 + 30}, {"entryPx", 21850.25}, {"exitPx", 21851.25},
                    {"side", "long"},     {"qty", 1},           {"pnl", 20.0},        {"commission", 5.0},
                    {"pnlNet", 15.0},     {"priced", true},     {"fills", json::array()}};
  json req = json{{"exitTs", T0 + 30}, {"peakSeenTs", 0}, {"troughSeenTs", T0 + 20}, {"pnl", 99.0}};
  auto [closed, now_closed] = j.close_entry(rec, req, png, round, json::object(), json::object());
  EXPECT_TRUE(now_closed);
  EXPECT_EQ(closed["status"], "closed");
  EXPECT_EQ(closed["durationMs"], 20);
  EXPECT_EQ(closed["pnlNet"], 15.0);
  EXPECT_TRUE(closed["peakSeenTs"].is_null());
  EXPECT_EQ(closed["troughSeenTs"], T0 + 20);
  EXPECT_EQ(closed["exit"]["image"], id + "_exit.png");
  EXPECT_FALSE(j.close_entry(rec, req, std::nullopt, std::nullopt, {}, {}).second);  // closed already
  // Without a round trip: the window's own numbers.
  const json other = j.open_entry(open_req(T0 + 50000), std::nullopt, {}, "paper").first;
  const json mine = j.close_entry(other, json{{"exitTs", T0 + 70000}, {"exitPx", 21851.0}, {"pnl", 15.0}},
                                  std::nullopt, std::nullopt, json::object(), {})
                        .first;
  EXPECT_EQ(mine["roundFound"], false);
  EXPECT_EQ(mine["pnl"], 15.0);
  EXPECT_TRUE(mine["commission"].is_null());

  json noted = *j.note(id, json{{"grade", "b"}, {"tags", "x, y x"}, {"setup", std::string(100, 's')}});
  EXPECT_EQ(noted["notes"]["grade"], "B");
  EXPECT_EQ(noted["notes"]["tags"], json::parse(R"(["x","y"])"));
  EXPECT_EQ(noted["notes"]["setup"].get<std::string>().size(), 80u);
  EXPECT_THROW(j.note(id, json{{"grade", "E"}}), JournalError);
  EXPECT_FALSE(j.note("J20260115-232000-ffffff", json::object()));

  auto rows = j.list(200, 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], other["id"]);  // newest entry first
  const json st = Journal::stats(rows);
  EXPECT_EQ(st["trades"], 2);
  EXPECT_EQ(st["net"], 30.0);
  EXPECT_EQ(j.list(200, 1, "", "nq").size(), 2u);
  EXPECT_EQ(j.list(200, 1, "Other").size(), 0u);
  wall = T0 + 2 * 86400000LL;
  EXPECT_EQ(j.list(200, 1).size(), 0u);
  EXPECT_EQ(j.list(200, 0).size(), 2u);
}

TEST_F(Records, TheIndexFollowsTheFolder) {
  const std::string id = j.open_entry(open_req(T0 + 10), std::nullopt, {}, "paper").first["id"];
  const fs::path folder = dir / "journal";
  // A record file dropped in by hand (another version field included) joins the list.
  std::string text = *fsutil::read_file(folder / (id + ".json"));
  const std::string other = "J20260115-232100-0a0b0c0d";
  size_t at;
  while ((at = text.find(id)) != std::string::npos) text.replace(at, id.size(), other);
  text.replace(text.find(R"("version":1)"), 11, R"("version":7)");
  testing::write_file(folder / (other + ".json"), text);
  // A damaged record file is a row of its own at the end; a record under
  // another record's name is foreign and not listed.
  testing::write_file(folder / "J20260115-232200-abcdef.json", "not json");
  testing::write_file(folder / "J20260115-232300-abcdef.json", R"({"id":"J20260115-232300-000000"})");
  auto rows = j.list(200, 0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2], json({{"id", "J20260115-232200-abcdef"}, {"damaged", true}}));
  fs::remove(folder / (id + ".json"));
  rows = j.list(200, 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], other);
  EXPECT_FALSE(j.get(id));
  EXPECT_FALSE(j.get("J20260115-232300-abcdef"));
}

TEST(JournalStamps, EveryIdOfTheStampRangeIsValid) {
  // The bound is the local year 9999: the same instant is still 9999 in UTC
  // and already 10000 in Tokyo.
#ifdef _WIN32
  // Windows' C runtime places no time after the year 3000 (and reads no zone
  // names from TZ): there its last second is the bound.
  const std::vector<std::pair<const char*, int64_t>> zones = {{"UTC", 32535244799999}};
#else
  const std::vector<std::pair<const char*, int64_t>> zones = {{"UTC", 253402300799999},
                                                              {"Asia/Tokyo", 253402268399999}};
#endif
  testing::TempDir dir{"qzv-journal-stamps"};
  Journal j{dir / "journal", nullptr, [] { return T0; }};
  for (const auto& [tz, last] : zones) {
    setenv("TZ", tz, 1);
    tzset();
    EXPECT_EQ(last_stamp(), last) << tz;
    int n = 0;
    for (const int64_t t : {int64_t{0}, int64_t{999}, T0, last - 1000, last}) {
      json req = {{"account", std::string(tz) + std::to_string(n++)}, {"symbol", "NQ 09-26"}, {"entryTs", t}};
      const std::string id = j.open_entry(req, std::nullopt, {}, "paper").first["id"];
      EXPECT_TRUE(valid_id(id)) << tz << " " << t << " " << id;
    }
    for (const json& t : {json(last + 1), json(-1), json(9223372036854775808ULL), json(1e300), json("5")}) {
      json req = {{"account", "B"}, {"symbol", "NQ 09-26"}, {"entryTs", t}};
      try {
        j.open_entry(req, std::nullopt, {}, "paper");
        ADD_FAILURE() << tz << " took " << t.dump();
      } catch (const JournalError& e) {
        EXPECT_STREQ(e.what(), "entryTs has to be a whole number");
      }
    }
  }
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(j.list(200, 0).size(), 5 * zones.size());
}

TEST_F(Records, ADamagedRecordIsKeptAndDeletable) {
  const std::string id = j.open_entry(open_req(T0 + 10), png, {}, "paper").first["id"];
  const fs::path file = dir / "journal" / (id + ".json");
  const std::string whole = *fsutil::read_file(file);
  const std::string cut = whole.substr(0, whole.size() / 2);
  testing::write_file(file, cut);
  testing::LogCapture log("qzv.trade");
  // Indexed before it was cut: the next read notices.
  EXPECT_THROW(j.get(id), DamagedError);
  EXPECT_THROW(j.note(id, json{{"text", "x"}}), DamagedError);
  EXPECT_THROW(j.close_entry(json{{"id", id}}, json::object(), std::nullopt, std::nullopt, json::object(), {}),
               DamagedError);
  EXPECT_EQ(j.list(200, 0), std::vector<json>{json({{"id", id}, {"damaged", true}})});
  ASSERT_EQ(j.damaged().count(id), 1u);
  EXPECT_EQ(j.damaged()[id].size, cut.size());
  EXPECT_FALSE(j.damaged()[id].error.empty());
  // A new open of the same trade does not take it up, nor rewrite it.
  const std::string other = j.open_entry(open_req(T0 + 20), std::nullopt, {}, "paper").first["id"];
  EXPECT_NE(other, id);
  EXPECT_EQ(*fsutil::read_file(file), cut);
  const std::string text = log.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("warning journal record " + id + ".json is damaged"), std::string::npos) << text;
  EXPECT_EQ(j.remove(id), Deleted::done);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(dir / "journal" / (id + "_entry.png")));
  EXPECT_TRUE(j.damaged().empty());
}

TEST_F(Records, AFailedWriteLeavesNothingOfTheNewRecord) {
  // The picture is written, the record is not: the picture goes again.
  fsutil::set_fault_hook([](std::string_view step, const fs::path& p) {
    return !(step == "rename" && p.extension() == ".json");
  });
  try {
    j.open_entry(open_req(T0 + 10), png, {}, "paper");
    ADD_FAILURE() << "written";
  } catch (const WriteError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("the journal record could not be written: cannot replace "))
        << e.what();
  }
  EXPECT_TRUE(fs::is_empty(dir / "journal"));
  EXPECT_TRUE(j.list(200, 0).empty());
}

TEST_F(Records, ADeleteNeverLeavesARecordWithoutItsPictures) {
  const json rec = j.open_entry(open_req(T0 + 10), png, {}, "paper").first;
  const std::string id = rec["id"];
  const fs::path folder = dir / "journal";
  fsutil::set_fault_hook([&](std::string_view step, const fs::path& p) {
    return !(step == "remove" && p.filename() == id + ".json");
  });
  EXPECT_EQ(j.remove(id), Deleted::in_use);
  EXPECT_TRUE(fs::exists(folder / (id + "_entry.png")));
  EXPECT_EQ(j.list(200, 0).size(), 1u);
  EXPECT_TRUE(j.image_path(id, "entry"));
  fsutil::set_fault_hook({});
  EXPECT_EQ(j.remove(id), Deleted::done);
  EXPECT_FALSE(fs::exists(folder / (id + ".json")));
  EXPECT_FALSE(fs::exists(folder / (id + "_entry.png")));
  EXPECT_EQ(j.remove(id), Deleted::missing);
  EXPECT_EQ(j.remove("../x"), Deleted::bad_id);
}

TEST_F(Records, OneLockOrdersWorkersAndTheLoop) {
  // Opens, notes, lists and closes from several threads at once: every record
  // is written whole and the index knows each once.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i) {
        json req = open_req(T0 + 10 + i * 20000);
        req["symbol"] = "ES " + std::to_string(t);
        auto [rec, fresh] = j.open_entry(req, png, json::object(), "paper");
        EXPECT_TRUE(fresh);
        j.note(rec["id"], json{{"grade", "A"}});
        j.list(200, 0);
        j.close_entry(rec, json{{"exitTs", T0 + 15000 + i * 20000}, {"pnl", 1.0}}, std::nullopt, std::nullopt,
                      json::object(), json::object());
      }
    });
  for (auto& th : threads) th.join();
  const auto rows = j.list(200, 0);
  EXPECT_EQ(rows.size(), 20u);
  for (const json& r : rows) {
    EXPECT_EQ(r["status"], "closed");
    EXPECT_EQ(r["notes"]["grade"], "A");
  }
}

TEST_F(Records, TheMode) {
  EXPECT_EQ(j.mode(), json::parse(R"({"on":false,"notes":"silent"})"));
  EXPECT_THROW(j.set_mode(std::nullopt, "loud"), JournalError);
  j.set_mode(true, std::nullopt);
  EXPECT_EQ(store.get_kv("journal.mode")["on"], true);
  EXPECT_EQ(j.set_mode(std::nullopt, " Popup ")["notes"], "popup");
  EXPECT_EQ(j.mode(), json::parse(R"({"on":true,"notes":"popup"})"));
  store.set_kv("journal.mode", "damaged");
  EXPECT_EQ(j.mode(), json::parse(R"({"on":false,"notes":"silent"})"));
}

}  // namespace
}  // namespace qzv::journal
