// The forecaster in the real binary with the simulator (NQ on two-tick range bars,
// so that the simulator's slow prices close bars within seconds): the range form of the
// block on NQ, the next-candle form on ES, an artefact dropped in and taken out,
// forecasting switched off, and learning kept over a shutdown.
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "core/store.hpp"
#include "harness.hpp"
#include "http_client.hpp"
#include "testing/fcast_artefacts.hpp"
#include "ws_client.hpp"

using namespace qzv::e2e;
using qzv::json;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> k;
  for (auto& [key, v] : j.items()) k.push_back(key);
  return k;
}

// The next frame of the window that carries a forecast block matching `ok`.
std::optional<json> fcast_frame(WsWindow& w, const std::function<bool(const json&)>& ok,
                                std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto m = w.read(std::chrono::seconds(2));
    if (!m) continue;
    if ((*m)["type"] == "frame" && m->contains("fcast") && ok((*m)["fcast"])) return (*m)["fcast"];
  }
  return std::nullopt;
}

}  // namespace

TEST(Forecast, RangeAndNextCandleBlocksInTheFrames) {
  StationTree tree;
  tree.write_config({{"simulator_autostart_delay_s", 0.3}, {"forecast_tf_by_root", {{"NQ", "R2"}}}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  const int port = tree.http_port();

  WsWindow nq(port);
  ASSERT_TRUE(nq.until("hello"));
  nq.send(R"({"op":"sub","symbol":"NQ","tf":"1m"})");
  ASSERT_TRUE(nq.until("series", FIRST_DATA_WAIT));
  auto block = fcast_frame(nq, [](const json& f) { return f.is_object() && f.contains("kind"); });
  ASSERT_TRUE(block) << nq.last_seen().substr(0, 400);
  EXPECT_EQ(keys_of(*block), (std::vector<std::string>{"members", "horizons", "paths", "net3", "reach", "duration",
                                                       "drivers", "quality", "recent", "stats", "tf", "kind",
                                                       "version", "experts", "next"}));
  EXPECT_EQ(keys_of((*block)["quality"]),
            (std::vector<std::string>{"mode", "model", "n", "late", "dropped", "modelErrors", "shrink", "degraded",
                                      "sideSource", "book", "shown"}));
  EXPECT_EQ((*block)["quality"]["mode"], "committee");
  EXPECT_EQ((*block)["quality"]["model"], "");
  EXPECT_EQ((*block)["tf"], "R2");
  EXPECT_EQ((*block)["version"], 2);
  EXPECT_EQ((*block)["experts"].size(), 9u);
  ASSERT_EQ((*block)["members"].size(), 5u);
  EXPECT_EQ((*block)["members"][0]["key"], "gbdt_A");
  EXPECT_TRUE((*block)["members"][0]["p"].is_null());

  // The golden artefact turns the mode into "model" once the models route reloads.
  // The golden heads under the simulator's small range, so that closes come quickly.
  qzv::testing::ArtefactMeta meta;
  meta.tf = "R2";
  meta.range_ticks = 2;
  std::filesystem::create_directories(tree.data_dir() / "models");
  qzv::testing::write_artefact(tree.data_dir() / "models", "fcast_NQ_R2_golden", qzv::testing::golden_heads(),
                               qzv::testing::artefact_meta(meta));
  auto models = http_get(port, "/api/forecast/models");
  ASSERT_EQ(models.status, 200) << models.body;
  EXPECT_EQ(json::parse(models.body)["rows"][0]["loaded"], true) << models.body;
  auto with_model = fcast_frame(nq, [](const json& f) {
    return f.is_object() && f["quality"]["mode"] == "model" && f["paths"].is_object();
  }, std::chrono::seconds(90));
  ASSERT_TRUE(with_model) << "no model forecast: " << nq.last_seen().substr(0, 400);
  EXPECT_EQ((*with_model)["paths"].size(), 8u);
  EXPECT_EQ((*with_model)["drivers"][0]["key"], "exit_lag_1");
  EXPECT_EQ((*with_model)["next"]["target"], nullptr);
  EXPECT_EQ((*with_model)["next"]["stale"], false);
  // Deleted and reloaded: back to the committee.
  for (const auto& e : std::filesystem::directory_iterator(tree.data_dir() / "models"))
    std::filesystem::remove(e.path());
  ASSERT_EQ(http_get(port, "/api/forecast/models").status, 200);
  EXPECT_TRUE(fcast_frame(nq, [](const json& f) { return f.is_object() && f["quality"]["mode"] == "committee"; }));

  WsWindow es(port);
  ASSERT_TRUE(es.until("hello"));
  es.send(R"({"op":"sub","symbol":"ES","tf":"1m"})");
  ASSERT_TRUE(es.until("series", FIRST_DATA_WAIT));
  auto candle = fcast_frame(es, [](const json& f) { return f.is_object(); });
  ASSERT_TRUE(candle);
  EXPECT_EQ(keys_of(*candle), (std::vector<std::string>{"tf", "next", "experts", "recent", "stats"}));
  EXPECT_EQ((*candle)["tf"], "1m");
}

TEST(Forecast, SwitchedOffFramesCarryNoBlock) {
  StationTree tree;
  tree.write_config({{"simulator_autostart_delay_s", 0.3}, {"forecast_enabled", false}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  WsWindow w(tree.http_port());
  ASSERT_TRUE(w.until("hello"));
  w.send(R"({"op":"sub","symbol":"NQ","tf":"1m"})");
  auto series = w.until("series", FIRST_DATA_WAIT);
  ASSERT_TRUE(series);
  EXPECT_EQ((*series)["fcast"], json::parse(R"({"off":true})")) << (*series).dump().substr(0, 300);
  int frames = 0;
  const auto end = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < end) {
    auto m = w.read(std::chrono::seconds(2));
    if (m && (*m)["type"] == "frame") {
      ++frames;
      EXPECT_FALSE(m->contains("fcast"));
    }
  }
  EXPECT_GT(frames, 0);
}

TEST(Forecast, LearningSurvivesTheShutdown) {
  StationTree tree;
  tree.write_config({{"simulator_autostart_delay_s", 0.3}, {"forecast_tf_by_root", {{"NQ", "R2"}}}});
  auto settled = [](const json& q) {
    return q["n"].get<int64_t>() + q["dropped"].get<int64_t>() + q["late"].get<int64_t>();
  };
  int64_t at_exit = 0;
  {
    ServerProcess p;
    ASSERT_TRUE(p.serve(tree)) << p.err();
    const int port = tree.http_port();
    int64_t watched = 0;
    {
      WsWindow w(port);
      ASSERT_TRUE(w.until("hello"));
      w.send(R"({"op":"sub","symbol":"NQ","tf":"1m"})");
      ASSERT_TRUE(w.until("series", FIRST_DATA_WAIT));
      auto f = fcast_frame(w, [](const json& f) { return f.is_object() && !f["horizons"].empty(); },
                           std::chrono::seconds(90));
      ASSERT_TRUE(f);
      watched = settled((*f)["quality"]);
    }
    // Nobody watches now, so the beat saves nothing; the close hook stays and
    // closes go on grading. The route reads the block without saving it.
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end && at_exit < watched + 3) {
      auto r = http_get(port, "/api/forecast?symbol=NQ");
      if (r.status == 200) at_exit = settled(json::parse(r.body)["state"]["quality"]);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_GE(at_exit, watched + 3) << "no closes while unwatched";
    p.signal(SIGTERM);
    ASSERT_TRUE(p.wait_exit(std::chrono::seconds(60)).has_value());
  }
  {
    qzv::store::Store store(tree.data_dir() / "ostrel.sqlite");
    const json learner = store.get_kv("qzv.fcast2.NQ.R2");
    ASSERT_TRUE(learner.is_object());
    ASSERT_TRUE(learner["closes"].contains("NQ SIM")) << learner.dump().substr(0, 300);
    EXPECT_GT(learner["closes"]["NQ SIM"].get<int64_t>(), 0);
    EXPECT_FALSE(learner["open"]["NQ SIM"].empty());
    // Everything graded while nobody watched was saved at the shutdown.
    EXPECT_GE(learner["graded"].get<int64_t>() + learner["dropped"].get<int64_t>() + learner["late"].get<int64_t>(),
              at_exit);
  }
  // A restart goes on counting from the stored closes.
  ServerProcess again;
  ASSERT_TRUE(again.serve(tree)) << again.err();
  WsWindow w(tree.http_port());
  ASSERT_TRUE(w.until("hello"));
  w.send(R"({"op":"sub","symbol":"NQ","tf":"1m"})");
  ASSERT_TRUE(w.until("series", FIRST_DATA_WAIT));
  // The restarted learner goes on from the stored counts and grades the stored entries.
  auto later = fcast_frame(w, [&](const json& f) { return f.is_object() && settled(f["quality"]) > at_exit; },
                           std::chrono::seconds(90));
  ASSERT_TRUE(later);
}
