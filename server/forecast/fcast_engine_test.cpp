/*
 * Drives a range forecaster close by close and checks the forecast block, the learning and the
 * stored state along the way. A Rig supplies an in-memory store and records graded forecasts, and
 * snap builds the close that goes in. A close passes open_close, which counts it, then settle,
 * which grades or drops entries left open by earlier closes, then complete, which opens new
 * entries from the model outputs. Some tests split these steps or write into the learner directly
 * to reach late, stale or damaged state. Many expected numbers rest on the golden artefact and a
 * learner that has graded nothing.
 */
#include "forecast/fcast_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "forecast/fcast_features.hpp"
#include "testing/fcast_artefacts.hpp"
#include "testing/temp_dir.hpp"

namespace fe = qzv::fcast_engine;
namespace fm = qzv::fcast_model;
namespace ff = qzv::fcast_features;
namespace qt = qzv::testing;
using qzv::json;

namespace {

constexpr int64_t SESSION = 1766440800000;  // any session start

// One journal call, flattened. ts comes from the close that settled the entry, while key belongs
// to the close that made the forecast, so at horizon 1 the two are one close apart.
struct Grade {
  int64_t ts, h;
  json key;
  double p, loss;
  int outcome;
  bool hit;
  int late;
  json members;
};

// A forecaster over an in-memory kv table with its journal captured.
struct Rig {
  // kv and grades stand before rf so that they exist when its callbacks are built. Those callbacks
  // capture this, so a Rig has to stay where it was constructed: a copy's forecaster would still
  // write into the first one.
  std::map<std::string, json> kv;
  std::vector<Grade> grades;
  fe::RangeForecaster rf{fe::KvOps{[this](const std::string& k) { return kv.count(k) ? kv[k] : json(nullptr); },
                                   [this](const std::string& k, json v) { kv[k] = std::move(v); }},
                         [this](const fe::Snapshot& s, const fe::OpenEntry& e, int y, double p, double loss, bool hit) {
                           json m = json::object();
                           for (auto& [k, v] : e.members) m[k] = v;
                           grades.push_back({s.raw_ts, e.h, e.key, p, loss, y, hit, e.late, m});
                         }};
  std::shared_ptr<const fm::Bundle> golden;

  explicit Rig(bool with_model = true) {
    if (with_model) {
      // Both statics are made once and shared by every rig with a model, so a test that needs a
      // different bundle has to copy golden first.
      static qt::TempDir dir("fcast-engine");
      static auto b = fm::load(qt::write_golden_artefact(dir.path()));
      golden = b;
      rf.set_bundle("NQ", "R40", golden);
    }
  }

  // One close through the three steps, outputs at once.
  json close(fe::Snapshot s, std::optional<int> outcome) {
    // Entries fall due by the count that open_close advances, so it goes first: the horizon-1
    // entry of close 1 is due at 2 and is graded by the settle of close 2.
    rf.open_close(s);
    rf.settle(s, outcome);
    rf.complete(s, rf.model_outputs(s));
    return rf.payload(s.symbol, "NQ", "R40", json::array());
  }
};

// The n-th close, one second and one point after the one before. The defaults describe an up exit
// preceded by a down exit.
fe::Snapshot snap(int n, std::optional<int> lag1 = 1, std::optional<int> e1 = 1, std::optional<int> e2 = -1) {
  fe::Snapshot s;
  s.symbol = "NQ 12-26";
  s.root = "NQ";
  s.tf = "R40";
  s.raw_ts = SESSION + 1000 * n;
  s.key = json::array({s.symbol, SESSION, s.raw_ts, 21000.0 + n, 3});
  // Features are NaN, meaning no value, except for the lag written next; a test therefore steers
  // the model through exit_lag_1 alone.
  s.x.assign(ff::N_FEATURES, std::nanf(""));
  if (lag1) s.x[ff::FEATURE_INDEX().at("exit_lag_1")] = static_cast<float>(*lag1);
  s.exit_1 = e1;
  s.exit_2 = e2;
  s.rth = true;
  s.score = 0.25;
  s.median_dur_ms = 20000;
  s.session_ts = SESSION;
  s.has_book = true;
  s.side_source = 0.5;
  s.close = 21000.0 + n;
  return s;
}

// Tells a silent member from an absent one: NaN when its p is null, -1 when the block has no such
// key.
double member_p(const json& block, const char* key) {
  for (const auto& m : block["members"])
    if (m["key"] == key) return m["p"].is_null() ? std::nan("") : m["p"].get<double>();
  return -1;
}

}  // namespace

TEST(RangeForecaster, FirstCloseWithTheGoldenArtefact) {
  Rig rig;
  fe::Snapshot s = snap(1);
  // open_close answers the running number of the close, and settle how many entries it graded.
  // That is 0 here, although an outcome is given, because nothing was open yet.
  EXPECT_EQ(rig.rf.open_close(s), 1);
  EXPECT_EQ(rig.rf.settle(s, 1), 0);
  rig.rf.complete(s, rig.rf.model_outputs(s));
  const auto& open = rig.rf.learner("NQ", "R40").open.at("NQ 12-26");
  ASSERT_EQ(open.size(), 3u);
  // An entry is due at its close number plus its horizon: 1 + 1, 1 + 2 and 1 + 3.
  EXPECT_EQ(open[0].due, 2);
  EXPECT_EQ(open[1].due, 3);
  EXPECT_EQ(open[2].due, 4);
  json b = rig.rf.payload("NQ 12-26", "NQ", "R40", json::array());

  // With equal weights of 0.2, horizon 1 is the plain mean: (0.72 + 0.72 + 0.5744 + 0.5 + 0.5) / 5
  // = 0.6029.
  const std::vector<std::pair<std::string, double>> members = {
      {"gbdt_A", 0.72}, {"gbdt_B", 0.72}, {"committee_R", 0.5744}, {"markov2", 0.5}, {"prior", 0.5}};
  ASSERT_EQ(b["members"].size(), 5u);
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(b["members"][i]["key"], members[i].first);
    EXPECT_EQ(b["members"][i]["w"], 0.2);
    EXPECT_EQ(b["members"][i]["n"], 0);
    EXPECT_EQ(b["members"][i]["p"], members[i].second) << members[i].first;
  }
  // Horizons 2 and 3 average four members, as the committee is silent there. Paths with U as
  // second step add up to 0.5596, so horizon 2 is (0.5596 + 0.5596 + 0.5 + 0.5) / 4 = 0.5298.
  EXPECT_EQ(b["horizons"], json::parse(R"([{"h":1,"pUp":0.6029,"pDown":0.3971},{"h":2,"pUp":0.5298,"pDown":0.4702},
                                             {"h":3,"pUp":0.4888,"pDown":0.5112}])"));
  // These follow the model and not the mixture: the paths starting with U add up to 0.72, the gbdt
  // value, rather than to 0.6029.
  EXPECT_EQ(b["paths"], json::parse(R"({"UUU":0.2503,"UUD":0.1889,"UDU":0.1011,"UDD":0.1797,
                                        "DUU":0.0686,"DUD":0.0518,"DDU":0.0575,"DDD":0.1021})"));
  // Ordered by the number of up exits, none to three. Two ups, for example, is UUD + UDU + DUU =
  // 0.1889 + 0.1011 + 0.0686 = 0.3586.
  EXPECT_EQ(b["net3"], json::parse("[0.1021, 0.2889, 0.3586, 0.2503]"));
  // Two equal exits at the start decide it: UUU + UUD = 0.4392 and DDU + DDD = 0.1596. Paths that
  // begin UD or DU count for neither side.
  EXPECT_EQ(b["reach"], json::parse(R"({"upBeforeDown":0.4392,"downBeforeUp":0.1596})"));
  EXPECT_EQ(b["duration"], json::parse(R"({"p25":12.13,"p50":20.0,"p75":29.84})"));
  EXPECT_EQ(b["drivers"], json::parse(R"([{"key":"exit_lag_1","contrib":0.65421}])"));
  // The score is pUp of horizon 1, and conf is its distance from even, 2 * 0.6029 - 1 = 0.2058.
  EXPECT_EQ(b["next"],
            json::parse(R"({"target":null,"dir":"up","conf":0.2058,"score":0.6029,"range":0.0,"stale":false})"));
  EXPECT_EQ(b["quality"]["mode"], "model");
  EXPECT_EQ(b["quality"]["model"], "golden-1");
  EXPECT_EQ(b["quality"]["book"], true);
  EXPECT_EQ(b["quality"]["sideSource"], 0.5);
  // Compared as a list, so the order of the block's keys is pinned along with their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : b.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"members", "horizons", "paths", "net3", "reach", "duration", "drivers",
                                            "quality", "recent", "stats", "tf", "kind", "version", "experts", "next"}));
  EXPECT_EQ(b["kind"], "range");
  EXPECT_EQ(b["version"], 2);
}

TEST(RangeForecaster, SecondCloseGradesTheFirstHorizon) {
  struct Case {
    int outcome;
    std::array<double, 5> weights;
  };
  // The expected weights fit each member's probability of the outcome, normalised and then drawn
  // 1% towards 0.2. For an up exit gbdt_A has 0.72 / 3.0144 = 0.2389, and 0.99 * 0.2389 + 0.002 =
  // 0.2385. For a down exit the likelihood is 1 - p, so the members at 0.5 gain instead.
  for (const Case& c : {Case{1, {0.2385, 0.2385, 0.1907, 0.1662, 0.1662}}, Case{-1, {0.1416, 0.1416, 0.2142, 0.2513, 0.2513}}}) {
    // A fresh rig per outcome keeps the weights learnt in one case out of the other.
    Rig rig;
    rig.close(snap(1), std::nullopt);
    fe::Snapshot s2 = snap(2);
    rig.rf.open_close(s2);
    EXPECT_EQ(rig.rf.settle(s2, c.outcome), 1);
    const fe::RangeLearner& l = rig.rf.learner("NQ", "R40");
    for (size_t i = 0; i < 5; ++i)
      EXPECT_NEAR(l.mixture[0].weight(fe::MEMBERS[i]), c.weights[i], 5e-5) << c.outcome << " " << fe::MEMBERS[i];
    ASSERT_EQ(rig.grades.size(), 1u);
    const Grade& g = rig.grades[0];
    // The numbers below hold for the up exit only.
    if (c.outcome != 1) continue;
    EXPECT_EQ(l.graded, 1);
    ASSERT_EQ(l.recent.size(), 1u);
    EXPECT_EQ(l.recent[0], json::parse(R"({"h":1,"p":0.6029,"outcome":1,"hit":true})"));
    // One up in one observation, with one up and one down added beforehand: (1 + 1) / (1 + 2).
    EXPECT_DOUBLE_EQ(*l.markov[0].probability(1, -1, true), 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(l.prior[0].probability(), 2.0 / 3.0);
    EXPECT_EQ(g.ts, SESSION + 2000);
    EXPECT_EQ(g.h, 1);
    EXPECT_EQ(g.key[2], SESSION + 1000);
    // The journal gets the unrounded probability, unlike the block with its four decimals. The
    // loss is -ln(0.60289) = 0.50602.
    EXPECT_NEAR(g.p, 0.6028885033623318, 1e-15);
    EXPECT_EQ(g.outcome, 1);
    EXPECT_TRUE(g.hit);
    EXPECT_NEAR(g.loss, 0.5060230025650384, 1e-14);
    EXPECT_NEAR((g.p - 1) * (g.p - 1), 0.15769754076180875, 1e-14);
    EXPECT_EQ(g.late, 0);
    EXPECT_EQ(g.members, json::parse(R"({"committee_R":0.574443,"gbdt_A":0.72,"gbdt_B":0.72,"markov2":0.5,"prior":0.5})"));
  }
}

TEST(RangeForecaster, ADownLagTurnsTheForecastDown) {
  Rig rig;
  json b = rig.close(snap(1, -1), std::nullopt);
  EXPECT_EQ(member_p(b, "gbdt_A"), 0.41);
  EXPECT_EQ(member_p(b, "gbdt_B"), 0.41);
  // Only the two gbdt members changed, to 0.41: (0.41 + 0.41 + 0.5744 + 0.5 + 0.5) / 5 = 0.4789.
  // That is below one half, hence the direction down.
  EXPECT_EQ(b["horizons"], json::parse(R"([{"h":1,"pUp":0.4789,"pDown":0.5211},{"h":2,"pUp":0.5019,"pDown":0.4981},
                                             {"h":3,"pUp":0.4829,"pDown":0.5171}])"));
  EXPECT_EQ(b["net3"], json::parse("[0.2152, 0.3325, 0.3097, 0.1426]"));
  EXPECT_EQ(b["next"]["dir"], "down");
  EXPECT_EQ(b["drivers"], json::parse(R"([{"key":"exit_lag_1","contrib":-0.65421}])"));
}

TEST(RangeForecaster, MembersThatSpeak) {
  // Without an artefact, or without a book, or without exits.
  struct Case {
    const char* name;
    bool model, book;
    std::optional<int> e1;
    std::array<bool, 5> speaks;  // MEMBERS order
  };
  // Without a model both gbdt members are silent, without a book only gbdt_B, and without a
  // previous exit only markov2 joins those already silent. The committee and the prior need none
  // of the three.
  for (const Case& c : {Case{"no artefact", false, true, 1, {false, false, true, true, true}},
                        Case{"no book", true, false, 1, {true, false, true, true, true}},
                        Case{"no exits", false, true, std::nullopt, {false, false, true, false, true}}}) {
    Rig rig(c.model);
    fe::Snapshot s = snap(1, 1, c.e1);
    s.has_book = c.book;
    json b = rig.close(s, std::nullopt);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(!std::isnan(member_p(b, std::string(fe::MEMBERS[i]).c_str())), c.speaks[i]) << c.name << " " << fe::MEMBERS[i];
    if (!c.model) {
      for (const char* k : {"paths", "net3", "reach", "duration", "drivers"}) EXPECT_TRUE(b[k].is_null()) << k;
      EXPECT_EQ(b["quality"]["mode"], "committee");
      EXPECT_EQ(b["quality"]["model"], "");
    }
  }
  // Horizons 2 and 3 never hear the committee.
  Rig rig;
  fe::Snapshot s = snap(1);
  EXPECT_FALSE(rig.rf.members_for(s, rig.rf.learner("NQ", "R40"), 2, std::nullopt).count("committee_R"));
}

TEST(RangeForecaster, SessionCutAndStaleEntriesAreDropped) {
  {
    Rig rig;
    rig.close(snap(1), std::nullopt);
    // The session cut at close 2: no exit; the horizon-1 entry goes.
    fe::Snapshot s2 = snap(2);
    // No complete follows for closes 2 and 3, so the list holds just the three entries of close 1
    // and the counts below can be traced to them.
    rig.rf.open_close(s2);
    EXPECT_EQ(rig.rf.settle(s2, std::nullopt), 0);
    EXPECT_EQ(rig.rf.learner("NQ", "R40").dropped, 1);
    // Close 3 in the new session drops the old session's horizon-2 entry.
    fe::Snapshot s3 = snap(3);
    // Any other session start would do. The outcome given at close 3 does not rescue the entry,
    // and horizon 3 stays open because it is due only at close 4.
    s3.session_ts = SESSION + fe::STALE_CLOSES;
    rig.rf.open_close(s3);
    EXPECT_EQ(rig.rf.settle(s3, 1), 0);
    EXPECT_EQ(rig.rf.learner("NQ", "R40").dropped, 2);
    EXPECT_EQ(rig.rf.learner("NQ", "R40").open.at("NQ 12-26").size(), 1u);
    EXPECT_TRUE(rig.grades.empty());
  }
  {
    // An entry not yet due but opened more than 64 closes ago.
    Rig rig(false);
    fe::RangeLearner& l = rig.rf.learner("NQ", "R40");
    fe::OpenEntry e;
    e.h = 3;
    e.seq = 1;
    // Far enough ahead that the entry cannot fall due here, which leaves its age as the one reason
    // to drop it.
    e.due = 1000;
    e.session = SESSION;
    e.members["prior"] = 0.5;
    l.open["NQ 12-26"] = {e};
    l.closes["NQ 12-26"] = 64;
    fe::Snapshot s = snap(65);
    rig.rf.open_close(s);  // 65: 64 closes after the entry, kept
    rig.rf.settle(s, 1);
    EXPECT_EQ(l.dropped, 0);
    fe::Snapshot t = snap(66);
    rig.rf.open_close(t);
    rig.rf.settle(t, 1);
    EXPECT_EQ(l.dropped, 1);
    // Once its last entry is gone, the symbol itself leaves the map.
    EXPECT_FALSE(l.open.count("NQ 12-26"));
  }
}

TEST(RangeForecaster, ALateEntryIsJournaledAndLearnsNothing) {
  Rig rig;
  fe::Snapshot s1 = snap(1);
  rig.rf.open_close(s1);
  rig.rf.settle(s1, std::nullopt);
  // Taken now and handed to complete later, as when the outputs arrive only after the next close.
  const fe::ModelOutputs out = rig.rf.model_outputs(s1);
  // Close 2 is counted before close 1's outputs arrive.
  fe::Snapshot s2 = snap(2);
  rig.rf.open_close(s2);
  rig.rf.settle(s2, 1);
  const fe::CloseRecord& rec = rig.rf.complete(s1, out);
  // Close 1 completes when the counter already stands at 2, so its entries carry a lateness of 1.
  EXPECT_EQ(rec.late, 1);
  rig.rf.complete(s2, rig.rf.model_outputs(s2));
  const fe::RangeLearner& l = rig.rf.learner("NQ", "R40");
  // l refers to the live learner, so the state has to be copied out before close 3 changes it.
  const json before = l.to_json("R40", 40);
  fe::Snapshot s3 = snap(3);
  rig.rf.open_close(s3);
  rig.rf.settle(s3, 1);  // due: s1's horizon 2 (late) and s2's horizon 1
  ASSERT_EQ(rig.grades.size(), 2u);
  EXPECT_EQ(rig.grades[0].late, 1);
  EXPECT_EQ(rig.grades[0].h, 2);
  EXPECT_EQ(l.late, 2);  // the late horizon-1 entry, past due, and the graded horizon 2
  // The late horizon-2 grade moved no horizon-2 state.
  const json after = l.to_json("R40", 40);
  for (const char* k : {"mixture", "temperature", "markov", "prior"}) EXPECT_EQ(after[k]["2"], before[k]["2"]) << k;
  // Both entries reached the journal, but only the one that was on time counts as graded.
  EXPECT_EQ(l.graded, 1);
}

TEST(RangeForecaster, ANewArtefactResetsCalibrationOnly) {
  Rig rig;
  rig.close(snap(1), std::nullopt);
  // This close grades one forecast, which moves the mixture off its starting weights; without it
  // the reset checked below could not be told from no change.
  rig.close(snap(2), 1);
  fe::RangeLearner& l = rig.rf.learner("NQ", "R40");
  const json before = l.to_json("R40", 40);
  rig.rf.set_bundle("NQ", "R40", rig.golden);  // the same artefact: nothing changes
  EXPECT_EQ(l.to_json("R40", 40), before);
  auto other = std::make_shared<fm::Bundle>(*rig.golden);
  other->model_hash = "golden-2";
  rig.rf.set_bundle("NQ", "R40", other);
  const json after = l.to_json("R40", 40);
  EXPECT_EQ(after["mixture"], fe::RangeLearner().to_json("R40", 40)["mixture"]);
  EXPECT_EQ(after["temperature"], fe::RangeLearner().to_json("R40", 40)["temperature"]);
  // Forecasts still open came from the former artefact, so they go with the calibration and are
  // never graded into the new mixture.
  EXPECT_EQ(after["open"], json::object());
  for (const char* k : {"markov", "prior", "closes", "graded", "recent"}) EXPECT_EQ(after[k], before[k]) << k;
  EXPECT_EQ(after["modelHash"], "golden-2");
  // Removing the bundle leaves the learner alone, and its hash still names the last artefact used.
  rig.rf.set_bundle("NQ", "R40", nullptr);
  EXPECT_EQ(rig.rf.bundle("NQ", "R40"), nullptr);
  EXPECT_EQ(l.model_hash, "golden-2");
}

TEST(RangeForecaster, StoredLearnerRoundTripsAndRefusesWhatItCannotTrust) {
  Rig rig;
  rig.close(snap(1), std::nullopt);
  rig.close(snap(2), 1);
  rig.rf.save("NQ", "R40", 40);
  const std::string key = "qzv.fcast2.NQ.R40";
  ASSERT_TRUE(rig.kv.count(key));
  const json stored = rig.kv[key];
  EXPECT_EQ(stored["v"], 2);
  EXPECT_EQ(stored["tf"], "R40");
  EXPECT_EQ(stored["rangeTicks"], 40);
  // The temperature's pending block is not stored, only its length: the rest reads back as written.
  json back = fe::RangeLearner::from_json(stored, "R40").to_json("R40", 40), want = stored;
  // One grade at horizon 1 has been collected so far. The length is erased on both sides because
  // the reloaded learner has no block to match it.
  EXPECT_EQ(want["temperature"]["1"]["pending"], 1);
  back["temperature"]["1"].erase("pending");
  want["temperature"]["1"].erase("pending");
  EXPECT_EQ(back, want);

  // Version 1, another timeframe, not an object: a fresh learner.
  const json fresh = fe::RangeLearner().to_json("R40", 40);
  json v1 = stored;
  v1["v"] = 1;
  json other_tf = stored;
  other_tf["tf"] = "R20";
  for (const json& bad : {v1, other_tf, json("x"), json::array()})
    EXPECT_EQ(fe::RangeLearner::from_json(bad, "R40").to_json("R40", 40), fresh) << bad.dump().substr(0, 40);

  // Open entries with p 1.0 or a boolean due are left out; the rest stay.
  json damaged = stored;
  auto& list = damaged["open"]["NQ 12-26"];
  // Two entries are spoilt below, so at least three are needed for one to survive.
  ASSERT_GE(list.size(), 3u);
  list[0]["p"] = 1.0;
  list[1]["due"] = true;
  auto l = fe::RangeLearner::from_json(damaged, "R40");
  EXPECT_EQ(l.open.at("NQ 12-26").size(), list.size() - 2);
  // Boolean counts are refused one by one.
  damaged["graded"] = true;
  damaged["closes"]["NQ 12-26"] = false;
  // The entries spoilt above are still in this document; a bad field costs that field and does not
  // reject the whole learner.
  auto m = fe::RangeLearner::from_json(damaged, "R40");
  EXPECT_EQ(m.graded, 0);
  EXPECT_FALSE(m.closes.count("NQ 12-26"));
  EXPECT_TRUE(m.markov[0].probability(1, -1, true).has_value());
}

TEST(RangeForecaster, CountingMembers) {
  fe::Markov2 mk;
  EXPECT_EQ(mk.probability(1, 1, false), 0.5);  // unseen
  EXPECT_FALSE(mk.probability(std::nullopt, 1, false));
  // A pair is the ups and the total, so 3 of 2 is impossible and load answers false. Booleans are
  // refused as counts too.
  EXPECT_FALSE(mk.load(json::parse(R"({"101":[3,2]})")));
  EXPECT_FALSE(mk.load(json::parse(R"({"101":[true,2]})")));
  EXPECT_TRUE(mk.load(json::parse(R"({"101":[1,2]})")));
  // (1 + 1) / (2 + 2), by the same smoothing as after a graded close.
  EXPECT_DOUBLE_EQ(*mk.probability(1, -1, true), 0.5);
  fe::PriorRate pr;
  EXPECT_EQ(pr.probability(), 0.5);
  EXPECT_FALSE(pr.load(json::parse(R"({"up":2,"n":1})")));
  EXPECT_FALSE(pr.load(json::parse(R"({"up":false,"n":1})")));
  fe::CommitteeProb cp;
  // The logistic function of 0.3, reached from a score of 0.25. A NaN score gives no probability
  // instead of passing NaN into the mixture.
  EXPECT_NEAR(*cp.probability(0.25), 0.574442516811659, 1e-15);
  EXPECT_FALSE(cp.probability(std::nan("")));
  // net3 sums to one and up-before-down never exceeds the first marginal.
  const fe::Paths paths = {{"UUU", 0.1}, {"UUD", 0.2}, {"UDU", 0.05}, {"UDD", 0.15},
                           {"DUU", 0.1}, {"DUD", 0.1}, {"DDU", 0.2}, {"DDD", 0.1}};
  double sum = 0;
  // The tolerance allows for entries rounded to four decimals; the golden ones above add up to
  // 0.9999.
  for (const auto& v : fe::net3_of(paths)) sum += v.get<double>();
  EXPECT_NEAR(sum, 1.0, 1e-4);
  EXPECT_LE(fe::reach_of(paths)["upBeforeDown"].get<double>(), fe::marginal(paths, 1));
}

TEST(RangeForecaster, BlockBeforeTheFirstCloseAndAtAnEvenForecast) {
  Rig rig(false);
  json b = rig.rf.payload("NQ 12-26", "NQ", "R40", json::array());
  EXPECT_EQ(b["horizons"], json::array());
  EXPECT_TRUE(b["next"].is_null());
  for (const char* k : {"paths", "net3", "reach", "duration", "drivers"}) EXPECT_TRUE(b[k].is_null()) << k;
  EXPECT_TRUE(b["quality"]["sideSource"].is_null());
  EXPECT_EQ(b["quality"]["book"], false);
  for (const auto& m : b["members"]) EXPECT_TRUE(m["p"].is_null());
  // Only the prior speaks (no exits, no score): pUp exactly 0.5.
  fe::Snapshot s = snap(1, 1, std::nullopt);
  s.score.reset();
  b = rig.close(s, std::nullopt);
  EXPECT_EQ(b["next"]["score"], 0.5);
  // Up needs more than one half, so a tie reads as down, with a confidence of 2 * 0.5 - 1 = 0.
  EXPECT_EQ(b["next"]["dir"], "down");
  EXPECT_EQ(b["next"]["conf"], 0.0);
}

TEST(RangeForecaster, HitRateNeedsTenGrades) {
  Rig rig(false);
  fe::RangeLearner& l = rig.rf.learner("NQ", "R40");
  // Five hits and four misses; the miss added afterwards makes it 5 of 10, the 0.5 expected below.
  for (int i = 0; i < 9; ++i) l.hits.push_back(i % 2 == 0);
  l.graded = 9;
  EXPECT_TRUE(rig.rf.payload("NQ 12-26", "NQ", "R40", json::array())["stats"]["hit50"].is_null());
  l.hits.push_back(false);
  l.graded = 10;
  json stats = rig.rf.payload("NQ 12-26", "NQ", "R40", json::array())["stats"];
  EXPECT_EQ(stats, json::parse(R"({"graded":10,"hit50":0.5,"n50":10})"));
}
