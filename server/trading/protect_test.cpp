// The protector against the router and a scripted bridge: placement after the
// fill, trailing and break-even, staleness, teardown, the partner of a filled
// leg, hand moves, adoption with stored parameters, and the sharing of one
// position among its groups.
#include "trading/protect.hpp"

#include "trading/broker_bridge_fixture.hpp"

namespace qzv::protect {
namespace {

using broker::bridge_test::BridgeTest;
using broker::bridge_test::NQ;
using broker::bridge_test::row;

// The fixture plays both outer ends of the protector. Commands sent through the router land in a
// script of handlers keyed by command name, and fills, legs and positions come back as bridge
// reports. The protector sees trades only through `last_px` and `last_ts`, and time only as the
// `clock` value a test passes in, so a test decides exactly which price is fresh when `walk` or
// `sweep` runs. Both return jobs that do nothing until `run_jobs` executes them.
struct ProtectTest : BridgeTest {
  // Handlers stay until overwritten, also across the cases of a loop inside one test, so each case
  // has to set the answers it depends on.
  std::map<std::string, std::function<void(const json&)>> on;
  double last_px = 0.0;
  int64_t last_ts = 0;
  std::vector<std::string> notes;
  std::unique_ptr<Protector> p;

  ProtectTest() {
    // A command without a handler stays unanswered. The lookup happens on each call, so a test can
    // change an answer between two steps.
    responder = [this](const json& c) {
      auto it = on.find(c.value("cmd", ""));
      if (it != on.end()) it->second(c);
    };
    make_protector();
    roster();
    r->select("nt", "", "Sim101", clock);
  }
  // A second call stands in for a server restart: the groups held in memory are gone while the
  // store and the router live on. Tests that loop over cases clear the router's orders as well,
  // otherwise legs of the previous case would still be listed.
  void make_protector() {
    p = std::make_unique<Protector>(
        *r, settings, Protector::QuotesFn{},
        [this](const std::string&) { return std::pair<double, int64_t>{last_px, last_ts}; },
        [this] { return store.get(); }, [this](const std::string& t) { notes.push_back(t); });
    // The lambda reads `p` when a fill arrives, not when it is installed, so fills reach the
    // current protector after a replacement.
    r->set_order_watcher([this](broker::RoutedOrder& o) { p->on_fill(o); });
  }
  // Echoes the command's ref, which ties the answer to the waiting job. Keys in `extra` are
  // written last and would replace a field of the same name.
  void receipt(const json& c, bool ok, json extra = json::object()) {
    json m = {{"type", "routed"}, {"ref", c["ref"]}, {"ok", ok}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    report(m);
  }
  void pos(int64_t qty, double avg) {
    report({{"type", "pos"}, {"account", "Sim101"}, {"symbol", NQ}, {"qty", qty}, {"avg", avg}});
  }
  // The vector is owned here until `run()` returns, so whatever a coroutine reaches through its
  // job object outlives the coroutine.
  void run_jobs(std::vector<Job> jobs) {
    for (auto& j : jobs)
      boost::asio::co_spawn(ioc, j(), [](std::exception_ptr e) {
        // Thrown from the completion handler, the exception leaves `ioc.run()` and fails the test;
        // otherwise a broken job would look like one that sent nothing.
        if (e) std::rethrow_exception(e);
      });
    // An io_context that ran out of work counts as stopped, and without the restart the second
    // call of `run_jobs` in a test would return at once.
    ioc.restart();
    ioc.run();
  }
  // A market buy with its protective intent, filled at the price.
  void entry(json intent, std::vector<double> fills) {
    broker::OrderRequest o;
    o.symbol = NQ;
    o.side = "buy";
    // One contract per price in `fills`, so the list gives both the size and the average:
    // {21850.0, 21850.25} is 2 contracts at 21850.125.
    o.qty = static_cast<int64_t>(fills.size());
    o.account = "Sim101";
    o.protect = std::move(intent);
    o.now = clock;
    broker::Admission a = r->admit_order(o);
    // ASSERT leaves only this helper, not the calling test, so callers check through `only()` that
    // a group really exists.
    ASSERT_TRUE(a.order) << (a.refusal ? a.refusal->dump() : "");
    const std::string ref = a.order->ref;
    // The order id is fixed, which is why tests that call this repeatedly clear the router's
    // orders first. The line carries no fill price; the average arrives with the position report
    // after it.
    report({{"type", "order"}, {"id", "e1"}, {"ref", ref}, {"state", "Filled"}, {"account", "Sim101"},
            {"symbol", NQ}, {"action", "buy"}, {"otype", "market"}, {"qty", fills.size()}, {"filled", fills.size()}});
    double sum = 0;
    for (size_t i = 0; i < fills.size(); ++i) sum += fills[i];
    pos(static_cast<int64_t>(fills.size()), sum / static_cast<double>(fills.size()));
  }
  // Answers the bracket with a count of 2 and both legs working.
  void legs_work() {
    // Leg ids are fixed: 91 is the stop and 92 the target, and later reports in the tests address
    // the legs by these numbers. Names and refs are echoed from the command, so the lines match
    // the group that sent it.
    on["bracket"] = [this](const json& c) {
      receipt(c, true, {{"count", 2}});
      report({{"type", "order"}, {"id", "91"}, {"ref", c["slRef"]}, {"state", "Working"}, {"oname", c["slName"]},
              {"account", "Sim101"}, {"stop", c["slPrice"]}});
      report({{"type", "order"}, {"id", "92"}, {"ref", c["tpRef"]}, {"state", "Working"}, {"oname", c["tpName"]},
              {"account", "Sim101"}, {"limit", c["tpPrice"]}});
    };
  }
  // A standing stop leg of a group unknown to this run: a slice when `want` is
  // set (its reservation), else an automatic group.
  std::shared_ptr<Group> standing(const std::string& id, int64_t qty, int64_t want = 0) {
    // The reservation has to come before the order line, because the line is what makes the
    // protector build the group. The group id travels in the leg name, for example "zq:ga:sl", and
    // doubles as the order id.
    if (want > 0) p->reserve("Sim101", NQ, "buy", want, id);
    report({{"type", "order"}, {"id", id}, {"state", "Working"}, {"account", "Sim101"}, {"symbol", NQ},
            {"action", "sell"}, {"otype", "stop"}, {"qty", qty}, {"stop", 21840.0}, {"oname", "zq:" + id + ":sl"}});
    return p->find(id);
  }
  // The slice's legs were cancelled at the platform, as the drag-exit route does first.
  void legs_cancelled(const std::string& id) {
    // Works for groups made by `standing`, whose stop leg has the group id as its order id.
    report({{"type", "order"}, {"id", id}, {"state", "Cancelled"}, {"oname", "zq:" + id + ":sl"}});
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. With no live
  // group the result is null, so tests assert it before relying on it.
  std::shared_ptr<Group> only() {
    auto live = p->live_groups();
    EXPECT_EQ(live.size(), 1u);
    return live.empty() ? nullptr : live[0];
  }
};

// With a tick of 0.25 the long from 21850.25 gets its stop 8 ticks lower at 21848.25 and its
// target 16 ticks higher at 21854.25. The fill alone leaves the group pending; the first walk
// sends the bracket and arms it. Command and stored entry are compared as text, so key order and
// number format are part of what is pinned.
TEST_F(ProtectTest, TheBracketGoesOutAfterTheFillAndIsStored) {
  legs_work();
  entry({{"sl", 8}, {"tp", 16}, {"trail", 8}}, {21850.25});
  auto g = only();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->state, "pending");
  EXPECT_TRUE(std::regex_match(g->group, std::regex("^g[0-9]+-[0-9]{1,6}$"))) << g->group;
  run_jobs(p->walk(clock));
  ASSERT_EQ(sent.size(), 1u);
  const json& c = sent[0];
  EXPECT_EQ(json_out::compact(c),
            "{\"cmd\":\"bracket\",\"ref\":\"" + c["ref"].get<std::string>() +
                "\",\"qty\":1,\"slPrice\":21848.25,\"tpPrice\":21854.25,\"account\":\"Sim101\",\"symbol\":\"NQ "
                "09-26\",\"action\":\"sell\",\"tif\":\"gtc\",\"group\":\"" +
                g->group + "\",\"slRef\":\"" + c["slRef"].get<std::string>() + "\",\"tpRef\":\"" +
                c["tpRef"].get<std::string>() + "\",\"slName\":\"zq:" + g->group + ":sl\",\"tpName\":\"zq:" +
                g->group + ":tp\",\"obo\":\"Ostrel\"}");
  const json b = p->block();
  ASSERT_EQ(b["groups"].size(), 1u);
  const json& row0 = b["groups"][0];
  EXPECT_EQ(row0["state"], "armed");
  EXPECT_EQ(row0["stop"], 21848.25);
  EXPECT_EQ(row0["naked"], false);
  EXPECT_EQ(row0["slTicks"], 8);
  EXPECT_EQ(row0["tpTicks"], 16);
  EXPECT_EQ(row0["trailTicks"], 8);
  // These stored values are what a later run needs to resume the automation. A `want` of 0 marks
  // an automatic group, a slice stores its size there.
  EXPECT_EQ(json_out::compact(store->get_kv(STORE_KEY)),
            "{\"" + g->group +
                "\":{\"sl\":8,\"tp\":16,\"trail\":8,\"be\":0,\"beOff\":0,\"entry\":21850.25,\"account\":\"Sim101\","
                "\"symbol\":\"NQ 09-26\",\"side\":\"buy\",\"want\":0}}");
  EXPECT_TRUE(p->walk(clock).empty()) << "nothing more to do";
}

// The average is 21850.125, and 8 ticks below it is 21848.125, exactly between two ticks. The test
// pins the lower one, 21848.0, both in the command and in the group's own level, since the two
// must agree for later trail steps.
TEST_F(ProtectTest, AnAverageOffTheGridIsPlacedOnTheGrid) {
  legs_work();
  entry({{"sl", 8}}, {21850.0, 21850.25});
  run_jobs(p->walk(clock));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["slPrice"], 21848.0) << "not 21848.125";
  EXPECT_EQ(only()->stop_level, 21848.0);
}

TEST_F(ProtectTest, TheStopTrailsFreshTradesInSteps) {
  legs_work();
  entry({{"sl", 8}, {"trail", 8}}, {21850.25});
  run_jobs(p->walk(clock));
  sent.clear();
  on["change"] = [this](const json& c) { receipt(c, true); };
  // The trail wants 21850.75 less 8 ticks, which is 21848.75 and two ticks above the standing
  // stop. That is enough for a step, so only the time since the bracket holds it back.
  last_px = 21850.75;
  last_ts = clock;
  // The time passed in is ahead of `clock`, which itself stays put; the next step adds the full
  // 800 ms from the same start.
  run_jobs(p->walk(clock + 100));
  EXPECT_TRUE(sent.empty()) << "not before 750 ms";
  clock += 800;
  last_ts = clock;
  run_jobs(p->walk(clock));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json_out::compact(sent[0]), "{\"cmd\":\"change\",\"ref\":\"" + sent[0]["ref"].get<std::string>() +
                                            "\",\"limit\":0.0,\"stop\":21848.75,\"qty\":1,\"account\":\"Sim101\","
                                            "\"id\":\"91\",\"obo\":\"Ostrel\"}");
  EXPECT_EQ(only()->stop_level, 21848.75);
  // One tick further is less than the step.
  clock += 1000;
  // The level would be 21849.0, a single tick above the 21848.75 already at the platform, so no
  // command goes out even though a second has passed.
  last_px = 21851.0;
  last_ts = clock;
  run_jobs(p->walk(clock));
  EXPECT_EQ(sent.size(), 1u);
  // A level at or through the bid is skipped, with one note per level.
  p->set_book([&](const std::string&) -> std::optional<json> {
    return json{{"bid", 21849.25}, {"ask", 21849.5}, {"last", 21851.5}, {"ts", clock}};
  });
  // The trail now wants 21849.5, above the bid of 21849.25. A sell stop there would be at the
  // market, so the step is skipped. The second walk meets the same level and must not repeat the
  // note.
  last_px = 21851.5;
  run_jobs(p->walk(clock));
  run_jobs(p->walk(clock + 10));
  EXPECT_EQ(sent.size(), 1u);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("trail step to 21849.5 skipped"), std::string::npos) << notes[0];
  p->set_book({});
  // Stale trades: the sweep shows the group blind, fresh ones bring it back.
  clock += 5001;
  // `last_ts` was left behind, so the last trade is now 5001 ms old. A trailing group that sees no
  // fresh trade says so instead of appearing armed.
  p->sweep(clock);
  EXPECT_EQ(only()->state, "blind");
  EXPECT_EQ(only()->reason, "no fresh trade to trail on");
  last_ts = clock;
  run_jobs(p->walk(clock));
  p->sweep(clock);
  EXPECT_EQ(only()->state, "armed");
  EXPECT_EQ(only()->reason, "");
}

// A connection change leaves the legs stale: the stop is unknown, not gone, until
// the platform's next complete order snapshot says whether it stands.
TEST_F(ProtectTest, AReconnectKeepsTheBracketUntilThePlatformReportsItsLegs) {
  enum class After { Quick, TwoSeconds, StopMissing, NoReconnect };
  // Four outages of the same armed bracket: a quick return, one after two more seconds, a return
  // whose snapshot lacks the stop, and no return at all.
  for (After how : {After::Quick, After::TwoSeconds, After::StopMissing, After::NoReconnect}) {
    SCOPED_TRACE(static_cast<int>(how));
    r->orders().clear();
    // The previous case may have left the token empty or at the second connection, so each case
    // starts again from a connected state with a new protector and bracket.
    token = {1, std::nullopt, std::nullopt};
    roster();
    make_protector();
    sent.clear();
    legs_work();
    on["change"] = [this](const json& c) { receipt(c, true); };
    last_px = 21850.25;
    last_ts = clock;
    entry({{"sl", 8}, {"tp", 16}, {"trail", 8}}, {21850.25});
    run_jobs(p->walk(clock));
    auto g = only();
    ASSERT_TRUE(g);
    ASSERT_EQ(g->state, "armed");
    ASSERT_EQ(g->stop_level, 21848.25);
    sent.clear();
    // One frame and one sweep at a time, on a fresh trade.
    auto second = [&](int64_t step, double px) {
      clock += step;
      last_px = px;
      last_ts = clock;
      run_jobs(p->walk(clock));
      run_jobs(p->sweep(clock));
    };
    // The add-on's socket closes.
    token = {std::nullopt, std::nullopt, std::nullopt};
    // The router marks the legs stale here. The protector must keep the group and its stop level,
    // because a leg that cannot be seen may well still be working at the platform.
    r->sync_connection(clock);
    ASSERT_EQ(r->find("91")->state, "stale");
    second(50, 21852.0);  // a trade 7 ticks up in the gap moves nothing
    EXPECT_EQ(g->state, "armed");
    EXPECT_EQ(g->reason, "connection to the platform changed - waiting for its order report");
    EXPECT_EQ(g->stop_level, 21848.25);
    EXPECT_TRUE(sent.empty());
    if (how == After::NoReconnect) {
      // Together with the 50 ms already passed this reaches exactly STALE_LEG_WAIT_MS, which still
      // counts as waiting. The next second goes over the limit and the stop is then treated as
      // gone, again without sending anything.
      second(STALE_LEG_WAIT_MS - 50, 21852.0);
      EXPECT_EQ(g->state, "armed") << "still within the watch's limit";
      second(1000, 21852.0);
      EXPECT_EQ(g->state, "degraded");
      EXPECT_EQ(g->reason, "the stop is gone - the position is unprotected");
      EXPECT_TRUE(sent.empty());
      continue;
    }
    if (how == After::TwoSeconds) {
      second(1000, 21852.0);
      second(1000, 21852.0);
      EXPECT_EQ(g->state, "armed");
      EXPECT_TRUE(sent.empty());
    }
    // The add-on is back: greeting, accounts, its position, then the order snapshot.
    token = {2, std::nullopt, std::nullopt};
    // The accounts and the position return before the orders do. A position without a visible stop
    // is therefore normal at this point and must not be judged yet.
    roster();
    pos(1, 21850.25);
    clock += 2500;
    if (how != After::StopMissing)
      report({{"type", "order"}, {"id", "91"}, {"state", "Working"}, {"snap", true}, {"account", "Sim101"},
              {"symbol", NQ}, {"stop", 21848.25}, {"oname", "zq:" + g->group + ":sl"}});
    report({{"type", "order"}, {"id", "92"}, {"state", "Working"}, {"snap", true}, {"account", "Sim101"},
            {"symbol", NQ}, {"limit", 21854.25}, {"oname", "zq:" + g->group + ":tp"}});
    // Only this closing line makes absence meaningful: with it, a stop not listed in the snapshot
    // is gone, and without it the stop is merely not reported so far. In the StopMissing case the
    // target alone came back, and that does not keep the group armed.
    report({{"type", "orders"}, {"account", "Sim101"}, {"complete", true}, {"ts", clock}});
    run_jobs(p->sweep(clock));
    if (how == After::StopMissing) {
      EXPECT_EQ(g->state, "degraded");
      EXPECT_EQ(g->reason, "the stop is gone - the position is unprotected");
      continue;
    }
    EXPECT_EQ(g->state, "armed");
    EXPECT_EQ(g->reason, "");
    // The trail goes on from the level it had before the gap: 21852.0 less 2.0 is 21850.0, sent as
    // one change instead of a new bracket.
    second(1000, 21852.0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["cmd"], "change");
    EXPECT_EQ(sent[0]["stop"], 21850.0) << "the best 21852.0 less 8 ticks";
    EXPECT_EQ(g->stop_level, 21850.0);
  }
}

// The trigger is 21850.25 plus 8 ticks, 21852.25, and the stop then goes to the entry plus 2
// ticks, 21850.75. At 300 ms the trigger is reached but the move is still held back by the minimum
// interval. Setting `be_done` there would lose the break-even for good, so it is set only after
// the move at 800 ms was accepted.
TEST_F(ProtectTest, BreakEvenCountsOnlyOnceTheStopIsThere) {
  legs_work();
  entry({{"sl", 8}, {"be", 8}, {"be_offset", 2}}, {21850.25});
  const int64_t t0 = clock;
  run_jobs(p->walk(t0));
  sent.clear();
  on["change"] = [this](const json& c) { receipt(c, true); };
  last_px = 21852.25;  // the trigger: 8 ticks
  last_ts = t0 + 300;
  run_jobs(p->walk(t0 + 300));
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(only()->be_done) << "a blocked move is tried again";
  last_ts = t0 + 800;
  run_jobs(p->walk(t0 + 800));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["stop"], 21850.75);
  EXPECT_TRUE(only()->be_done);
  // The price falls back below the trigger. The stop stays at 21850.75, as break-even moves it in
  // the direction of the position only.
  last_px = 21851.25;
  last_ts = t0 + 2000;
  run_jobs(p->walk(t0 + 2000));
  EXPECT_EQ(sent.size(), 1u) << "never loosens";
}

TEST_F(ProtectTest, ThreeRefusedMovesDegradeButSkipsDoNotCount) {
  legs_work();
  entry({{"sl", 8}, {"trail", 8}}, {21850.25});
  run_jobs(p->walk(clock));
  std::string code = "refused";
  on["change"] = [&](const json& c) { receipt(c, false, {{"msg", "no"}}); };
  // Trades at 21851.0, 21852.0 and 21853.0 ask for stops at 21849.0, 21850.0 and 21851.0. Each is
  // far enough above the unchanged 21848.25 and comes a second after the last, so each pass sends
  // a move and gets a refusal; the third refusal degrades the group.
  for (int i = 0; i < 3; ++i) {
    clock += 1000;
    last_px = 21851.0 + i;
    last_ts = clock;
    run_jobs(p->walk(clock));
  }
  EXPECT_EQ(only()->state, "degraded");
  EXPECT_EQ(only()->rejects, 3);
}

// The long was reported before the zero, so the flat report counts as the end of this position.
// The sweep cancels both legs under the group id, then drops the group and its stored parameters;
// a leftover leg could otherwise open a new position when hit.
TEST_F(ProtectTest, AFlatPositionTearsTheBracketDown) {
  legs_work();
  entry({{"sl", 8}}, {21850.25});
  run_jobs(p->walk(clock));
  const std::string id = only()->group;
  sent.clear();
  on["cancelgroup"] = [this](const json& c) { receipt(c, true, {{"count", 2}}); };
  pos(0, 0.0);
  run_jobs(p->sweep(clock));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json_out::compact(sent[0]), "{\"cmd\":\"cancelgroup\",\"ref\":\"" + sent[0]["ref"].get<std::string>() +
                                            "\",\"account\":\"Sim101\",\"group\":\"" + id + "\",\"obo\":\"Ostrel\"}");
  EXPECT_TRUE(p->block()["groups"].empty());
  EXPECT_EQ(store->get_kv(STORE_KEY), json::object());
}

TEST_F(ProtectTest, APositionThatGrewGetsItsBracketReplacedAtTheStandingPrices) {
  enum class Cancel { Confirmed, Refused, ConfirmedButFlat };
  // The cases differ in what the cancel of the old legs brings, and that answer decides whether a
  // new bracket may be sent.
  for (Cancel how : {Cancel::Confirmed, Cancel::Refused, Cancel::ConfirmedButFlat}) {
    SCOPED_TRACE(static_cast<int>(how));
    r->orders().clear();
    sent.clear();
    make_protector();
    legs_work();
    entry({{"sl", 8}, {"tp", 16}}, {21850.25});
    run_jobs(p->walk(clock));
    const auto old = only();
    ASSERT_TRUE(old && old->state == "armed");
    const std::string old_id = old->group;
    // A second entry of the same direction fills after the bracket was sent.
    broker::OrderRequest o;
    o.symbol = NQ;
    o.side = "buy";
    o.qty = 1;
    o.account = "Sim101";
    o.protect = json{{"sl", 8}, {"tp", 16}};
    o.now = clock;
    broker::Admission a = r->admit_order(o);
    ASSERT_TRUE(a.order);
    // The fill joins the existing group instead of founding a second one. The group's `qty` stays
    // at 1, because it says what the standing bracket covers and not what is held.
    report({{"type", "order"}, {"id", "e2"}, {"ref", a.order->ref}, {"state", "Filled"}, {"filled", 1}});
    EXPECT_EQ(old->qty, 1);
    EXPECT_EQ(old->reason, "position changed - bracket resize pending");
    // The average moves to 21851.25. Levels computed anew would be 21849.25 and 21855.25; the
    // replacement has to keep 21848.25 and 21854.25.
    pos(2, 21851.25);
    sent.clear();
    on["cancelgroup"] = [this, how](const json& c) {
      if (how == Cancel::Refused) return receipt(c, false, {{"error", "busy"}});
      // The flat report is delivered before the receipt, so the job finds no position when it
      // resumes after the cancel and must look again before placing.
      if (how == Cancel::ConfirmedButFlat) pos(0, 0.0);
      receipt(c, true, {{"count", 2}});
    };
    run_jobs(p->sweep(clock));
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(sent[0]["cmd"], "cancelgroup") << "the old legs go first";
    EXPECT_EQ(sent[0]["group"], old_id);
    EXPECT_FALSE(old->in_flight);
    if (how == Cancel::Refused) {
      EXPECT_EQ(sent.size(), 1u);
      EXPECT_EQ(only(), old);
      EXPECT_EQ(old->rejects, 1);
      // A prefix check: `rfind` from position 0 matches only at the start, and the bridge's own
      // words may follow. After a refused cancel the old bracket still protects 1 contract, so the
      // group stays and no second bracket is placed beside it.
      EXPECT_EQ(old->reason.rfind("resize to 2 failed - old bracket (1) still standing: ", 0), 0u) << old->reason;
    } else if (how == Cancel::ConfirmedButFlat) {
      EXPECT_EQ(sent.size(), 1u) << "nothing is placed over a flat position";
      EXPECT_TRUE(p->live_groups().empty());
      EXPECT_EQ(store->get_kv(STORE_KEY), json::object());
    } else {
      ASSERT_EQ(sent.size(), 2u);
      const json& b = sent[1];
      EXPECT_EQ(b["cmd"], "bracket");
      EXPECT_EQ(b["qty"], 2);
      EXPECT_EQ(b["slPrice"], 21848.25) << "a change of size never moves the stop";
      EXPECT_EQ(b["tpPrice"], 21854.25);
      EXPECT_NE(b["group"], old_id) << "a fresh OCO id";
      const auto fresh = only();
      ASSERT_TRUE(fresh);
      EXPECT_EQ(fresh->group, b["group"]);
      EXPECT_EQ(fresh->qty, 2);
      EXPECT_EQ(fresh->state, "armed");
      EXPECT_EQ(fresh->entry_fills.size(), 2u);
      EXPECT_EQ(p->find(old_id), nullptr);
      EXPECT_TRUE(p->sweep(clock).empty()) << "the new bracket covers the position";
    }
  }
}

// The size differs, 1 held against 3 covered, but with all prices removed from the router's orders
// there is no level to place again. Cancelling first would take away whatever still stands, so the
// sweep only records the reason.
TEST_F(ProtectTest, AResizeWithoutAnyLegToReplaceSendsNothing) {
  legs_work();
  entry({{"sl", 8}}, {21850.25});
  run_jobs(p->walk(clock));
  const auto g = only();
  // The legs were cancelled outside the server while the router still lists one.
  g->qty = 3;
  for (auto& ord : r->orders()) {
    ord.stop.reset();
    ord.limit.reset();
  }
  sent.clear();
  run_jobs(p->sweep(clock));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(g->reason, "position is 1, bracket covers 3 - no leg to re-place");
}

TEST_F(ProtectTest, AStaleFlatReportTearsNothingDown) {
  legs_work();
  // The flat report came before the group was born; no report since.
  pos(0, 0.0);
  clock += 1000;
  // The order is built by hand because `entry` would also report the position after the fill, and
  // this test needs the old flat report to remain the latest one. `seen_live` stays false, and so
  // the zero does not count against the new group.
  broker::OrderRequest o;
  o.symbol = NQ;
  o.side = "buy";
  o.qty = 1;
  o.account = "Sim101";
  o.protect = json{{"sl", 8}};
  o.now = clock;
  broker::Admission a = r->admit_order(o);
  report({{"type", "order"}, {"id", "e1"}, {"ref", a.order->ref}, {"state", "Filled"}, {"filled", 1}});
  ASSERT_TRUE(only());
  EXPECT_FALSE(only()->seen_live);
  EXPECT_TRUE(p->sweep(clock).empty());
  EXPECT_EQ(p->live_groups().size(), 1u);
}

TEST_F(ProtectTest, AFilledLegWithoutNativeOcoCancelsThePartnerAtOnce) {
  for (bool native : {false, true}) {
    json acct = row("Sim101", true);
    // The replaced feature value leaves the account without native OCO, so the server has to
    // cancel the other leg itself.
    if (!native) acct["feat"] = "OrderChange";
    r->consume(json{{"type", "accounts"}, {"accounts", json::array({acct})}});
    r->orders().clear();
    make_protector();
    legs_work();
    sent.clear();
    entry({{"sl", 8}, {"tp", 16}}, {21850.25});
    run_jobs(p->walk(clock));
    ASSERT_EQ(sent.size(), 1u) << native;
    on["cancelgroup"] = [this](const json& c) { receipt(c, true, {{"count", 1}}); };
    // No position report follows, so the fill of the target alone must trigger the cancel. Until
    // the partner is gone, the stop could still fill and open a short.
    report({{"type", "order"}, {"id", "92"}, {"state", "Filled"}, {"filled", 1}});
    run_jobs(p->walk(clock));
    if (!native) {
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[1]["cmd"], "cancelgroup");
      EXPECT_TRUE(p->live_groups().empty());
    } else {
      EXPECT_EQ(sent.size(), 1u) << "the platform cancels the partner itself";
    }
  }
}

// The first line changes the stop without any command of the server, so it is taken as a move by
// hand and the level follows to 21847.0. The rejection concerns that move and not the order: the
// leg still stands at 21848.25, so the old level returns and the automation is released.
TEST_F(ProtectTest, AStopMovedByHandAndTheMoveRefused) {
  legs_work();
  entry({{"sl", 8}, {"trail", 8}}, {21850.25});
  run_jobs(p->walk(clock));
  report({{"type", "order"}, {"id", "91"}, {"state", "ChangePending"}, {"stop", 21847.0}});
  EXPECT_TRUE(only()->manual);
  EXPECT_EQ(only()->reason, "stop moved by hand");
  EXPECT_EQ(only()->stop_level, 21847.0);
  report({{"type", "order"}, {"id", "91"}, {"state", "Rejected"}, {"msg", "price out of range"}});
  EXPECT_FALSE(only()->manual);
  EXPECT_EQ(only()->stop_level, 21848.25);
  EXPECT_EQ(only()->reason, "NinjaTrader rejected the stop move (price out of range)");
}

TEST_F(ProtectTest, StandingLegsAreAdoptedWithTheirStoredParameters) {
  // The protector already exists when this is written, so parameters have to be read when a leg is
  // adopted. The second entry lacks most fields and still has to arm; a group without an entry,
  // like g9-3 below, is kept but frozen.
  store->set_kv(STORE_KEY, json{{"g7-1", {{"sl", 8},          {"tp", 16},          {"trail", 8},
                                          {"be", 0},          {"beOff", 0},        {"entry", 21850.25},
                                          {"account", "Sim101"}, {"symbol", NQ},  {"side", "buy"}, {"want", 0}}},
                                {"g8-2", {{"sl", 4}, {"account", "Sim101"}, {"symbol", NQ}, {"side", "buy"}}}});
  auto leg = [&](const std::string& id, const std::string& group) {
    report({{"type", "order"}, {"id", id}, {"state", "Working"}, {"account", "Sim101"}, {"symbol", NQ},
            {"action", "sell"}, {"otype", "stop"}, {"qty", 1}, {"stop", 21848.25}, {"oname", "zq:" + group + ":sl"}});
  };
  leg("s7", "g7-1");
  auto g = p->find("g7-1");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->state, "armed");
  EXPECT_EQ(g->trail_ticks, 8);
  EXPECT_EQ(g->be_offset_ticks, 0);
  EXPECT_TRUE(store->get_kv(STORE_KEY).contains("g8-2")) << "the first save keeps a group not adopted yet";
  leg("s8", "g8-2");
  EXPECT_EQ(p->find("g8-2")->state, "armed");
  leg("s9", "g9-3");
  EXPECT_EQ(p->find("g9-3")->state, "frozen");
  EXPECT_EQ(p->find("g9-3")->reason, "adopted after a restart - stop stands, automation off");
  // An entry of a group whose account delivered a full snapshot without it is pruned.
  json all = store->get_kv(STORE_KEY);
  // Added to what is stored now, so the adopted groups keep their entries. After the complete
  // snapshot no leg of g5-5 exists on the account, and the save caused by adopting g10-4 drops it.
  all["g5-5"] = json{{"account", "Sim101"}, {"sl", 2}};
  store->set_kv(STORE_KEY, all);
  report({{"type", "orders"}, {"complete", true}, {"account", "Sim101"}, {"ts", clock}});
  leg("s10", "g10-4");
  EXPECT_FALSE(store->get_kv(STORE_KEY).contains("g5-5"));
}

// Shares are handed out in order of creation: of 5 contracts the first two slices take 2 each and
// the third gets the remaining 1. Asked with 8 held, the third gets 2, capped by its own size.
// `covered` adds up the slices' sizes, 6, whatever is held.
TEST_F(ProtectTest, SlicesShareThePositionOldestFirst) {
  auto slice = [&](const std::string& id, int64_t want) { return standing(id, want, want); };
  auto a = slice("ga", 2), b = slice("gb", 2), c = slice("gc", 2);
  pos(5, 21850.0);
  EXPECT_EQ(p->share(*a), 2);
  EXPECT_EQ(p->share(*b), 2);
  EXPECT_EQ(p->share(*c), 1);
  EXPECT_EQ(p->share(*c, 8), 2);
  EXPECT_EQ(p->covered("Sim101", NQ, true), 6);

  // Two slices of 3 on a long of 7: one contract is uncovered.
  r->orders().clear();
  make_protector();
  slice("gx", 3);
  slice("gy", 3);
  pos(7, 21850.0);
  EXPECT_EQ(json_out::compact(p->block()["uncovered"]),
            "[{\"account\":\"Sim101\",\"symbol\":\"NQ 09-26\",\"side\":\"buy\",\"held\":7,\"covered\":6,\"qty\":1}]");
}

// Between the accepted exit and the position report the slice has no legs, yet its contract is
// still held. If its share fell to 0 at once, the automatic group would be given all 3 contracts,
// resized, and shrunk again a moment later.
TEST_F(ProtectTest, AConfirmedSliceExitKeepsItsContractsUntilThePositionShowsIt) {
  for (bool reported : {true, false}) {
    SCOPED_TRACE(reported ? "the position shows the exit" : "no report within 10 s");
    r->orders().clear();
    sent.clear();
    make_protector();
    auto automatic = standing("ga", 2);
    auto slice = standing("gb", 1, 1);
    pos(3, 21850.0);
    run_jobs(p->sweep(clock));
    legs_cancelled("gb");
    p->begin_exit("gb", 1, 3);
    p->exit_sent("gb", 1, EXIT_SENT);
    EXPECT_EQ(slice->state, "degraded");
    EXPECT_EQ(p->share(*slice), 1);
    EXPECT_EQ(p->share(*automatic), 2) << "not resized over the exiting contract";
    // The automatic row stands for the position; the exiting contract shows as uncovered.
    const json b = p->block();
    ASSERT_EQ(b["groups"].size(), 1u);
    EXPECT_EQ(b["groups"][0]["group"], "ga");
    EXPECT_EQ(b["uncovered"][0]["qty"], 1);
    if (reported) {
      // The drop from 3 to 2 confirms the exit and the slice is retired. The test's own pointer
      // keeps the group readable after `find` no longer returns it.
      pos(2, 21850.0);
      run_jobs(p->sweep(clock));
      EXPECT_EQ(p->find("gb"), nullptr);
      EXPECT_EQ(slice->reason, "exited at market - the line was dragged through the price");
      EXPECT_EQ(p->share(*automatic), 2);
    } else {
      // Past the settle time without a report the contract may still be open, so the slice keeps
      // its share and states that it has no stop.
      clock += EXIT_SETTLE_MS + 1;
      run_jobs(p->sweep(clock));
      EXPECT_EQ(p->share(*slice), 1) << "an overdue exit keeps holding";
      EXPECT_EQ(slice->reason, "the slice exit is not confirmed - the rest has no stop at the broker");
      EXPECT_EQ(p->share(*automatic), 2);
    }
    EXPECT_TRUE(sent.empty()) << "the automatic group is never resized to 3 and back";
  }
}

TEST_F(ProtectTest, FailedSliceExitsShareWhatLeftThePosition) {
  // `planned` is what the exit meant to sell and `qty` what was actually sent, 0 for the failed
  // ones here.
  struct Exit {
    std::string id;
    int64_t planned, qty;
    const char* how;
  };
  // `base` is the position when the exits began and `held` the one reported afterwards. Their
  // difference has to be attributed: in the second case 5 falls to 4, and that contract belongs to
  // the sent exit of gc, so gb keeps its 2. In the third, 2 contracts left without any sent exit,
  // and they come off the later slice gb.
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, int64_t, int64_t>> groups;  // id, qty, want
    int64_t base;
    std::vector<Exit> exits;
    int64_t held;
    std::map<std::string, int64_t> shares;
  };
  const std::vector<Case> cases = {
      {"a refused exit keeps the whole slice, past any deadline",
       {{"ga", 2, 0}, {"gb", 1, 1}},
       3,
       {{"gb", 1, 0, EXIT_FAILED}},
       3,
       {{"ga", 2}, {"gb", 1}}},
      {"a clean exit after a failed one is not taken as the failed slice's",
       {{"ga", 2, 0}, {"gb", 2, 2}, {"gc", 1, 1}},
       5,
       {{"gb", 2, 0, EXIT_FAILED}, {"gc", 1, 1, EXIT_SENT}},
       4,
       {{"ga", 2}, {"gb", 2}, {"gc", 0}}},
      {"contracts closed by hand come off the later failed slice",
       {{"ga", 2, 2}, {"gb", 2, 2}},
       4,
       {{"ga", 2, 0, EXIT_FAILED}, {"gb", 2, 0, EXIT_FAILED}},
       2,
       {{"ga", 2}, {"gb", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r->orders().clear();
    make_protector();
    for (const auto& [id, qty, want] : c.groups) standing(id, qty, want);
    pos(c.base, 21850.0);
    for (const Exit& e : c.exits) {
      legs_cancelled(e.id);
      p->begin_exit(e.id, e.planned, c.base);
      p->exit_sent(e.id, e.qty, e.how);
    }
    pos(c.held, 21850.0);
    // Shares are read after the settle time has run out, so a failed exit is shown to hold its
    // contracts without a time limit.
    clock += EXIT_SETTLE_MS + 1;
    for (const auto& [id, want] : c.shares) {
      auto g = p->find(id);
      ASSERT_TRUE(g) << id;
      EXPECT_EQ(p->share(*g), want) << id;
    }
    // Converting to a string compares the text; two `const char*` would be compared by address.
    if (auto g = p->find("gb"); g && c.exits.front().how == std::string(EXIT_FAILED))
      EXPECT_EQ(g->reason, "the slice exit failed - the rest has no stop at the broker");
  }
}

// When the exit order's ref is known to the protector, the order's own lines settle the exit. They
// say more than the position, which other trades can change at the same time.
TEST_F(ProtectTest, TheExitOrdersOwnLinesSettleTheSliceExit) {
  auto exit_order = [&](int64_t qty) {
    broker::OrderRequest o;
    o.symbol = NQ;
    o.side = "sell";
    o.qty = qty;
    o.account = "Sim101";
    o.now = clock;
    broker::Admission a = r->admit_order(o);
    EXPECT_TRUE(a.order);
    return a.order ? a.order->ref : std::string();
  };
  {
    SCOPED_TRACE("cancelled with 1 of 2 filled");
    auto slice = standing("gb", 2, 2);
    pos(2, 21850.0);
    legs_cancelled("gb");
    p->begin_exit("gb", 2, 2);
    const std::string ref = exit_order(2);
    p->exit_order("gb", ref, 2);
    p->exit_sent("gb", 2, EXIT_SENT);
    // The same line is reported twice below. One filled contract leaves 1 of 2 with the slice, and
    // the repeat must neither deduct it again nor add a note.
    const json line = {{"type", "order"}, {"id", "x1"}, {"ref", ref}, {"state", "Cancelled"}, {"filled", 1}};
    report(line);
    pos(1, 21850.0);
    EXPECT_EQ(slice->reason, "the slice exit failed - the rest has no stop at the broker");
    const broker::RoutedOrder* o = r->find(ref);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->note, "the exit order was cancelled by NinjaTrader - 1 contract is still open and UNPROTECTED, use "
                       "Close/PANIC");
    EXPECT_EQ(p->share(*slice), 1) << "the unfilled contract is still the slice's";
    const size_t said = notes.size();
    report(line);
    EXPECT_EQ(notes.size(), said) << "a repeated line changes nothing";
    EXPECT_EQ(p->share(*slice), 1);
  }
  {
    SCOPED_TRACE("a complete fill shows the exit without a reduction");
    r->orders().clear();
    make_protector();
    standing("ga", 2);
    auto slice = standing("gb", 1, 1);
    pos(3, 21850.0);
    legs_cancelled("gb");
    p->begin_exit("gb", 1, 3);
    const std::string ref = exit_order(1);
    p->exit_order("gb", ref, 1);
    p->exit_sent("gb", 1, EXIT_SENT);
    // The complete fill is proof enough. The position stays at 3 because of the extra purchase, so
    // an exit judged by the reduction from 3 to 2 would appear overdue after the settle time.
    report({{"type", "order"}, {"id", "x2"}, {"ref", ref}, {"state", "Filled"}, {"filled", 1}});
    pos(3, 21850.0);  // a contract was bought at the same moment
    clock += EXIT_SETTLE_MS + 1;
    EXPECT_EQ(p->share(*slice), 0) << "shown, so not overdue";
    run_jobs(p->sweep(clock));
    EXPECT_EQ(p->find("gb"), nullptr);
    EXPECT_EQ(slice->reason, "exited at market - the line was dragged through the price");
  }
}

TEST_F(ProtectTest, AStopFromTheChartIsClaimedAndCompletedIntoAPair) {
  pos(1, 21850.0);
  // The claim creates the group before any order line exists for it. The leg line that follows
  // must find this group by its id, otherwise the position would have two automatic groups.
  auto g = p->claim("Sim101", NQ, true, "gq-1", 1, 21840.0, std::nullopt);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->state, "frozen");
  EXPECT_EQ(g->reason, "placed from the chart - it stands, automation off");
  EXPECT_EQ(p->auto_group("Sim101", NQ, true), g);
  standing("gq-1", 1);  // its stop leg's line finds the claimed group
  EXPECT_EQ(p->live_groups().size(), 1u);
  EXPECT_EQ(p->legs_of(*g), std::make_pair(std::optional<double>(21840.0), std::optional<double>()));

  // Refusals leave a sentence and send nothing.
  EXPECT_FALSE(p->complete(g, "stop", 21841.0, clock));
  EXPECT_EQ(g->reason, "this bracket already carries a stop loss");
  EXPECT_FALSE(p->complete(g, "limit", 21860.0, clock));
  EXPECT_EQ(g->reason, "a protective leg is either a stop or a target");
  EXPECT_FALSE(p->complete(g, "target", std::nullopt, clock));
  EXPECT_EQ(g->reason, "completing the bracket needs a price");

  legs_work();
  on["cancelgroup"] = [this](const json& c) { receipt(c, true, {{"count", 1}}); };
  // `complete` marks the group in flight before the job runs, so `auto_group` offers nothing while
  // `auto_busy` is true. A caller can thus tell a pair under construction from a position without
  // a bracket, and does not place a second one.
  auto job = p->complete(g, "target", 21860.0, clock);
  ASSERT_TRUE(job);
  EXPECT_EQ(p->auto_group("Sim101", NQ, true), nullptr) << "in flight";
  EXPECT_TRUE(p->auto_busy("Sim101", NQ, true));
  // The lone stop is cancelled and both legs go out together under a new group id, with the stop
  // at its old price. The frozen switch passes to the new group, so completing a pair does not
  // turn automation on.
  run_jobs({*job});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["cmd"], "cancelgroup");
  EXPECT_EQ(sent[0]["group"], "gq-1");
  EXPECT_EQ(sent[1]["cmd"], "bracket");
  EXPECT_EQ(sent[1]["qty"], 1);
  EXPECT_EQ(sent[1]["slPrice"], 21840.0);
  EXPECT_EQ(sent[1]["tpPrice"], 21860.0);
  const auto pair = p->auto_group("Sim101", NQ, true);
  ASSERT_TRUE(pair);
  EXPECT_NE(pair->group, "gq-1");
  EXPECT_TRUE(pair->frozen) << "keeps the old group's automation switch";
  EXPECT_EQ(p->live_groups().size(), 1u) << "no second automatic group";
  EXPECT_FALSE(p->auto_busy("Sim101", NQ, true));

  // A retired identifier is never claimed again.
  EXPECT_EQ(p->claim("Sim101", NQ, true, "gq-1", 1, 21840.0, std::nullopt), nullptr);
  EXPECT_EQ(p->live_groups().size(), 1u);
}

TEST_F(ProtectTest, CompletingCoversTheShareAndFindsTheYoungestSliceLackingTheRole) {
  pos(2, 21850.0);
  auto g = p->claim("Sim101", NQ, true, "gq-1", 2, 21840.0, std::nullopt);
  standing("gq-1", 2);
  // The last argument is the quantity wanted. 1 against a bracket of 2 is refused, while 0 leaves
  // the choice to the group and covers its full 2 contracts.
  EXPECT_FALSE(p->complete(g, "target", 21860.0, clock, 1));
  EXPECT_EQ(g->reason,
            "a stop and a target must cover the same quantity - this bracket covers 2 contract(s), not 1");
  legs_work();
  on["cancelgroup"] = [this](const json& c) { receipt(c, true, {{"count", 1}}); };
  auto job = p->complete(g, "target", 21860.0, clock, 0);
  ASSERT_TRUE(job);
  run_jobs({*job});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["qty"], 2);

  // Slices: the second leg joins the slice placed last.
  r->orders().clear();
  make_protector();
  standing("ga", 1, 1);
  standing("gb", 1, 1);
  pos(2, 21850.0);
  // Both slices lack a target, and the one created last is chosen.
  EXPECT_EQ(p->needs_leg("Sim101", NQ, true, "target")->group, "gb");
  EXPECT_EQ(p->needs_leg("Sim101", NQ, true, "stop"), nullptr) << "both stops stand";
}

// A group is dead once its legs are cancelled while the contract is still held: it is listed as
// live but covers nothing, so the whole position of 1 shows as uncovered.
TEST_F(ProtectTest, AGroupWhoseLegsWereAllCancelledIsDead) {
  auto g = standing("ga", 1);
  pos(1, 21850.0);
  EXPECT_FALSE(p->dead(*g));
  legs_cancelled("ga");
  EXPECT_TRUE(p->legless(*g));
  EXPECT_TRUE(p->dead(*g));
  ASSERT_EQ(p->dead_groups("Sim101", NQ, true).size(), 1u);
  EXPECT_EQ(json_out::compact(p->block()["uncovered"][0]["qty"]), "1") << "a legless group covers nothing";
  // An empty reason is replaced by a default text. The id remains known as retired, so a late line
  // carrying it does not bring the group back.
  p->retire_group(g, "");
  EXPECT_EQ(g->reason, "replaced");
  EXPECT_TRUE(p->live_groups().empty());
  standing("ga", 1);
  EXPECT_TRUE(p->live_groups().empty()) << "a late line of a retired group builds no ghost";
}

// From 100.0 with a tick of 0.25, a trail of 8 ticks gives the stop 98.0 although no separate stop
// distance is set, and 12 ticks give the target 103.0. A fixed stop switches off the tick
// calculation for both legs: the target becomes empty even though `tp_ticks` is still 12.
TEST(ProtectLevels, TicksGiveTheLevelsAndFixedPricesWin) {
  Group g;
  g.side = "buy";
  g.entry_price = 100.0;
  g.trail_ticks = 8;
  g.tp_ticks = 12;
  EXPECT_EQ(g.levels(0.25), (std::pair<std::optional<double>, std::optional<double>>{98.0, 103.0}));
  g.fixed_stop = 4500.0;
  EXPECT_EQ(g.levels(0.25), (std::pair<std::optional<double>, std::optional<double>>{4500.0, std::nullopt}));
  // An unknown root falls back to a tick of 0.25. `root_of` ignores leading blanks and letter case
  // and drops the contract month.
  EXPECT_EQ(tick_of("ZZ 09-26"), 0.25);
  EXPECT_EQ(root_of(" nq 09-26"), "NQ");
}

}  // namespace
}  // namespace qzv::protect
