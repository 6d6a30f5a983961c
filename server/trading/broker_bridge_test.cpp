// The router against a scripted bridge: `send` records each command line and a
// responder posts the bridge's reports onto the loop after the send, the way a
// socket would deliver them; the clock is injected and the store is real.
#include <SQLiteCpp/SQLiteCpp.h>

#include "testing/fault_vfs.hpp"
#include "trading/broker_bridge_fixture.hpp"

#include "testing/log_capture.hpp"

namespace qzv::broker {
namespace {

namespace asio = boost::asio;

using bridge_test::BridgeTest;
using bridge_test::NQ;
using bridge_test::T;
using bridge_test::row;

// ---- a market order from the command line to the fill row ------------------------------------

TEST_F(BridgeTest, MarketOrderOnASimulationAccountRoundTrip) {
  roster();
  r->select("nt", "", "Sim101", clock);
  // Differs from the clock's T, so the fill row's stamp shows which of the two was used.
  const int64_t exec_ts = T + 5;
  // The four reports run inside one loop handler, so the waiting submit cannot resume between them
  // and finds the order already filled.
  responder = [&](const json& c) {
    if (c.value("cmd", "") != "order") return;
    const std::string ref = c["ref"];
    report({{"type", "routed"}, {"ref", ref}, {"ok", true}, {"id", "123"}});
    report({{"type", "order"}, {"id", "123"}, {"ref", ref}, {"state", "Filled"}, {"account", "Sim101"},
            {"symbol", NQ}, {"action", "buy"}, {"otype", "market"}, {"qty", 1}, {"filled", 1}});
    report({{"type", "exec"}, {"id", "e1"}, {"orderId", "123"}, {"account", "Sim101"}, {"symbol", NQ},
            {"action", "buy"}, {"qty", 1}, {"price", 21850.25}, {"commission", 0.52}, {"ts", exec_ts}});
    report({{"type", "pos"}, {"account", "Sim101"}, {"symbol", NQ}, {"qty", 1}, {"avg", 21850.25}, {"ts", exec_ts}});
  };
  const json answer = run(r->submit(market()));
  ASSERT_EQ(sent.size(), 1u);
  const std::string line = json_out::compact(sent[0]);
  const std::string ref = sent[0]["ref"];
  EXPECT_TRUE(std::regex_match(ref, std::regex("^nt-[0-9a-f]+-o[0-9]+$"))) << ref;
  // Compared as text, so key order, the explicit nulls for absent prices and the empty oco and
  // label are all part of what is checked.
  EXPECT_EQ(line, "{\"cmd\":\"order\",\"ref\":\"" + ref +
                      "\",\"qty\":1,\"limit\":null,\"stop\":null,\"account\":\"Sim101\",\"symbol\":\"NQ 09-26\","
                      "\"action\":\"buy\",\"otype\":\"market\",\"tif\":\"day\",\"oco\":\"\",\"label\":\"\"}");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["route"], "nt");
  EXPECT_EQ(answer["live"], false);
  EXPECT_TRUE(answer["armed"].is_null());
  // The answer lists no fills although the execution has been recorded by now; the fill is read
  // from the store below.
  EXPECT_EQ(answer["fills"], json::array());
  EXPECT_EQ(answer["order"]["status"], "filled");
  EXPECT_EQ(answer["order"]["id"], "123");

  auto rows = fills();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["side"], "buy");
  EXPECT_EQ(rows[0]["qty"], 1);
  EXPECT_DOUBLE_EQ(rows[0]["price"].get<double>(), 21850.25);
  EXPECT_EQ(rows[0]["order_id"], "123");
  EXPECT_EQ(rows[0]["order_type"], "market");
  EXPECT_DOUBLE_EQ(rows[0]["commission"].get<double>(), 0.52);
  EXPECT_EQ(rows[0]["position"], 0);
  // No position was known before this execution, so the row's position of 0 is marked as unproven
  // by a null pos_known.
  EXPECT_TRUE(rows[0]["pos_known"].is_null()) << "the first execution after a start is never anchored";
  EXPECT_EQ(rows[0]["ts"], exec_ts) << "no data clock: the execution's own stamp";
  auto submits = audit("submit");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0]["detail"], "about to send tif=day");
  auto orders = audit("order");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0]["ok"], 1);
  EXPECT_EQ(orders[0]["detail"], "armed=0 tif=day");
  EXPECT_EQ(orders[0]["order_id"], "123");

  // The same execution again, then after a restart on the same store: one row.
  const json e1 = {{"type", "exec"}, {"id", "e1"}, {"orderId", "123"}, {"account", "Sim101"}, {"symbol", NQ},
                   {"action", "buy"}, {"qty", 1}, {"price", 21850.25}, {"ts", exec_ts}};
  report(e1);
  EXPECT_EQ(fills().size(), 1u);
  // The router goes first because it works on the store, and the file is closed before it is
  // opened again.
  r.reset();
  store.reset();  // one store on the file at a time, as in the server
  store = std::make_unique<store::Store>(dir / "ostrel.sqlite");
  make_router();
  report(e1);
  EXPECT_EQ(fills().size(), 1u);
  // The new router starts with an empty execution list, so the repeat can only have been
  // recognised from the ids kept in the store.
  EXPECT_TRUE(r->execs().empty()) << "a repeat is ignored whole";
  json e2 = e1;
  e2["id"] = "e2";
  report(e2);
  EXPECT_EQ(fills().size(), 2u);
  // An execution without id is never a repeat.
  json bare = e1;
  // Two rows exist by now, e1 and e2. The two reports without an id add one each, though they are
  // identical, which makes four.
  bare.erase("id");
  report(bare);
  report(bare);
  EXPECT_EQ(fills().size(), 4u);
}

// A disk that refuses the execution's row: the row and its id wait together, a
// replay meanwhile is still a repeat, and once the disk takes them the row is in
// the file once.
TEST_F(BridgeTest, AnExecutionWhoseRowFailsIsWrittenLaterAndCountedOnce) {
  // The store runs on a file system that can be told to fail, and on a file of its own, so the
  // fixture's first database stays out of it.
  testing::FaultVfs vfs("qzv-fault-broker");
  store::Options options;
  options.vfs = vfs.name();
  r.reset();
  store = std::make_unique<store::Store>(dir / "faulty.sqlite", options);
  make_router();
  roster();
  const json e1 = {{"type", "exec"}, {"id", "e1"}, {"orderId", "123"}, {"account", "Sim101"}, {"symbol", NQ},
                   {"action", "buy"}, {"qty", 1}, {"price", 21850.25}, {"ts", T + 5}};
  // From the first write on, SQLite is told the disk is full, until clear() below.
  vfs.fail_from(testing::FaultVfs::Op::write, 1, SQLITE_FULL);
  report(e1);
  // False means that rows are still waiting for the disk; the report itself was consumed normally.
  EXPECT_FALSE(store->settle());
  EXPECT_EQ(store->unstored().fills, 1);
  EXPECT_TRUE(r->status_block(T).value("unstored", "").starts_with("1 fill rows not stored yet: "));
  EXPECT_EQ(fills().size(), 1u) << "the readers see the kept row";

  // The platform replays it (a new router, as after a reconnect that lost the ring).
  r.reset();
  make_router();
  roster();
  report(e1);
  EXPECT_TRUE(r->execs().empty()) << "a replay of a kept execution is a repeat";
  vfs.clear();
  ASSERT_TRUE(store->settle());
  EXPECT_FALSE(r->status_block(T).contains("unstored"));
  // Once more after the write succeeded: the id is now known from the file and still counts as a
  // repeat.
  report(e1);
  EXPECT_TRUE(r->execs().empty());
  // Closed explicitly because `vfs` is a local and ends before the store member does; the file is
  // then also free to be read on its own.
  store->close();
  // A separate read-only connection sees what really reached the file, not rows held in the
  // store's memory.
  SQLite::Database db((dir / "faulty.sqlite").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM sim_fills").getInt(), 1);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM bridge_exec_ids WHERE exec_id = 'e1'").getInt(), 1);
}

TEST_F(BridgeTest, ExecutionIdsOlderThanTheCutArePruned) {
  // One day past the 30-day cut used below. The LL suffix is needed: 31 * 86400000 is 2678400000,
  // more than a 32-bit int holds.
  ASSERT_TRUE(store->log_bridge_exec("A", "old", T - 31LL * 86400000, nullptr));
  ASSERT_TRUE(store->log_bridge_exec("A", "new", T, nullptr));
  // The return value tells new from repeat: true when the id was recorded, false when that account
  // already had it.
  EXPECT_FALSE(store->log_bridge_exec("A", "new", T, nullptr));
  EXPECT_TRUE(store->log_bridge_exec("B", "new", T, nullptr)) << "ids are per account";
  // Returns the number of ids removed. Just "old" lies before the cut; both "new" entries are
  // stamped T.
  EXPECT_EQ(store->prune_bridge_exec_ids(T - 30LL * 86400000), 1);
  EXPECT_FALSE(store->bridge_exec_seen("A", "old"));
  EXPECT_TRUE(store->bridge_exec_seen("A", "new"));
}

TEST_F(BridgeTest, EqualExecutionIdsOnTwoAccountsAreTwoFills) {
  roster();
  const json e1 = {{"type", "exec"}, {"id", "e1"}, {"account", "Sim101"}, {"symbol", NQ},
                   {"action", "buy"},  {"qty", 1},   {"price", 21850.25}, {"ts", T}};
  // Same id, different account. Neither report names an order, so account and execution id are
  // what can tell the two fills apart.
  json other = e1;
  other["account"] = "Live1";
  report(e1);
  report(other);
  report(e1);
  EXPECT_EQ(fills("Sim101").size(), 1u);
  EXPECT_EQ(fills("Live1").size(), 1u) << "the ring keys by account and id, as the store does";
  EXPECT_EQ(r->execs().size(), 2u);
}

TEST_F(BridgeTest, AnExecutionLargerThanItsOrderStandsAndIsRecorded) {
  roster();
  struct Case {
    int64_t exec_qty;
    bool overfill;
  };
  // Both cases have an order for 1: an execution of 3 exceeds it, an execution of 1 fills it
  // exactly and must leave no audit row and no log line.
  for (const Case c : {Case{3, true}, Case{1, false}}) {
    SCOPED_TRACE(c.exec_qty);
    r->orders().clear();
    // A new database per case keeps the counts of fills and audit rows at this case's own. The
    // same router picks it up through its store lambda.
    store = std::make_unique<store::Store>(dir / ("overfill" + std::to_string(c.exec_qty) + ".sqlite"));
    testing::LogCapture trade_log("qzv.trade");
    RoutedOrder o;
    o.ref = "nt-x-o" + std::to_string(c.exec_qty);
    o.id = "id" + std::to_string(c.exec_qty);
    o.account = "Sim101";
    o.symbol = NQ;
    o.side = "buy";
    o.otype = "market";
    o.qty = 1;
    o.created = o.updated = clock;
    r->orders().push_back(o);
    r->by_id()[o.id] = o.ref;
    // The order is reported filled before its execution arrives, so the two sources overlap and
    // their quantities must not be added: a reported 1 and an execution of 3 give 3, not 4.
    report({{"type", "order"}, {"id", o.id}, {"state", "Filled"}, {"filled", 1}});
    // The position trace carries over between the cases, so the change is compared and not the
    // total: the trace goes from 0 to 3, then from 3 to 4.
    const int64_t before = r->execs().empty() ? 0 : r->execs().back()["after"].get<int64_t>();
    report({{"type", "exec"}, {"id", "x" + o.id}, {"orderId", o.id}, {"account", "Sim101"}, {"symbol", NQ},
            {"action", "buy"}, {"qty", c.exec_qty}, {"price", 21850.25}, {"ts", T}});
    auto rows = fills();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["qty"], c.exec_qty) << "the platform's execution is kept as reported";
    EXPECT_EQ(r->execs().back()["after"].get<int64_t>() - before, c.exec_qty);
    EXPECT_EQ(r->find(o.id)->filled, c.exec_qty);
    // A later report of the order keeps what the executions add up to.
    report({{"type", "order"}, {"id", o.id}, {"state", "Filled"}, {"filled", 1}});
    EXPECT_EQ(r->find(o.id)->filled, c.exec_qty);
    auto rec = audit("exec");
    if (c.overfill) {
      ASSERT_EQ(rec.size(), 1u);
      EXPECT_EQ(rec[0]["reason"], "overfill");
      EXPECT_EQ(rec[0]["qty"], 3);
      EXPECT_EQ(rec[0]["detail"], "overfill: executions add up to 3 against an order of 1 (execution xid3)");
      EXPECT_NE(trade_log.text().find("warning NQ 09-26 nt-x-o3 (Sim101): overfill: executions add up to 3"),
                std::string::npos)
          << trade_log.text();
    } else {
      EXPECT_TRUE(rec.empty());
      EXPECT_EQ(trade_log.text(), "");
    }
  }
}

TEST_F(BridgeTest, AStopOnTheWrongSideOfTheQuoteIsNeverSent) {
  roster();
  r->select("nt", "", "Sim101", clock);
  json quote = json::object();
  // Captures the variable by reference, so assigning `quote` changes the market the router sees;
  // an empty object stands for no quote.
  r->set_quotes([&](const std::string&) { return quote; });
  OrderRequest stop = market();
  stop.type = "stop";
  // Below the market, so wrong for a buy: 21840 against a last price and an ask of 21850.25.
  stop.stop_price = 21840.0;
  // Refused like the paper engine refuses it, before anything goes out.
  quote = {{"bid", 21850.0}, {"ask", 21850.25}, {"last", 21850.25}, {"ts", clock}};
  json a = run(r->submit(stop));
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["reason"], "input");
  EXPECT_EQ(a["error"], "A buy stop must sit above the market (currently 21850,25).");
  OrderRequest sell = stop;
  sell.side = "sell";
  sell.stop_price = 21851.0;
  // The sell side is measured against the bid: the message names 21850,00, while ask and last are
  // both 21850.25.
  EXPECT_EQ(run(r->submit(sell))["error"], "A sell stop must sit below the market (currently 21850,00).");
  EXPECT_TRUE(sent.empty());
  auto rejects = audit("reject");
  ASSERT_EQ(rejects.size(), 2u);
  // Newest first, so index 1 is the refused buy stop.
  EXPECT_EQ(rejects[1]["reason"], "input");
  // A stop on the right side goes; without a quote the platform judges it.
  stop.stop_price = 21851.0;
  // No responder is set, so the order stays unanswered; what counts here is that the command went
  // out.
  run(r->submit(stop));
  EXPECT_EQ(sent.size(), 1u);
  quote = json::object();
  // The same price that was refused above now passes, because there is no quote to hold it
  // against.
  stop.stop_price = 21840.0;
  run(r->submit(stop));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["stop"], 21840.0);
}

TEST_F(BridgeTest, PricesBeyondAnyContractAreRefusedBeforeSending) {
  roster();
  r->select("nt", "", "Sim101", clock);
  // All three are finite doubles: 1e308 is near the top of the range, the others are 2^63 and
  // 2^64, just past what signed and unsigned 64-bit integers hold. They are refused with the same
  // message as a number that is not finite.
  for (double v : {1e308, 9223372036854775808.0, 18446744073709551616.0}) {
    OrderRequest o = market();
    o.type = "limit";
    o.price = v;
    json a = run(r->submit(o));
    EXPECT_EQ(a["error"], "Limit price must be a finite number.") << v;
    EXPECT_EQ(a["reason"], "input");
    o.type = "stop";
    o.price = nullptr;
    o.stop_price = v;
    EXPECT_EQ(run(r->submit(o))["error"], "Stop price must be a finite number.") << v;
  }
  EXPECT_TRUE(sent.empty());
  // The refusal comes before an order is created, so nothing is left behind to time out later.
  EXPECT_TRUE(r->orders().empty());
}

// ---- receipts and the broker's first word ----------------------------------------------------

TEST_F(BridgeTest, ReceiptPoliciesGiveTheirAnswersAndAuditRows) {
  struct Case {
    std::string name;
    std::function<void(const std::string& ref)> answer;
    bool deliver;
    std::string reason, error, detail;
  };
  // One row per way a submit can end without success. An empty detail means that the audit row's
  // detail is not compared for that case.
  const std::vector<Case> cases = {
      {"receipt, no report",
       [&](const std::string& ref) { report({{"type", "routed"}, {"ref", ref}, {"ok", true}, {"id", "9"}}); }, true,
       "no_receipt", "Order is unconfirmed - no order event from NinjaTrader after the receipt.",
       "no order event from NinjaTrader after the receipt"},
      {"receipt, then Submitted",
       [&](const std::string& ref) {
         // The receipt arrives, but Submitted counts as pending and not as the broker's
         // acknowledgement, so the reason is still no_receipt and the message names the state.
         report({{"type", "routed"}, {"ref", ref}, {"ok", true}, {"id", "10"}});
         report({{"type", "order"}, {"id", "10"}, {"ref", ref}, {"state", "Submitted"}, {"account", "Sim101"}});
       },
       true, "no_receipt",
       "Order is unconfirmed - NinjaTrader has not acknowledged the order (state=Submitted) - the broker has not "
       "answered.",
       ""},
      {"refusal",
       [&](const std::string& ref) {
         // An explicit refusal has its own reason, and the bridge's text is passed on unchanged as
         // error and detail.
         report({{"type", "routed"}, {"ref", ref}, {"ok", false}, {"msg", "Account locked"}});
       },
       true, "refused", "Account locked", "Account locked"},
      {"no receipt", [](const std::string&) {}, true, "no_receipt", "Order is unconfirmed - no receipt from NinjaTrader.",
       "no receipt from NinjaTrader"},
      {"not delivered", [](const std::string&) {}, false, "send",
       "Order is unconfirmed - command could not be delivered.", "command could not be delivered"},
  };
  roster();
  r->select("nt", "", "Sim101", clock);
  for (const auto& c : cases) {
    deliver = c.deliver;
    // Holds the loop variable by reference. That works because run() empties the loop before the
    // next case begins.
    responder = [&](const json& cmd) {
      if (cmd.value("cmd", "") == "order") c.answer(cmd["ref"]);
    };
    const json a = run(r->submit(market()));
    EXPECT_EQ(a["ok"], false) << c.name;
    EXPECT_EQ(a["reason"], c.reason) << c.name;
    EXPECT_EQ(a["error"], c.error) << c.name;
    auto rows = audit("order");
    ASSERT_FALSE(rows.empty());
    // Audit rows pile up over the cases; newest first, index 0 belongs to the submit just made.
    EXPECT_EQ(rows[0]["reason"], c.reason) << c.name;
    if (!c.detail.empty()) EXPECT_EQ(rows[0]["detail"], c.detail) << c.name;
    clock += 61000;  // out of the rate window
  }
}

TEST_F(BridgeTest, APendingOrderTimesOutAtTenSecondsOnTheTick) {
  roster();
  r->select("nt", "", "Sim101", clock);
  // Admission creates the pending order without sending a command, so no receipt can come and the
  // tick alone decides its fate.
  Admission a = r->admit_order(market());
  ASSERT_TRUE(a.order);
  const std::string ref = a.order->ref;
  // One millisecond short of the limit the order is still pending; at exactly 10000 ms it is given
  // up, so the limit itself counts as expired.
  clock = T + 9999;
  run_void(r->tick());
  EXPECT_EQ(r->find(ref)->state, "pending");
  clock = T + 10000;
  run_void(r->tick());
  EXPECT_EQ(r->find(ref)->state, "unconfirmed");
  EXPECT_EQ(r->find(ref)->msg, "no receipt from NinjaTrader");
  auto rows = audit("timeout");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["reason"], "no_receipt");
  EXPECT_EQ(rows[0]["ok"], 0);
  // With a platform state the message names it.
  Admission b = r->admit_order(market());
  // Admitted and reported at T + 10000, this order runs out at T + 20000. Submitted leaves it
  // pending, so the timeout still applies.
  report({{"type", "order"}, {"id", "5"}, {"ref", b.order->ref}, {"state", "Submitted"}, {"ts", clock}});
  clock += 10000;
  run_void(r->tick());
  EXPECT_EQ(r->find(b.order->ref)->msg, "no acknowledgement from NinjaTrader (state=Submitted)");
}

// ---- order reports: ghosts, echoes, echo owners ------------------------------------------------

TEST_F(BridgeTest, GhostOfTheCreationReportGoesWhenTheOwnOrderLearnsItsId) {
  roster();
  r->select("nt", "", "Sim101", clock);
  Admission a = r->admit_order(market());
  // The report has neither a ref nor a known id, so the router cannot tie it to the order just
  // admitted and keeps it as ext:77. Side BUY is stored as buy.
  report({{"type", "order"}, {"id", "77"}, {"state", "Initialized"}, {"account", "Sim101"}, {"symbol", NQ},
          {"action", "BUY"}, {"otype", "Market"}, {"qty", 1}});
  const RoutedOrder* ghost = r->find("ext:77");
  ASSERT_TRUE(ghost);
  EXPECT_TRUE(ghost->external);
  EXPECT_TRUE(ghost->echo);
  EXPECT_EQ(ghost->side, "buy");
  EXPECT_EQ(r->orders().size(), 2u);
  // The receipt is the first line to connect ref and id 77. The ghost is dropped and the id then
  // leads to the own order.
  report({{"type", "routed"}, {"ref", a.order->ref}, {"ok", true}, {"id", "77"}});
  EXPECT_EQ(r->orders().size(), 1u) << "one order, not two";
  EXPECT_EQ(r->find("77")->ref, a.order->ref);
}

TEST_F(BridgeTest, EchoUnderAClientIdRetiresWhenTheOrderReportsABrokerId) {
  roster();
  r->select("nt", "", "Sim101", clock);
  Admission a = r->admit_order(market());
  // No ref, so this becomes an external echo under c1. The next report differs from it in id and
  // account alone.
  report({{"type", "order"}, {"id", "c1"}, {"state", "Initialized"}, {"account", "Sim101"}, {"symbol", NQ},
          {"action", "buy"}, {"otype", "market"}, {"qty", 1}});
  // Another account's echo never matches.
  report({{"type", "order"}, {"id", "c2"}, {"state", "Initialized"}, {"account", "Live1"}, {"symbol", NQ},
          {"action", "buy"}, {"otype", "market"}, {"qty", 1}});
  ASSERT_EQ(r->orders().size(), 3u);
  // This line carries the ref but a third id, b1, so no id links it to c1. The echo has to be
  // matched by what it describes, and the account is what spares c2.
  report({{"type", "order"}, {"id", "b1"}, {"ref", a.order->ref}, {"state", "Working"}, {"account", "Sim101"},
          {"symbol", NQ}, {"action", "buy"}, {"otype", "market"}, {"qty", 1}});
  EXPECT_EQ(r->orders().size(), 2u);
  EXPECT_FALSE(r->find("ext:c1"));
  EXPECT_TRUE(r->find("ext:c2"));
  EXPECT_EQ(r->find("c1")->ref, a.order->ref) << "the client id points to the order";
  EXPECT_EQ(r->find("b1")->state, "working");
}

TEST_F(BridgeTest, CreationReportOfAProtectiveLegBindsToItsOnePendingLeg) {
  roster();
  // A pending leg with its label but without id, group or reduce-only flag, so the assertions
  // below show what adopting the report fills in.
  auto leg = [&](const std::string& ref) {
    RoutedOrder o;
    o.ref = ref;
    o.account = "Sim101";
    o.symbol = NQ;
    o.side = "sell";
    o.otype = "stop";
    o.qty = 1;
    o.label = "zq:g1:sl";
    o.created = o.updated = clock;
    r->orders().push_back(o);
  };
  // No ref and no quantity: account, symbol and the order name are what is left to find the leg
  // by.
  const json echo = {{"type", "order"}, {"id", "55"}, {"state", "Initialized"}, {"account", "Sim101"},
                     {"symbol", NQ},   {"oname", "zq:g1:sl"}};
  leg("nt-x-p1");
  report(echo);
  EXPECT_EQ(r->orders().size(), 1u) << "adopted, no external order";
  EXPECT_EQ(r->find("55")->ref, "nt-x-p1");
  EXPECT_EQ(r->find("nt-x-p1")->id, "") << "an adopted leg only indexes the id";
  EXPECT_EQ(r->find("nt-x-p1")->group, "g1");
  EXPECT_TRUE(r->find("nt-x-p1")->reduce_only);

  r->orders().clear();
  // The index still leads from 55 to nt-x-p1, a ref that is planted again below, so it must be
  // emptied along with the list.
  r->by_id().clear();
  leg("nt-x-p1");
  leg("nt-x-p2");
  report(echo);
  // Two legs carry the same label, so the report could belong to either. The router does not pick
  // one: two legs and one external echo make three.
  EXPECT_EQ(r->orders().size(), 3u) << "two candidates: an external echo";
  EXPECT_TRUE(r->find("ext:55")->echo);
}

TEST_F(BridgeTest, ReportFieldsStateWordsAndTheWatcher) {
  roster();
  struct Case {
    std::string word, state;
  };
  // Each word arrives under an id of its own. Case does not matter, and Unknown becomes stale: the
  // order is kept, its state in doubt.
  for (const Case& c : std::vector<Case>{{"PartFilled", "working"}, {"partfilled", "working"}, {"Unknown", "stale"},
                                         {"Submitted", "pending"}, {"Cancelled", "cancelled"}}) {
    report({{"type", "order"}, {"id", "x-" + c.word}, {"state", c.word}, {"account", "Sim101"}});
    EXPECT_EQ(r->find("x-" + c.word)->state, c.state) << c.word;
  }
  report({{"type", "order"}, {"id", "L"}, {"state", "Working"}, {"limit", 21000.5}, {"stop", 0}, {"qty", 2}});
  // A partial report without a state: fields that cannot be read leave the stored values alone,
  // here limit 21000.5 and quantity 2.
  report({{"type", "order"}, {"id", "L"}, {"limit", "bad"}, {"qty", "x"}});
  EXPECT_EQ(r->find("L")->limit, 21000.5) << "an unreadable price keeps the stored one";
  EXPECT_FALSE(r->find("L")->stop) << "0 means none";
  EXPECT_EQ(r->find("L")->qty, 2);

  int calls = 0;
  // The watcher is called from within the handling of an order report. Its exception must not
  // escape consume, or `report` below would fail the test.
  r->set_order_watcher([&](RoutedOrder& o) {
    ++calls;
    if (o.id == "W") throw std::runtime_error("boom");
  });
  report({{"type", "order"}, {"id", "W"}, {"state", "Working"}, {"account", "Sim101"}, {"symbol", NQ}});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r->find("W")->state, "working") << "the order is updated all the same";
  auto rows = audit("protect");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["detail"], "watcher error: boom");
  // The failure is kept in two places: an audit row under protect and this counter.
  EXPECT_EQ(r->store_errors(), 1);
  // An unknown type and a line that is not an object are turned down with false, not with an
  // exception.
  EXPECT_FALSE(r->consume(json{{"type", "quote"}}));
  EXPECT_FALSE(r->consume(json::array()));
}

// ---- order snapshots ---------------------------------------------------------------------------

TEST_F(BridgeTest, TwoSnapshotsWithoutAnOpenOrderMakeItStaleThenAbsent) {
  roster();
  r->select("nt", "", "Sim101", clock);
  Admission a = r->admit_order(market());
  Admission fresh = r->admit_order(market());
  const std::string ref = a.order->ref;
  // Five seconds without news puts the first order outside the grace period, while the second, at
  // 1.5 seconds, is still inside it.
  r->orders().front().updated = T - 5000;
  fresh.order->updated = T - 1500;  // inside the grace: untouched
  report({{"type", "orders"}, {"account", "Sim101"}, {"ts", T}});  // no `complete`: ignored
  EXPECT_EQ(r->find(ref)->state, "pending");
  // Complete and without a single order: what is missing from it is really missing from the
  // platform's list.
  report({{"type", "orders"}, {"complete", true}, {"account", "Sim101"}, {"ts", T}});
  EXPECT_EQ(r->find(ref)->state, "stale");
  EXPECT_EQ(r->find(ref)->msg,
            "not in NinjaTrader's order snapshot - this server no longer knows whether it exists");
  EXPECT_EQ(fresh.order->state, "pending");
  EXPECT_TRUE(r->knows_orders("Sim101"));
  // One for the stale order and one for the fresh pending one. Dropping the stale order would
  // understate what may still fill.
  EXPECT_EQ(r->exposure("Sim101", NQ, 0, 0), 2) << "a stale order still counts";
  // The second miss changes the verdict from not knowing to knowing that the platform does not
  // hold the order.
  report({{"type", "orders"}, {"complete", true}, {"account", "Sim101"}, {"ts", T + 3000}});
  EXPECT_TRUE(r->find(ref)->absent);
  EXPECT_EQ(r->find(ref)->msg, "not in NinjaTrader's order snapshot - NinjaTrader does not hold this order");
  auto rows = audit("orders");
  ASSERT_EQ(rows.size(), 2u);
  // Newest first, so index 1 is the row of the first snapshot: one order in doubt, none declared
  // gone yet.
  EXPECT_EQ(rows[1]["detail"], "snapshot: 1 order(s) unaccounted for, 0 no longer at NinjaTrader");
}

// ---- executions, positions and the trace -------------------------------------------------------

TEST_F(BridgeTest, PositionTraceKindsAndAnchoring) {
  roster();
  // Reports one execution at the current clock and returns the trace entry it produced, with
  // `kind` and the position `after` it.
  auto exec = [&](const std::string& id, const std::string& side, int64_t qty, const std::string& order_id = "") {
    report({{"type", "exec"}, {"id", id}, {"orderId", order_id}, {"account", "Sim101"}, {"symbol", NQ},
            {"action", side}, {"qty", qty}, {"price", 21850.0}, {"ts", clock}});
    return r->execs().back();
  };
  auto pos = [&](int64_t qty, int64_t ts) {
    report({{"type", "pos"}, {"account", "Sim101"}, {"symbol", NQ}, {"qty", qty}, {"avg", 21850.0}, {"ts", ts}});
  };
  // A report of +3 that no execution explains becomes the trace after 2 s; a sell
  // of 1 by a limit order is then a target, and its report is proven.
  RoutedOrder lim;
  // The order has to be findable by its id, since the execution names just L1 and the kind target
  // follows from the order being a limit.
  lim.ref = "nt-x-o1";
  lim.id = "L1";
  lim.account = "Sim101";
  lim.otype = "limit";
  lim.state = "working";
  r->orders().push_back(lim);
  r->by_id()["L1"] = lim.ref;
  pos(3, clock);
  // More than 2 s with no execution to explain the report, so +3 is taken as the base: 3 - 1
  // leaves 2.
  clock += 2500;
  json e = exec("a", "sell", 1, "L1");
  EXPECT_EQ(e["kind"], "target");
  EXPECT_EQ(e["after"], 2);
  auto rows = fills();
  EXPECT_EQ(rows[0]["pos_known"], 1) << "a proven report anchors the row";
  EXPECT_EQ(rows[0]["position"], 2);
  // The trace stays anchored for the next execution on the same connection.
  clock += 100;
  // 2 - 2 reaches zero, which makes it a close.
  e = exec("b", "sell", 2);
  EXPECT_EQ(e["kind"], "close");
  EXPECT_EQ(fills()[0]["pos_known"], 1);
  EXPECT_EQ(fills()[0]["position"], 0);
  // A new connection drops the anchor.
  token = {2, std::nullopt, std::nullopt};
  e = exec("c", "buy", 1);
  EXPECT_EQ(e["kind"], "entry");
  EXPECT_TRUE(fills()[0]["pos_known"].is_null());
  // A reversal through zero is an entry.
  r->positions().clear();
  e = exec("d", "sell", 3);  // traced +1 -> -2
  EXPECT_EQ(e["kind"], "entry");
  EXPECT_EQ(e["after"], -2);
  e = exec("f", "buy", 3);
  EXPECT_EQ(e["kind"], "entry");
  EXPECT_EQ(e["after"], 1);
  // A companion report inside 2 s is discarded by the execution it belongs to.
  pos(0, clock);
  clock += 500;
  e = exec("g", "sell", 1);
  EXPECT_EQ(e["after"], 0);
  EXPECT_EQ(e["kind"], "close");
  // Quantity 0 writes no row.
  const size_t before = fills().size();
  report({{"type", "exec"}, {"id", "z"}, {"account", "Sim101"}, {"symbol", NQ}, {"action", "buy"}, {"qty", 0},
          {"price", 1.0}});
  EXPECT_EQ(fills().size(), before);
}

TEST_F(BridgeTest, JournalStampsComeFromTheDataClockNewestFirst) {
  roster();
  // Three behaviours by contract: the stamp unchanged, a failure, and a clock running 700 ms
  // behind.
  r->data_clock = [](const std::string& contract, int64_t stamp) -> int64_t {
    if (contract == "NQ MT5") return stamp;
    if (contract == "BAD") throw std::runtime_error("no clock");
    return stamp - 700;
  };
  report({{"type", "exec"}, {"id", "1"}, {"account", "Sim101"}, {"symbol", NQ}, {"action", "buy"}, {"qty", 1},
          {"price", 2.0}, {"ts", T}});
  report({{"type", "exec"}, {"id", "2"}, {"account", "MT5-1"}, {"symbol", "NQ MT5"}, {"action", "buy"}, {"qty", 1},
          {"price", 2.0}, {"ts", T}});
  // A clock that throws does not cost the fill; the execution's own stamp is used.
  report({{"type", "exec"}, {"id", "3"}, {"account", "Sim101"}, {"symbol", "BAD"}, {"action", "buy"}, {"qty", 1},
          {"price", 2.0}, {"ts", T}});
  // Newest first, so back() is the oldest row of Sim101, the NQ execution and not the BAD one.
  EXPECT_EQ(fills("Sim101").back()["ts"], T - 700);
  EXPECT_EQ(fills("MT5-1")[0]["ts"], T);
  // Looks up the journal's stamp from an execution's own. The unknown name "x" in the list does no
  // harm as long as another entry matches.
  EXPECT_EQ(r->journal_stamp({"x", "Sim101"}, NQ, T), T - 700);
  EXPECT_EQ(r->journal_stamp({"MT5-1"}, "NQ MT5", T), T);
  EXPECT_EQ(r->journal_stamp({"Sim101"}, "BAD", T), T);
  // One failure, from the execution on BAD; looking its stamp up afterwards added none.
  EXPECT_EQ(r->data_clock_errors(), 1);
  // One millisecond off finds nothing: the stamp has to match exactly, there is no nearest hit.
  EXPECT_FALSE(r->journal_stamp({"Sim101"}, NQ, T + 1));
}

// ---- connection changes ------------------------------------------------------------------------

TEST_F(BridgeTest, AGoneBridgeLeavesItsOrdersStaleAndEndsTheArming) {
  token = {1, 5, std::nullopt};
  // Rebuilt after the token is set, so that the router starts out with this connection and does
  // not take it for a change.
  make_router();
  roster();
  r->select("nt", "", "Live1", clock);
  ASSERT_EQ(r->arm("Live1", "Live1", clock)["ok"], true);
  // Plants a working order without an id; the account decides below whether it is affected by the
  // lost connection.
  auto working = [&](const std::string& ref, const std::string& account) {
    RoutedOrder o;
    o.ref = ref;
    o.account = account;
    o.symbol = account == "MT5-1" ? "NQ MT5" : NQ;
    o.state = "working";
    o.created = o.updated = clock;
    r->orders().push_back(o);
  };
  working("nt-x-o1", "MT5-1");
  working("nt-x-o2", "Sim101");
  report({{"type", "pos"}, {"account", "Sim101"}, {"symbol", NQ}, {"qty", 2}, {"avg", 1.0}});
  // MetaTrader 5 closes: the token changes, then its empty roster arrives.
  token = {1, std::nullopt, std::nullopt};
  // MT5-1 is missing from this roster. Together with the changed token, that marks its order as
  // unknown while orders and positions on the other connection stay as they are.
  report({{"type", "accounts"}, {"accounts", json::array({row("Sim101", true), row("Live1", false)})}});
  EXPECT_EQ(r->find("nt-x-o1")->state, "stale");
  EXPECT_EQ(r->find("nt-x-o1")->msg, "connection to MetaTrader 5 lost - state unknown");
  EXPECT_EQ(r->find("nt-x-o2")->state, "working") << "NinjaTrader's socket stayed";
  EXPECT_EQ(r->position_qty("Sim101", NQ), 2);
  EXPECT_FALSE(r->accounts().count("MT5-1"));
  // The arming ends although Live1 belongs to nt8, whose connection stayed: losing one bridge is
  // enough.
  auto disarms = audit("disarm");
  ASSERT_EQ(disarms.size(), 1u);
  EXPECT_EQ(disarms[0]["detail"], "bridge disconnected");
  // The next tick asks the account lists again.
  run_void(r->tick());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], (json{{"cmd", "accounts"}}));
}

// ---- the tick ----------------------------------------------------------------------------------

TEST_F(BridgeTest, TickAsksForAccountsOncePerConnectionThenTheOrderLists) {
  // A hello alone names no accounts, so there is nothing yet to ask order lists for.
  r->consume(json{{"type", "hello"}, {"version", "1.9"}, {"source", "nt8"}});
  run_void(r->tick());
  ASSERT_EQ(sent.size(), 1u) << "no roster yet: only the account list";
  EXPECT_EQ(json_out::compact(sent[0]), "{\"cmd\":\"accounts\"}");
  sent.clear();
  roster();
  clock += 1000;
  run_void(r->tick());
  ASSERT_EQ(sent.size(), 3u) << "one order-list query per roster account";
  // The queries go out in alphabetical order, not in the order in which the roster listed the
  // accounts.
  const std::vector<std::string> names = {"Live1", "MT5-1", "Sim101"};
  for (size_t i = 0; i < 3; ++i) {
    const std::string ref = sent[i]["ref"];
    EXPECT_TRUE(std::regex_match(ref, std::regex("^nt-[0-9a-f]+-o[0-9]+$")));
    EXPECT_EQ(json_out::compact(sent[i]), "{\"cmd\":\"orders\",\"ref\":\"" + ref + "\",\"account\":\"" + names[i] + "\"}");
  }
  sent.clear();
  // 29 s after the last round nothing is due; one more second completes the 30.
  clock += 29000;
  run_void(r->tick());
  EXPECT_TRUE(sent.empty());
  clock += 1000;
  run_void(r->tick());
  EXPECT_EQ(sent.size(), 3u) << "30 s later the snapshots are asked again";
  // A connection change asks for the account list again.
  sent.clear();
  // Another token means another connection, so the mark that the accounts were asked no longer
  // holds.
  token = {1, 7, std::nullopt};
  clock += 1000;
  run_void(r->tick());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], (json{{"cmd", "accounts"}}));
}

TEST_F(BridgeTest, AnUndeliveredQueryLeavesItsMarkUnset) {
  roster();
  // The commands are still recorded, but the send returns false. Both ticks therefore try the
  // account query again, which gives two entries.
  deliver = false;
  run_void(r->tick());
  run_void(r->tick());
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_FALSE(r->polls.asked_accounts);
  up = false;
  sent.clear();
  run_void(r->tick());
  EXPECT_TRUE(sent.empty()) << "no bridge, no query";
}

TEST_F(BridgeTest, TheTickNeverWaitsForAStuckSocket) {
  roster();
  gate = std::make_shared<asio::steady_timer>(ioc, std::chrono::hours(1));
  bool done = false;
  const auto start = std::chrono::steady_clock::now();
  // Spawned by hand because run_void would drive the loop until it has no work left, which means
  // waiting out the gate's hour.
  asio::co_spawn(ioc, r->tick(), [&](std::exception_ptr) { done = true; });
  ioc.restart();
  while (!done) ioc.poll_one();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Real time, not the injected clock: the tick has to return while its query is still hanging.
  EXPECT_LT(took, 0.05);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(r->accounts_query_running());
  // The next tick sends nothing of the kind still in flight.
  done = false;
  asio::co_spawn(ioc, r->tick(), [&](std::exception_ptr) { done = true; });
  while (!done) ioc.poll_one();
  // Still one: the query in flight blocks a second of its kind.
  EXPECT_EQ(sent.size(), 1u);
  // The send ends under a changed token: no mark, and the next tick sends again.
  token = {9, std::nullopt, std::nullopt};
  // Clearing `gate` lets later sends through at once; the copy is needed to cancel the timer that
  // the hanging send waits on.
  auto g = gate;
  gate.reset();
  g->cancel();
  // Runs what is ready without waiting, which is enough for the cancelled send to finish.
  ioc.poll();
  EXPECT_FALSE(r->accounts_query_running());
  // The send did succeed, but under a token that has changed since, so its result says nothing
  // about the present connection.
  EXPECT_FALSE(r->polls.asked_accounts);
  run_void(r->tick());
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_TRUE(r->polls.asked_accounts) << "delivered under the same token: marked";
}

}  // namespace
}  // namespace qzv::broker
