// Shared signals and chart levels over a real builder.sqlite with an injected clock:
// the first read of a market merging the stored signals under the delivered ones,
// the 48-hour window and the 500 cap, the order of equal times, the chart-level
// memory of the live tick (unknown, hidden, moved) and the levels answer with its
// paper rows, their freshness rule and the cap of 60.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "builder/engine/builder.hpp"
#include "builder/families/builder_flow.hpp"
#include "builder/service/builder_service.hpp"
#include "core/user_key.hpp"
#include "testing/builder_ctx.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::builder_service {
namespace {

namespace asio = boost::asio;
using builder_store::BuilderStore;
using testing::CtxBuilder;
using testing::TempDir;

constexpr int64_t T0 = 1772634600000;
constexpr int64_t H = 3600000;
const char* SALT = "00112233445566778899aabbccddeeff";
const char* USER = "trader1";

void run(asio::io_context& io, tasks::Task<void> t) {
  std::exception_ptr failed;
  asio::co_spawn(io, std::move(t), [&](std::exception_ptr e) { failed = e; });
  io.restart();
  io.run();
  if (failed) std::rethrow_exception(failed);
}

json signal_event(int64_t epoch, int64_t seq, int64_t ts, const std::string& root = "NQ") {
  return json{{"seq", seq},         {"epoch", epoch},     {"ts", ts},          {"strategyId", "s_0123456789"},
              {"strategyName", "S"}, {"root", root},       {"title", "Builder: x"}, {"message", "m"},
              {"price", 100.25},    {"share", true},      {"side", "long"},    {"barTs", ts - ts % 300000},
              {"tf", "5m"}};
}

json node(const std::string& id, const std::string& type, json params = json::object()) {
  return json{{"id", id}, {"type", type}, {"x", 0}, {"y", 0}, {"params", std::move(params)}};
}
json link(const std::string& id, const std::string& from, const std::string& fport, const std::string& to,
          const std::string& tport) {
  return json{{"id", id}, {"from", {{"node", from}, {"port", fport}}}, {"to", {{"node", to}, {"port", tport}}}};
}

struct Rig {
  TempDir dir{"qzv-builder-signals"};
  int64_t now = T0;
  bool fire = false;
  std::shared_ptr<BuilderStore> store =
      std::make_shared<BuilderStore>(dir / "builder.sqlite", builder_store::Options{[this] { return now; }, ""});
  config::Settings settings;
  asio::io_context io;
  std::unique_ptr<BuilderService> svc = make();

  std::unique_ptr<BuilderService> make(bool fake_eval = true) {
    ServiceOptions o;
    o.clock_ms = [this] { return now; };
    o.salt = SALT;
    o.ports = builder::Ports{};
    if (fake_eval)
      o.evaluate = [this](const json&, const builder::CtxView&, builder::Runtime&, int64_t,
                          const builder::Ports*) -> builder::ResultPtr {
        auto r = std::make_shared<builder::EvalResult>();
        if (fire) {
          builder::FiredAlert f;
          f.nodeId = "al1";
          f.title = "NQ crossed VWAP";
          f.message = "m";
          f.level = "warn";
          f.voice = "builder";
          f.price = 100.5;
          f.side = "none";
          r->fired.push_back(f);
        }
        return r;
      };
    return std::make_unique<BuilderService>(store, settings, o);
  }
  std::string save(json s, bool armed = true) {
    s.erase("id");
    auto r = svc->save(USER, s);
    EXPECT_TRUE(r.strategy) << r.problems.dump();
    const std::string sid = (*r.strategy)["id"];
    if (armed) EXPECT_TRUE(svc->arm(USER, sid, true).ok);
    return sid;
  }
  std::string arm_simple(const std::string& name = "Price crosses VWAP") {
    json s = builder::example_strategy("simple");
    s["name"] = name;
    s["root"] = "NQ";
    return save(s);
  }
  void tick(int64_t at) {
    now = at;
    auto factory = [](const std::string&, const builder::Needs& n) -> tasks::Task<builder::ContextPtr> {
      co_return CtxBuilder(n.root).symbol(n.root + " 03-26").data_now(T0 + 1000).live(100.0).build();
    };
    run(io, svc->tick(at, USER, json::object(), factory));
  }
};

class SignalsTest : public ::testing::Test, public Rig {};

// ---- the signal record

TEST(SignalOf, FieldsAndWhatAnUnreadableEventGives) {
  json ev = signal_event(T0, 7, T0 + 5);
  ev["side"] = "sideways";
  ev["title"] = 5;
  const json s = _signal_of(ev);
  EXPECT_EQ(json_out::compact(s),
            "{\"id\":\"" + std::to_string(T0) + "-7\",\"ts\":" + std::to_string(T0 + 5) + ",\"barTs\":" +
                std::to_string(T0 + 5 - (T0 + 5) % 300000) +
                ",\"price\":100.25,\"side\":\"none\",\"title\":\"5\",\"message\":\"m\",\"strategyId\":\"s_0123456789\","
                "\"strategyName\":\"S\",\"tf\":\"5m\"}");
  // A price that is no finite number (or a boolean) is left out, so one bad stored
  // row cannot fail the answer; an unreadable epoch or seq reads 0, a barTs of 0 none.
  for (const json& price : {json(std::numeric_limits<double>::quiet_NaN()), json(INFINITY), json(true),
                            json("100"), json(nullptr)}) {
    json bad = ev;
    bad["price"] = price;
    EXPECT_TRUE(_signal_of(bad)["price"].is_null()) << price.dump();
    EXPECT_NO_THROW(json_out::dump(_signal_of(bad), json_out::Style{.allow_nan = false}));
  }
  json odd = {{"epoch", "x"}, {"seq", 3.9}, {"barTs", 0}};
  EXPECT_EQ(_signal_of(odd)["id"], "0-3");
  EXPECT_EQ(_signal_of(odd)["ts"], 0);
  EXPECT_TRUE(_signal_of(odd)["barTs"].is_null());
  EXPECT_EQ(_signal_of(odd)["title"], "");

  EXPECT_TRUE(_is_signal(ev));
  json sys = ev;
  sys["system"] = true;
  EXPECT_FALSE(_is_signal(sys));
  json unshared = ev;
  unshared["share"] = 1;
  EXPECT_FALSE(_is_signal(unshared));
}

// ---- the index and its first read

TEST_F(SignalsTest, ADeliveredSignalIsInTheFirstReadOnceAndSurvivesARestart) {
  arm_simple();
  fire = true;
  tick(T0 + 1000);  // delivered, indexed, and written to the log by the same tick
  ASSERT_EQ(store->signal_events(USER, "NQ", 0).size(), 1u);
  auto first = svc->signals(USER, "NQ");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["id"], std::to_string(svc->epoch()) + "-1");
  EXPECT_EQ(first[0]["title"], "Builder: NQ crossed VWAP");
  EXPECT_EQ(first[0]["price"], 100.5);
  EXPECT_EQ(first[0]["strategyName"], "Price crosses VWAP");
  EXPECT_EQ(svc->signals(USER, " nq "), first);  // the market trimmed and upper-cased

  // A fresh service reads the same signal from the file, under the same id.
  auto epoch = svc->epoch();
  now += 1000;
  svc = make();
  auto again = svc->signals(USER, "NQ");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["id"], std::to_string(epoch) + "-1");
  EXPECT_EQ(again[0], first[0]);
  // Another account, a market outside the table and an empty one answer nothing.
  EXPECT_TRUE(svc->signals("trader2", "NQ").empty());
  EXPECT_TRUE(svc->signals(USER, "ZZZ").empty());
  EXPECT_TRUE(svc->signals(USER, "").empty());
}

TEST_F(SignalsTest, TheEntryFromMemoryWinsOverTheStoredCopy) {
  json stored = signal_event(5, 1, T0 - H);
  stored["title"] = "from the file";
  store->add_events(USER, json::array({stored}), 1000, T0);
  json delivered = signal_event(5, 1, T0 - H);
  delivered["title"] = "from memory";
  svc->_index_signal(USER, delivered);
  auto got = svc->signals(USER, "NQ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["title"], "from memory");
}

TEST_F(SignalsTest, TheWindowOf48HoursTheCapOf500AndTheOrderOfEqualTimes) {
  for (int i = 0; i < 600; ++i) svc->_index_signal(USER, signal_event(9, i + 1, T0 - 10 * H + i * 1000));
  svc->_index_signal(USER, signal_event(9, 9000, T0 - 49 * H));  // outside the window
  auto all = svc->signals(USER, "NQ");
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front()["id"], "9-101");  // the newest 500, oldest first
  EXPECT_EQ(all.back()["id"], "9-600");
  // A since older than 48 h is raised to 48 h; a later one cuts.
  EXPECT_EQ(svc->signals(USER, "NQ", T0 - 100 * H).size(), 500u);
  EXPECT_EQ(svc->signals(USER, "NQ", T0 - 10 * H + 590 * 1000).size(), 10u);
  EXPECT_EQ(svc->signals(USER, "NQ", std::nullopt, 3).size(), 3u);
  EXPECT_EQ(svc->signals(USER, "NQ", std::nullopt, 0).size(), 1u);  // clamped to 1

  // On equal ts the id sorts as text: "…-10" before "…-9".
  svc->_index_signal(USER, signal_event(9, 9, T0 + 5, "ES"));
  svc->_index_signal(USER, signal_event(9, 10, T0 + 5, "ES"));
  auto es = svc->signals(USER, "ES");
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0]["id"], "9-10");
  EXPECT_EQ(es[1]["id"], "9-9");
}

// Two first reads of one market race: each reads the file outside the lock and
// merges under it; both answer the same list, the delivered signal once.
TEST(Concurrency, FirstSignalReadsRacingOnThreadsGiveTheSameList) {
  Rig rig;
  auto& store = rig.store;
  auto& svc = rig.svc;
  json rows = json::array();
  for (int i = 0; i < 300; ++i) rows.push_back(signal_event(4, i + 1, T0 - 2 * H + i * 1000));
  store->add_events(USER, rows, 1000, T0);
  svc->_index_signal(USER, signal_event(4, 301, T0 - 1000));
  std::vector<json> a, b;
  std::thread t1([&] { a = svc->signals(USER, "NQ"); });
  std::thread t2([&] { b = svc->signals(USER, "NQ"); });
  t1.join();
  t2.join();
  ASSERT_EQ(a.size(), 301u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.back()["id"], "4-301");
}

// ---- chart levels

// A strategy of `n` chart levels fed by number nodes; `show` of the first from a
// comparison of `gate` > 0.
json chart_strategy(const std::string& name, int n, double base, double gate = 1.0, bool price_known = true) {
  json nodes = json::array({node("g", "number", {{"value", gate}}), node("cmp", "compare", {{"op", "gt"}, {"b", 0.0}})});
  json links = json::array({link("lg", "g", "value", "cmp", "a")});
  for (int i = 0; i < n; ++i) {
    const std::string p = "p" + std::to_string(i), c = "c" + std::to_string(i);
    nodes.push_back(node(p, "number", {{"value", base + i}}));
    nodes.push_back(node(c, "chartlevel", {{"label", "L" + std::to_string(i)}, {"colour", "bull"}}));
    // An unknown price: the comparison's boolean feeds a price input.
    links.push_back(price_known ? link("l" + p, p, "value", c, "price") : link("l" + p, "cmp", "result", c, "price"));
  }
  links.push_back(link("show", "cmp", "result", "c0", "show"));
  return json{{"version", 1}, {"name", name}, {"root", "NQ"}, {"tf", "5m"}, {"nodes", nodes}, {"links", links}};
}

class LevelsTest : public SignalsTest {
 protected:
  // Evaluates `doc` with the engine and keeps its chart levels as the tick would.
  void note(const std::string& sid, const json& doc, int64_t data_now) {
    builder::Runtime rt;
    auto ctx = CtxBuilder("NQ").data_now(data_now).build();
    builder::CtxView view;
    view.base = ctx;
    auto result = builder::evaluate(doc, view, rt, now);
    json copy = doc;
    copy["id"] = sid;
    svc->_note_chart(svc->_state(USER), sid, copy, *result, *ctx, now);
  }
  void serve(const std::string& code, int64_t at) {
    std::lock_guard lock(svc->lock());
    svc->_state(USER).served["NQ"] = {at, code};
  }
  json lines() { return svc->levels(USER, "NQ", now)["lines"]; }
};

TEST_F(LevelsTest, AChartLineKeepsItsSinceWhileUnknownAndGoesWhenHiddenOrStale) {
  const json doc = chart_strategy("Lines", 1, 100.25);
  const std::string sid = save(doc);
  note(sid, doc, 5000);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(json_out::compact(lines()[0]),
            "{\"id\":\"" + sid + ":c0\",\"strategyId\":\"" + sid +
                "\",\"strategyName\":\"Lines\",\"nodeId\":\"c0\",\"kind\":\"chart\",\"price\":100.25,\"label\":\"L0\","
                "\"style\":\"dashed\",\"colour\":\"bull\",\"since\":5000}");
  // The same price keeps its since; an unknown price keeps the line for a while.
  now += 1000;
  note(sid, doc, 6000);
  EXPECT_EQ(lines()[0]["since"], 5000);
  now += 10000;
  note(sid, chart_strategy("Lines", 1, 100.25, 1.0, /*price_known=*/false), 16000);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0]["since"], 5000);
  EXPECT_EQ(lines()[0]["price"], 100.25);
  // After 16 s without a value the line is gone.
  now += 6000;
  note(sid, chart_strategy("Lines", 1, 100.25, 1.0, false), 22000);
  EXPECT_TRUE(lines().empty());

  // A moved level starts its since anew; show false removes it at once.
  note(sid, doc, 30000);
  now += 1000;
  note(sid, chart_strategy("Lines", 1, 100.5), 31000);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0]["price"], 100.5);
  EXPECT_EQ(lines()[0]["since"], 31000);
  now += 1000;
  note(sid, chart_strategy("Lines", 1, 100.5, /*gate=*/-1.0), 32000);
  EXPECT_TRUE(lines().empty());
  // A line not seen for 15 s is left out of the answer even while it is kept.
  note(sid, doc, 33000);
  EXPECT_EQ(svc->levels(USER, "NQ", now + 15001)["lines"].size(), 0u);
  EXPECT_EQ(svc->levels(USER, "NQ", now + 15000)["lines"].size(), 1u);
  // Share Signals off forgets the record.
  json off = doc;
  off["share"] = false;
  note(sid, off, 34000);
  EXPECT_TRUE(svc->_state(USER).chart.empty());
}

TEST_F(LevelsTest, PaperRowsNeedAFreshLiveTickAndBothListsAreCutTo60) {
  json doc = chart_strategy("Desk", 1, 100.0);
  const std::string sid = save(doc);
  note(sid, doc, 1000);
  auto books = svc->_state(USER).paper;
  auto place = [&](const std::string& owner, json pos) {
    std::lock_guard g(books->lock);
    auto v = books->view(sid);
    v.book("s:" + sid, now)["positions"][owner] = std::move(pos);
  };
  json pos = {{"state", "open"}, {"side", "long"}, {"root", "NQ"},      {"symbol", "NQ 03-26"},
              {"size", 2},       {"entry", 99.0},   {"fill", 99.25},     {"fillTs", 900},
              {"placedTs", 800}, {"stop", 98.0},    {"t1", 101.0},       {"t1Hit", true},
              {"t2", 102.0},     {"t3", nullptr}};
  place(sid + ":pt", pos);
  json no_stop = pos;
  no_stop.erase("stop");
  place(sid + ":pt2", no_stop);  // lacks a stop: left out whole

  serve("", now - 1000);
  json levels = svc->levels(USER, "NQ", now)["levels"];
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(json_out::compact(levels[0]),
            "{\"id\":\"" + sid + ":pt\",\"strategyId\":\"" + sid +
                "\",\"strategyName\":\"Desk\",\"nodeId\":\"pt\",\"kind\":\"paper\",\"side\":\"long\",\"state\":\"open\","
                "\"symbol\":\"NQ 03-26\",\"size\":2,\"entry\":99.25,\"stop\":98.0,\"t1\":null,\"t2\":102.0,\"t3\":null,"
                "\"since\":900}");
  // The last live evaluation 20 s old, or simulated: no paper rows, the lines stay.
  serve("", now - 20000);
  EXPECT_TRUE(svc->levels(USER, "NQ", now)["levels"].empty());
  EXPECT_EQ(svc->levels(USER, "NQ", now)["lines"].size(), 1u);
  serve("simulated", now);
  EXPECT_TRUE(svc->levels(USER, "NQ", now)["levels"].empty());

  // 70 lines: the first 60 by name case-folded, then id.
  for (int i = 0; i < 11; ++i) {
    const std::string name = std::string(1, static_cast<char>(i % 2 ? 'a' + i : 'A' + i)) + "-strategy";
    json many = chart_strategy(name, 6, 200.0 + i);
    const std::string s = save(many);
    note(s, many, 2000);
  }
  const json all = lines();
  ASSERT_EQ(all.size(), 60u);
  std::vector<std::string> names;
  for (const auto& l : all) names.push_back(builder_flow::casefold(l["strategyName"].get<std::string>()));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(all[0]["strategyName"], "A-strategy");
  EXPECT_EQ(all[6]["strategyName"], "b-strategy");
  EXPECT_EQ(all[0]["id"].get<std::string>().substr(0, 2), "s_");
  // Another market or account shows nothing.
  EXPECT_TRUE(svc->levels(USER, "ES", now)["lines"].empty());
  EXPECT_TRUE(svc->levels("trader2", "NQ", now)["lines"].empty());
}

// The route writes the rows as text straight from memory: the same bytes as the
// tree encoded the way the builder answers are, or none when a value needs the
// encoder's fallbacks (the route then encodes the tree).
TEST_F(LevelsTest, TheTextFormIsTheEncodedTreeByteForByte) {
  json_out::Style plain;
  plain.allow_nan = false;
  plain.strict_utf8 = true;
  auto same = [&](const std::string& what, size_t lines, size_t paper) {
    const std::optional<std::string> text = svc->levels_text(USER, "NQ", now);
    ASSERT_TRUE(text) << what;
    const json tree = svc->levels(USER, "NQ", now);
    EXPECT_EQ("{" + *text + "}", json_out::dump(tree, plain)) << what;
    EXPECT_EQ(tree["lines"].size(), lines) << what;
    EXPECT_EQ(tree["levels"].size(), paper) << what;
  };
  same("nothing armed", 0, 0);
  EXPECT_EQ(*svc->levels_text(USER, "ZZ", now), R"("levels":[],"lines":[])");

  // Names and labels to escape or clean, a label beyond 24 characters, odd styles.
  json doc = chart_strategy("Z\xc3\xbcrich \"quoted\" \\ name", 3, 100.25);
  doc["nodes"][3]["params"]["label"] = "  Niveau \xc3\xa9 \xe2\x9c\x93 with a much longer label  ";
  doc["nodes"][5]["params"]["label"] = "Tab\there";
  doc["nodes"][5]["params"]["style"] = "solid";
  doc["nodes"][7]["params"]["colour"] = "weird";
  doc["nodes"][7]["params"]["label"] = 5;
  const std::string sid = save(doc);
  note(sid, doc, 5000);
  json other = chart_strategy("alpha", 2, 200.5);
  const std::string sid2 = save(other);
  note(sid2, other, 5000);
  same("chart rows", 5, 0);

  auto books = svc->_state(USER).paper;
  auto place = [&](const std::string& owner, json pos) {
    std::lock_guard g(books->lock);
    auto v = books->view(owner.substr(0, owner.find(':')));
    v.book("s:" + owner.substr(0, owner.find(':')), now)["positions"][owner] = std::move(pos);
  };
  const json pos = {{"state", "open"}, {"side", "long"}, {"root", "NQ"}, {"symbol", "NQ 03-26"}, {"size", 2},
                    {"entry", 99.0},   {"fill", 99.25},  {"fillTs", 900}, {"stop", 98.0},        {"t1", 101.0},
                    {"t1Hit", true},   {"t2", 102.0},    {"t3", nullptr}};
  place(sid + ":pt", pos);
  json pending = pos;
  pending["state"] = "pending";
  pending["side"] = "short";
  pending["placedTs"] = 800;
  pending.erase("symbol");  // the market stands in
  pending["t3"] = 96.5;
  place(sid2 + ":pt", pending);
  serve("", now - 1000);
  same("chart and paper rows", 5, 2);

  // A symbol holding a lone surrogate (as a tolerant reader keeps it from an old
  // row) is no valid UTF-8: no text, and the tree still answers it.
  json odd = pos;
  odd["symbol"] = "NQ \xed\xa0\x80";
  place(sid + ":pt", odd);
  EXPECT_FALSE(svc->levels_text(USER, "NQ", now));
  EXPECT_EQ(svc->levels(USER, "NQ", now)["levels"].size(), 2u);
}

}  // namespace
}  // namespace qzv::builder_service

namespace qzv::builder_service {
namespace {

// The paper view of a preview: an armed strategy reads a copy of exactly its live
// books; one that is not armed trades in trial books of its preview runtime, seeded
// from the live books (their paper account) afresh at every preview.
TEST_F(SignalsTest, PreviewPaperCopiesForTheArmedAndSeedsTrialBooksForTheRest) {
  json doc = chart_strategy("Paper", 1, 100.0);
  doc["nodes"].push_back(node("stop", "number", {{"value", 90.0}}));
  doc["nodes"].push_back(node("pt", "papertrade"));
  doc["links"].push_back(link("lgo", "cmp", "result", "pt", "go"));
  doc["links"].push_back(link("lst", "stop", "value", "pt", "stop"));
  const std::string sid = save(doc, /*armed=*/false);
  auto& st = svc->_state(USER);
  const std::string key = builder_flow::book_key(sid, "");
  st.paper->set_account(key, 5000.0, now);
  {
    std::lock_guard g(st.paper->lock);
    st.paper->view(sid).book(key, now)["positions"][sid + ":pt"] = json{{"state", "open"}, {"side", "long"}};
  }
  json stored = doc;
  stored["id"] = sid;
  auto rt = svc->_preview_runtime(user_key::user_key(USER), sid);

  auto [trial, keys] = svc->_preview_paper(st, stored, rt, /*armed=*/false);
  EXPECT_EQ(keys, std::vector<std::string>{key});
  EXPECT_EQ(trial->mode(), "scratch");
  EXPECT_NE(&trial->books(), st.paper.get());
  EXPECT_EQ(trial->books().snapshot()[key]["account"], 5000.0);
  EXPECT_FALSE(trial->books().snapshot()[key]["positions"].contains(sid + ":pt")) << "a private book is not copied";
  st.paper->set_account(key, 7000.0, now);
  auto [again, keys2] = svc->_preview_paper(st, stored, rt, false);
  EXPECT_EQ(&again->books(), &trial->books()) << "kept in the preview runtime";
  EXPECT_EQ(again->books().snapshot()[key]["account"], 7000.0) << "seeded afresh";

  auto [copy, keys3] = svc->_preview_paper(st, stored, rt, /*armed=*/true);
  EXPECT_EQ(copy->mode(), "preview");
  EXPECT_TRUE(copy->books().snapshot()[key]["positions"].contains(sid + ":pt"));
  {
    std::lock_guard g(copy->books().lock);
    copy->book(key, now)["positions"].erase(sid + ":pt");
  }
  EXPECT_TRUE(st.paper->snapshot()[key]["positions"].contains(sid + ":pt")) << "the live book never changes";

  // Ten preview runtimes are kept, the least recently used goes first.
  for (int i = 0; i < 10; ++i) svc->_preview_runtime(user_key::user_key(USER), "s_00000000" + std::to_string(10 + i));
  EXPECT_NE(svc->_preview_runtime(user_key::user_key(USER), sid), rt);
}

}  // namespace
}  // namespace qzv::builder_service

namespace qzv::builder_service {
namespace {

// The answer's text joins the texts encoded at indexing: the same list as the
// records, and a stored text with a lone surrogate goes out escaped.
TEST_F(SignalsTest, TheSignalTextIsTheListOfTheRecords) {
  for (int i = 0; i < 3; ++i) svc->_index_signal(USER, signal_event(2, i + 1, T0 - 1000 + i));
  json odd = signal_event(2, 4, T0);
  odd["title"] = json_out::parse_keep_surrogates(R"("bad \ud800")");
  svc->_index_signal(USER, odd);
  const std::string text = svc->signals_text(USER, "NQ");
  EXPECT_NE(text.find(R"("title":"bad \ud800")"), std::string::npos) << text;
  json parsed = json_out::parse_keep_surrogates(text);
  EXPECT_EQ(json_out::store(parsed), json_out::store(json(svc->signals(USER, "NQ"))));
  EXPECT_EQ(svc->signals_text(USER, "ZZZ"), "[]");
}

}  // namespace
}  // namespace qzv::builder_service
