// Acting on bridge orders and getting out: cancels and their refusals, the change
// verdict, flatten with its clean-up and late clean-up, the emergency stop, the
// exit of one slice, and the bracket commands, against a scripted bridge.
#include <regex>

#include "trading/broker_bridge_fixture.hpp"
#include "trading/broker_internal.hpp"

namespace qzv::broker {
namespace {

using bridge_test::BridgeTest;
using bridge_test::NQ;
using bridge_test::row;
using bridge_test::T;

using ExitTest = bridge_test::ActingBridge;

// ---- the platform's refusal words ---------------------------------------------------------------

TEST(RefusalWords, TheThreePatternsDifferInKind) {
  // The three expectations belong to no_such_order, platform_error and already_settled, in that
  // order. Each text runs through all three, so a row also proves that the other two stay silent.
  struct Case {
    std::string text;
    bool none, error;
    std::optional<std::string> settled;
  };
  // The near misses mark the borders. "Unknown order" must open the text but ignores case. The
  // error words need their exact case and must stand as whole words, though blanks may lead.
  // "Already" needs an order number, allows trailing blanks and gives back the last word as it was
  // written.
  const std::vector<Case> cases = {
      {"unknown order: 123", true, false, {}},
      {"Unknown Order  '123'", true, false, {}},
      {"order not found: 9", true, false, {}},
      {"the order is unknown order: 1", false, false, {}},
      {"unknown orders", false, false, {}},
      {"Order 123 already Filled", false, false, "Filled"},
      {"ORDER 7 ALREADY cancelled  ", false, false, "cancelled"},
      {"Order 7 already Filled by someone", false, false, {}},
      {"Order already Filled", false, false, {}},
      {"  Order 7 already Filled", false, false, {}},
      {"OrderRejected: margin", false, true, {}},
      {"  UnableToChangeOrder", false, true, {}},
      {"UnableTo", false, false, {}},
      {"orderrejected", false, false, {}},
      {"OrderRejectedX", false, false, {}},
      {"Panic", false, true, {}},
      {"Account locked", false, false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::no_such_order(c.text), c.none) << c.text;
    EXPECT_EQ(detail::platform_error(c.text), c.error) << c.text;
    EXPECT_EQ(detail::already_settled(c.text), c.settled) << c.text;
  }
}

// ---- cancel and cancel-all ------------------------------------------------------------------------

TEST_F(ExitTest, ASingleCancelReadsTheReceiptAndTheRefusal) {
  // ok is the receipt, answer_ok the router's reply. They differ when the platform refuses because
  // the order is already filled or unknown: there is nothing left to cancel, so the reply is ok
  // with a count of 0.
  struct Case {
    std::string name;
    bool ok;
    std::string msg;
    bool answer_ok;
    int cancelled;
    std::string state, reason;
    bool absent;
  };
  const std::vector<Case> cases = {
      {"ok", true, "", true, 1, "working", "", false},
      {"already filled", false, "Order 123 already Filled", true, 0, "filled", "", true},
      {"unknown", false, "unknown order: 123", true, 0, "stale", "", true},
      {"locked", false, "Account locked", false, 0, "working", "refused", false},
  };
  for (const Case& c : cases) {
    // Both the order list and the id index are emptied, so that id 123 can be placed afresh for
    // each case.
    r->orders().clear();
    r->by_id().clear();
    sent.clear();
    place({.id = "123", .stop = 21840.0});
    on["cancel"] = [&](const json& cmd) { receipt(cmd, c.ok, c.msg.empty() ? json::object() : json{{"msg", c.msg}}); };
    const json a = run(r->cancel(NQ, "123", "", "Sim101", clock));
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_TRUE(ref_like(ref_of(0), 'c'));
    EXPECT_EQ(line(0), "{\"cmd\":\"cancel\",\"ref\":\"" + ref_of(0) + "\",\"account\":\"Sim101\",\"id\":\"123\"}");
    EXPECT_EQ(a["ok"], c.answer_ok) << c.name;
    EXPECT_EQ(a["cancelled"], c.cancelled) << c.name;
    const RoutedOrder* o = r->find("123");
    EXPECT_EQ(o->state, c.state) << c.name;
    EXPECT_EQ(o->absent, c.absent) << c.name;
    // The cancel flag survives only an accepted cancel; after each kind of refusal the order must
    // not look as if a cancel were still on its way.
    EXPECT_EQ(o->cancel_requested, c.ok) << c.name;
    // A true refusal carries reason and error, while a settled order passes the platform's words
    // on as a note. An accepted cancel has neither.
    if (!c.answer_ok) {
      EXPECT_EQ(a["reason"], c.reason);
      EXPECT_EQ(a["error"], c.msg);
    } else if (!c.ok) {
      EXPECT_EQ(a["note"], c.msg) << c.name;
    } else {
      EXPECT_FALSE(a.contains("note"));
    }
    // The newest row comes first, so index 0 belongs to the case just run although earlier cases
    // left rows as well.
    auto rows = audit("cancel");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0]["ok"], c.answer_ok ? 1 : 0) << c.name;
    if (c.state == "filled") EXPECT_EQ(rows[0]["detail"], "Order 123 already Filled (filled)");
  }
  // The order is now filled: nothing goes out.
  r->orders().clear();
  place({.id = "123"});
  r->orders().back().state = "filled";
  sent.clear();
  const json again = run(r->cancel(NQ, "123", "", "Sim101", clock));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(again["reason"], "unknown_order");
  EXPECT_EQ(again["error"], "Order 123 is no longer working (filled).");
  // An unknown id and a finished order both refuse before anything is sent, but with different
  // texts.
  EXPECT_EQ(run(r->cancel(NQ, "999", "", "", clock))["error"], "Order 999 not found.");
}

TEST_F(ExitTest, CancelAllTakesTheReceiptsCountAndAnAbsentCountIsNotZero) {
  place({.id = "1"});
  // The handler captures this by reference, so resetting it later switches the same handler to
  // receipts without a count.
  std::optional<int64_t> count = 3;
  on["cancelall"] = [&](const json& c) { receipt(c, true, count ? json{{"count", *count}} : json::object()); };
  // The contract is passed with blanks around it, and the command line below shows it trimmed.
  json a = run(r->cancel(" NQ 09-26 ", "", "", "Sim101", clock));
  EXPECT_EQ(line(0), "{\"cmd\":\"cancelall\",\"ref\":\"" + ref_of(0) +
                         "\",\"account\":\"Sim101\",\"symbol\":\"NQ 09-26\"}");
  EXPECT_EQ(a["cancelled"], 3) << "the platform knew more than the router";
  EXPECT_TRUE(r->find("1")->cancel_requested);
  EXPECT_EQ(audit("cancelall")[0]["detail"], "orders=3 known=1");
  count.reset();
  a = run(r->cancel(NQ, "", "", "Sim101", clock));
  // With no count in the receipt, the one order known to the router is the answer, not 0.
  EXPECT_EQ(a["cancelled"], 1);
  EXPECT_EQ(audit("cancelall")[0]["detail"], "orders=1 known=1");
  on["cancelall"] = [&](const json& c) { receipt(c, false, {{"msg", "Account locked"}}); };
  a = run(r->cancel(NQ, "", "", "Sim101", clock));
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["cancelled"], 0);
  EXPECT_EQ(a["error"], "Account locked");
  // The flag was set by the two accepted calls before; the refusal takes it back.
  EXPECT_FALSE(r->find("1")->cancel_requested);
}

// ---- change -----------------------------------------------------------------------------------------

TEST_F(ExitTest, AChangeDrawsItsVerdictFromTheReportsThatFollow) {
  // Adds an account that reports through ATAS, because the same order report is judged differently
  // there than on NinjaTrader.
  roster({row("SimAT", true)});
  // pending means that the change was accepted but not confirmed. stop_after is the price that the
  // router holds once the verdict is in.
  struct Case {
    std::string name, account;
    std::vector<json> lines;  // reports after the receipt, "$old" / "$new" as stop
    bool ok, pending;
    std::string reason;
    double stop_after;
  };
  const double OLD = 21840.0, NEW = 21842.0;
  // The old price with a free text means rejected on ATAS but only pending on NinjaTrader, whereas
  // OrderRejected decides on either. The old price alone decides nothing. A snapshot line with the
  // old price does not even overwrite the stored stop, which stays at 21842.
  const std::vector<Case> cases = {
      {"stays ChangePending", "Sim101", {{{"state", "ChangePending"}}}, true, true, "", NEW},
      {"ATAS old price with a text", "SimAT", {{{"state", "Working"}, {"stop", "$old"}, {"msg", "price out of range"}}},
       false, false, "rejected", OLD},
      {"NinjaTrader old price with a text", "Sim101",
       {{{"state", "Working"}, {"stop", "$old"}, {"msg", "price out of range"}}}, true, true, "", OLD},
      {"ATAS old price, no text", "SimAT", {{{"state", "Working"}, {"stop", "$old"}}}, true, true, "", OLD},
      {"OrderRejected everywhere", "Sim101", {{{"state", "Working"}, {"stop", "$old"}, {"msg", "OrderRejected: x"}}},
       false, false, "rejected", OLD},
      {"working at the new price", "Sim101", {{{"state", "Working"}, {"stop", "$new"}}}, true, false, "", NEW},
      {"a snapshot line only", "Sim101", {{{"state", "Working"}, {"stop", "$old"}, {"snap", true}}}, true, true, "",
       NEW},
      {"filled meanwhile", "Sim101", {{{"state", "Filled"}}}, true, false, "", NEW},
  };
  for (const Case& c : cases) {
    r->orders().clear();
    r->by_id().clear();
    sent.clear();
    r->select("nt", "", c.account, clock);
    place({.id = "123", .account = c.account, .stop = OLD});
    on["change"] = [&](const json& cmd) {
      receipt(cmd, true);
      // Each line is copied, so replacing "$old" and "$new" by prices leaves the case table
      // untouched.
      for (json l : c.lines) {
        if (l.contains("stop")) l["stop"] = l["stop"] == "$old" ? OLD : NEW;
        l["account"] = c.account;
        order_line("123", l);
      }
    };
    const json a = run(r->change("123", nullptr, NEW, nullptr, clock));
    ASSERT_EQ(sent.size(), 1u);
    // Only the stop was given, yet the command carries the order's own quantity of 1, and the
    // limit goes out as null.
    EXPECT_EQ(line(0), "{\"cmd\":\"change\",\"ref\":\"" + ref_of(0) + "\",\"limit\":null,\"stop\":21842.0,\"qty\":1,"
                       "\"account\":\"" + c.account + "\",\"id\":\"123\"}");
    EXPECT_TRUE(ref_like(ref_of(0), 'm'));
    EXPECT_EQ(a["ok"], c.ok) << c.name << a.dump();
    EXPECT_EQ(a.value("pending", false), c.pending) << c.name;
    if (!c.ok) EXPECT_EQ(a["reason"], c.reason) << c.name;
    if (c.pending) EXPECT_EQ(a["message"], "change submitted, " + r->named_platform(c.account) + " has not confirmed it yet");
    EXPECT_EQ(*r->find("123")->stop, c.stop_after) << c.name;
    // Each change takes a number for as long as it is watched. An entry left here would make a
    // later change of the same order be compared with a finished one.
    EXPECT_TRUE(r->change_seq().empty()) << "the change number goes with the last watch";
  }
  EXPECT_EQ(audit("change")[0]["ok"], 1);
}

TEST_F(ExitTest, ChangeInputAndTheLimitsOfARaise) {
  place({.id = "123", .otype = "stop", .side = "buy", .qty = 1, .stop = 21860.0});
  on["change"] = [&](const json& cmd) { receipt(cmd, true); };
  // A broken quantity is refused rather than cut to 2.
  json a = run(r->change("123", nullptr, nullptr, 2.7, clock));
  EXPECT_EQ(a["reason"], "input");
  EXPECT_EQ(a["error"], "Quantity '2.7' is not a whole number.");
  // A stop order has one price only. Limit and stop together are therefore refused, while a limit
  // alone is taken as the new trigger, as the next call shows.
  a = run(r->change("123", 21850.0, 21861.0, nullptr, clock));
  EXPECT_EQ(a["error"], "Order 123 has no limit price.");
  EXPECT_TRUE(sent.empty());
  // A stop given only a price moves its trigger.
  r->receipt_timeout_s = 0.05;
  a = run(r->change("123", 21862.0, nullptr, nullptr, clock));
  EXPECT_EQ(sent.back()["stop"], 21862.0);
  EXPECT_TRUE(sent.back()["limit"].is_null());
  // A raise by 2 counts as a further buy of 2 against the position limit (10).
  r->positions()["Sim101"][NQ] = PositionRec{NQ, 8, 21850.0, 0, clock, clock};
  sent.clear();
  // 8 contracts held and the order's new size of 3 make 11, one over the limit. With 7 held the
  // sum is 10, which still fits, so the same call goes out further down.
  a = run(r->change("123", nullptr, nullptr, 3, clock));
  EXPECT_EQ(a["reason"], "max_position_qty");
  EXPECT_EQ(a["error"], "Position would reach 11 contracts in NQ 09-26, the limit is 10.");
  EXPECT_TRUE(sent.empty());
  r->positions()["Sim101"][NQ].qty = 7;
  a = run(r->change("123", nullptr, nullptr, 3, clock));
  EXPECT_EQ(sent.size(), 1u) << a.dump();
  EXPECT_EQ(sent[0]["qty"], 3);
}

// ---- flatten and its clean-up -------------------------------------------------------------------------

TEST_F(ExitTest, FlattenSendsOneCommandAndReadsTheCount) {
  place({.id = "1"});
  pos("Sim101", 2);
  std::optional<int64_t> count = 2;
  on["flatten"] = [&](const json& c) { receipt(c, true, count ? json{{"count", *count}} : json::object()); };
  // closed comes from the receipt's count, cancelled from the one open order that the router knew
  // of before the send.
  json a = run(r->flatten(NQ, "", "Sim101", clock));
  EXPECT_TRUE(ref_like(ref_of(0), 'f'));
  EXPECT_EQ(line(0), "{\"cmd\":\"flatten\",\"ref\":\"" + ref_of(0) + "\",\"account\":\"Sim101\",\"symbol\":\"NQ 09-26\"}");
  EXPECT_EQ(a["closed"], 2);
  EXPECT_EQ(a["cancelled"], 1);
  EXPECT_EQ(audit("flatten")[0]["detail"], "orders=1 pos=2 closed=2");
  count.reset();
  // No position report follows the flatten in this script, so the audit row still shows pos=2.
  a = run(r->flatten(NQ, "", "Sim101", clock));
  EXPECT_FALSE(a.contains("closed"));
  EXPECT_EQ(audit("flatten")[0]["detail"], "orders=1 pos=2 closed=?");
  EXPECT_EQ(run(r->flatten(" ", "", "Sim101", clock))["error"], "Flatten needs a contract.");
  // Every flatten stamps the position's takeover mark before it sends.
  EXPECT_TRUE(r->taken_over("Sim101", "nq  09-26", json(0)));
  EXPECT_FALSE(r->taken_over("Sim101", "ES 09-26", json(0)));
  // A mark that is text and not a number never counts as overtaken, even when its digits would.
  EXPECT_FALSE(r->taken_over("Sim101", NQ, json("1")));
}

TEST_F(ExitTest, TheExitLatchServesOneExitPerPosition) {
  // The mark is optional: a value means that the latch was won. The padded account and the other
  // spelling in the next call show that both end up at the same latch.
  const auto mark = r->exit_begin(" Sim101 ", NQ);
  ASSERT_TRUE(mark);
  EXPECT_FALSE(r->exit_begin("Sim101", "nq   09-26"));
  r->exit_end("Sim101", NQ);
  // Only exit_end opens the latch again, after which a further exit can begin.
  EXPECT_TRUE(r->exit_begin("Sim101", NQ));
}

TEST_F(ExitTest, OnNinjaTraderTheCleanUpWaitsForFlatAndCancelsAGroupOnce) {
  // Both legs share g1 as group and OCO id, so dragging s1 brings t1 into the same clean-up.
  place({.id = "s1", .stop = 21840.0, .group = "g1", .oco = "g1", .role = "sl"});
  place({.id = "t1", .otype = "limit", .limit = 21860.0, .group = "g1", .oco = "g1", .role = "tp"});
  pos("Sim101", 1);
  on["cancelgroup"] = [&](const json& c) {
    receipt(c, true, {{"count", 2}});
    order_line("s1", {{"state", "Cancelled"}});
    order_line("t1", {{"state", "Cancelled"}});
  };
  // The flat report comes late, but within the budget.
  r->receipt_timeout_s = 1.5;
  // 300 ms lie well inside the budget of 1.5 s. The timer runs on the same io_context as the
  // clean-up, so the flat report arrives while the coroutine is waiting for it.
  boost::asio::steady_timer later(ioc, std::chrono::milliseconds(300));
  later.async_wait([&](boost::system::error_code) { pos("Sim101", 0); });
  // The marks are taken as an argument, before the clean-up starts; the last argument is the
  // quantity held before.
  const json a = run(r->cancel_after_flatten("s1", "drag exit", clock, r->cancel_marks("Sim101", NQ), 1));
  EXPECT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(a["sent"], 1) << "one group cancel for both legs";
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(line(0), "{\"cmd\":\"cancelgroup\",\"ref\":\"" + ref_of(0) +
                         "\",\"account\":\"Sim101\",\"group\":\"g1\",\"obo\":\"Ostrel\"}");
  // Only a bridge whose flatten leaves orders standing gets a count of its own cancels in this
  // answer.
  EXPECT_FALSE(a.contains("cancelled")) << "NinjaTrader's flatten cancels by itself";
}

TEST_F(ExitTest, OnMetaTraderANotFlatPositionKeepsTheOrdersUntilALateFlatReport) {
  r->select("nt", "", "MT5-1", clock);
  // Neither order has a group or an OCO id. They belong together only because contract and side
  // are the same, which counts on this kind of bridge.
  place({.id = "s1", .account = "MT5-1", .stop = 21840.0});
  place({.id = "l1", .account = "MT5-1", .otype = "limit", .limit = 21870.0});
  pos("MT5-1", 1);
  on["flatten"] = [&](const json& c) { receipt(c, true); };
  on["cancel"] = [&](const json& c) {
    receipt(c, true);
    order_line(c["id"], {{"state", "Cancelled"}});
  };
  // Taken before the flatten, while both flags are still false. Afterwards it would be too late,
  // as the next lines show l1 flagged.
  auto marks = r->cancel_marks("MT5-1", NQ);
  ASSERT_EQ(run(r->flatten(NQ, "", "MT5-1", clock))["ok"], true);
  EXPECT_TRUE(r->find("l1")->cancel_requested);
  sent.clear();
  // The position stays at 1, so the wait runs into its deadline and the answer lists what was
  // kept.
  const json kept = run(r->cancel_after_flatten("s1", "drag exit", clock, marks, 1));
  EXPECT_EQ(kept["ok"], false);
  EXPECT_EQ(kept["flat"], false);
  // kept holds the router's refs, with the dragged order first, and not the platform's ids.
  EXPECT_EQ(kept["kept"], json::array({"nt-x-s1", "nt-x-l1"}));
  EXPECT_EQ(kept["held"], 1);
  EXPECT_EQ(kept["cancelled"], 0);
  EXPECT_TRUE(sent.empty()) << "nothing is cancelled while the position may be open";
  EXPECT_FALSE(r->find("l1")->cancel_requested) << "the marks from before come back";
  ASSERT_EQ(r->late_records().size(), 1u);

  // The flat report arrives: the kept orders are cancelled after all.
  pos("MT5-1", 0);
  // The position report removes the record at once, but the cancels run as a job on the
  // io_context. That is why it is restarted and run before sent is checked; without restart() a
  // finished context would return immediately.
  EXPECT_TRUE(r->late_records().empty());
  ioc.restart();
  ioc.run();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["cmd"], "cancel");
  auto rows = audit("exit");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["detail"], "late flat report after a drag exit - cancelled the kept order(s) s1, l1");
  // The job count is back at zero only when the completion handler has run.
  EXPECT_EQ(r->late_jobs(), 0u);

  // A user cancel in between drops the record: nothing is cancelled later.
  place({.id = "s2", .account = "MT5-1", .stop = 21840.0});
  pos("MT5-1", 1);
  // With empty marks there are no flags to restore, yet the record is made all the same.
  const json again = run(r->cancel_after_flatten("s2", "drag exit", clock, {}, 1));
  ASSERT_EQ(r->late_records().size(), 1u) << again.dump();
  sent.clear();
  // A cancel for the whole contract is a decision of the user, so the record goes and the later
  // flat report starts nothing.
  run(r->cancel(NQ, "", "", "MT5-1", clock));
  EXPECT_TRUE(r->late_records().empty());
  sent.clear();
  pos("MT5-1", 0);
  ioc.restart();
  ioc.run();
  EXPECT_TRUE(sent.empty());
}

TEST_F(ExitTest, LateRecordsEndWhenThePositionChangesOrAnOrderDoes) {
  r->select("nt", "", "MT5-1", clock);
  // Leaves one record behind: the position never goes flat, so the clean-up gives up and keeps s1.
  // held serves both as the reported position and as the quantity before, which makes it unchanged
  // and not partly closed.
  auto keep = [&](int64_t held) {
    place({.id = "s1", .account = "MT5-1", .stop = 21840.0});
    pos("MT5-1", held);
    run(r->cancel_after_flatten("s1", "x", clock, {}, held));
    return r->late_records().size();
  };
  ASSERT_EQ(keep(1), 1u);
  // From 1 to 2 without passing 0: the record is dropped, as s1 may by now protect the larger
  // position.
  pos("MT5-1", 2);
  EXPECT_TRUE(r->late_records().empty()) << "changed without going flat";
  r->orders().clear();
  ASSERT_EQ(keep(1), 1u);
  // Moving the stop from 21840 to 21845 changes the order's shape. The flat report then finds a
  // different order than the one recorded and cancels nothing.
  r->orders().back().stop = 21845.0;
  pos("MT5-1", 0);
  EXPECT_TRUE(r->late_records().empty()) << "an order changed";
  ioc.restart();
  ioc.run();
  EXPECT_TRUE(sent.empty());
  r->orders().clear();
  ASSERT_EQ(keep(1), 1u);
  on["flatten"] = [&](const json& c) { receipt(c, true); };
  // The flatten raises the takeover number above the record's own. The record is gone once tick
  // has run, without any position report.
  run(r->flatten(NQ, "", "MT5-1", clock));
  run_void(r->tick());
  EXPECT_TRUE(r->late_records().empty()) << "a Close took over";
}

// ---- panic ------------------------------------------------------------------------------------------------

TEST_F(ExitTest, PanicServesEveryAccountAtRiskOneAfterAnother) {
  pos("Sim101", 1);
  pos("MT5-1", -2);
  place({.id = "1"});
  on["cancelall"] = [&](const json& c) { receipt(c, true); };
  on["flatten"] = [&](const json& c) { receipt(c, true); };
  json a = run(r->panic("", true, clock));
  ASSERT_EQ(sent.size(), 4u);
  // Accounts are served in sorted order, and each gets its flatten directly after its own
  // cancel-all instead of after all cancels.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"cancelall", "MT5-1"}, {"flatten", "MT5-1"}, {"cancelall", "Sim101"}, {"flatten", "Sim101"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(ref_like(ref_of(i), 'p'));
    EXPECT_EQ(line(i), "{\"cmd\":\"" + want[i].first + "\",\"ref\":\"" + ref_of(i) + "\",\"account\":\"" +
                           want[i].second + "\",\"symbol\":\"\"}");
  }
  EXPECT_EQ(a["ok"], true);
  // The receipts carry no count, so the known orders are used: none on MT5-1 and one on Sim101.
  EXPECT_EQ(a["cancelled"], 1);
  EXPECT_EQ(a["flattened"], true);
  EXPECT_EQ(a["account"], "MT5-1,Sim101");
  EXPECT_EQ(a["accounts"], json::array({"MT5-1", "Sim101"}));
  EXPECT_EQ(a["blind"], false);
  EXPECT_EQ(audit("panic")[0]["detail"], "cancelled=1 flattened=1 disarmed=0 blind=0 accounts=MT5-1,Sim101");
  // PANIC names no contract, yet its mark counts for each position, also for one that never had a
  // Close.
  EXPECT_TRUE(r->taken_over("Sim101", NQ, json(0)));

  // The first cancel-all refused: everything else still goes out.
  sent.clear();
  int calls = 0;
  // The counter makes only the first cancel-all fail, which is the one for MT5-1 because of the
  // sorting.
  on["cancelall"] = [&](const json& c) { receipt(c, ++calls > 1, {{"msg", "Account locked"}}); };
  a = run(r->panic("", true, clock));
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["error"], "MT5-1: Account locked");
  EXPECT_EQ(a["reason"], "refused");
  // Only accounts with an accepted cancel-all are listed. MT5-1 is missing although its flatten
  // was accepted.
  EXPECT_EQ(a["accounts"], json::array({"Sim101"}));

  // A cancel-all that is not delivered at all is an error too.
  sent.clear();
  deliver = false;
  // Nothing is delivered here, and both accounts are still tried: two cancel-alls, and no flatten
  // because flat is false.
  a = run(r->panic("", false, clock));
  EXPECT_EQ(sent.size(), 2u) << "without flatten only the cancel-alls";
  EXPECT_EQ(a["reason"], "send");
  deliver = true;
}

TEST_F(ExitTest, PanicWithoutRiskIsBlindAndWithoutAnyAccountRefuses) {
  // With the simulator selected and no orders or positions, no account is at risk, so the stop
  // falls back to all known ones.
  r->select("sim", "", "", clock);
  on["cancelall"] = [&](const json& c) { receipt(c, true); };
  json a = run(r->panic("", false, clock));
  EXPECT_EQ(a["blind"], true);
  EXPECT_EQ(a["accounts"], json::array({"Live1", "MT5-1", "Sim101"}));
  // An empty account list takes away that fallback too. Nothing can be addressed then, and the
  // answer has to be an error and not a silent success.
  r->consume(json{{"type", "accounts"}, {"accounts", json::array()}});
  sent.clear();
  a = run(r->panic("", false, clock));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(a["reason"], "account");
  EXPECT_EQ(a["error"], "No account known on the bridge yet - nothing was sent. Name an account to send a blind cancel.");
}

TEST_F(ExitTest, PanicWithNoBridgeSendsNothingAndStillDisarms) {
  r->select("nt", "", "Live1", clock);
  ASSERT_EQ(r->arm("Live1", "Live1", clock)["ok"], true);
  // The connection goes after arming. The disarm is done before the connection is looked at, so it
  // works without a bridge while no command goes out.
  up = false;
  const json a = run(r->panic("", true, clock));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(a["reason"], "bridge");
  EXPECT_EQ(a["error"], "NinjaTrader is not connected.");
  EXPECT_EQ(a["disarmed"], true);
  EXPECT_EQ(audit("disarm")[0]["detail"], "panic");
}

// ---- exit slices --------------------------------------------------------------------------------------------

TEST_F(ExitTest, RoomOfABracketSliceWhoseTargetFilled) {
  place({.id = "s1", .stop = 21840.0, .group = "g1", .oco = "g1", .role = "sl"});
  place({.id = "t1", .otype = "limit", .limit = 21860.0, .group = "g1", .oco = "g1", .role = "tp"});
  // The order is changed directly, without a report through the router, so that exit_room is
  // judged on exactly this state.
  mut("t1").state = "filled";
  mut("t1").filled = 1;
  mut("s1").nt_state = "CancelPending";
  const json room = r->exit_room(*r->find("s1"));
  // The slice had 1 contract and its target filled 1, so 1 - 1 = 0 is left to exit. The stop's
  // pending cancel alone makes cancelling true.
  EXPECT_EQ(room, json::parse(R"({"cancelling":true,"full":["t1"],"filled":1,"left":0,"size":1})"));
}

TEST_F(ExitTest, AConfirmedGroupCancelWaitsUntilTheLegsAreGone) {
  place({.id = "s1", .stop = 21840.0, .group = "g1-123456", .oco = "g1-123456", .role = "sl"});
  place({.id = "t1", .otype = "limit", .limit = 21860.0, .group = "g1-123456", .oco = "g1-123456", .role = "tp"});
  // Switches the Cancelled reports off for the second half, while the receipt stays positive.
  bool report_gone = true;
  on["cancelgroup"] = [&](const json& c) {
    receipt(c, true, {{"count", 2}});
    if (!report_gone) return;
    order_line("s1", {{"state", "Cancelled"}});
    order_line("t1", {{"state", "Cancelled"}});
  };
  json a = run(r->cancel_confirmed("s1", "slice exit", clock, 1));
  EXPECT_EQ(line(0), "{\"cmd\":\"cancelgroup\",\"ref\":\"" + ref_of(0) +
                         "\",\"account\":\"Sim101\",\"group\":\"g1-123456\",\"obo\":\"Ostrel\"}");
  EXPECT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(a["confirmed"], true);
  EXPECT_FALSE(a.contains("warning")) << "a bracket slice speaks for itself";

  r->orders().clear();
  place({.id = "s1", .stop = 21840.0, .group = "g2", .oco = "g2", .role = "sl"});
  report_gone = false;
  // An accepted receipt is not enough: the leg never reports Cancelled, so the answer is
  // unconfirmed and the caller must not go on to send an exit order on the strength of it.
  a = run(r->cancel_confirmed("s1", "slice exit", clock, 1));
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["confirmed"], false);
  EXPECT_EQ(a["reason"], "no_receipt");
  EXPECT_EQ(a["error"], "NinjaTrader has not confirmed the cancel of 1 order(s) yet");
}

TEST_F(ExitTest, ACancelAnsweredAlreadyFilledCountsTheLegAsExited) {
  place({.id = "7", .stop = 21840.0});
  pos("Sim101", 1);
  // No Filled line and no position change follow this refusal, so the router has only the
  // platform's words to go by.
  on["cancel"] = [&](const json& c) { receipt(c, false, {{"msg", "Order 7 already Filled"}}); };
  json a = run(r->cancel_confirmed("7", "slice exit", clock, 1));
  EXPECT_EQ(a["ok"], true) << a.dump();
  // The contract counts as exited although nobody reported the fill. Counting it as open could
  // lead to a second exit order and turn the position around.
  EXPECT_EQ(a["filled"], 1);
  EXPECT_EQ(a["ownFilled"], 1);
  EXPECT_EQ(a["warning"], "NinjaTrader reported the order as already filled - its 1 contract is counted as exited, no "
                          "second exit order was sent for it; check the position.");
  auto rows = audit("exit");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["detail"], "cancel answered 'already filled' for 7, no Filled line or position report in time - "
                               "counted as filled, nothing sent for it");
  // The same with a position report that shows the fill: no warning.
  r->orders().clear();
  place({.id = "8", .stop = 21840.0});
  // Here the position falls from 1 to 0 right after the refusal. That bears out the fill, so no
  // warning is needed.
  on["cancel"] = [&](const json& c) {
    receipt(c, false, {{"msg", "Order 8 already Filled"}});
    pos("Sim101", 0);
  };
  pos("Sim101", 1);
  a = run(r->cancel_confirmed("8", "slice exit", clock, 1));
  EXPECT_FALSE(a.contains("warning")) << a.dump();
}

TEST_F(ExitTest, AnOcoPartnerLargerThanTheSliceLeavesContractsBare) {
  pos("Sim101", 3);
  // The stop covers all 3 contracts and shares o1 with the limit for 1. Cancelling l1 takes the
  // stop along, and after the exit of 1 contract 3 - 1 = 2 have no stop.
  place({.id = "s3", .qty = 3, .stop = 21840.0, .oco = "o1"});
  place({.id = "l1", .otype = "limit", .qty = 1, .limit = 21870.0, .oco = "o1"});
  on["cancel"] = [&](const json& c) {
    receipt(c, true);
    order_line(c["id"], {{"state", "Cancelled"}});
  };
  const json a = run(r->cancel_confirmed("l1", "slice exit", clock, 1));
  EXPECT_EQ(a["confirmed"], true) << a.dump();
  // Both partners are cancelled by a command of their own, the dragged order and the one that
  // shares its OCO id.
  EXPECT_EQ(sent.size(), 2u) << "the partner's cancel as well";
  EXPECT_EQ(a["partnerWarning"],
            "The stop for 3 contracts was cancelled with it - 2 contracts now have no stop; protect them or use Close.");
  EXPECT_EQ(a["warning"], a["partnerWarning"]);
  // The third argument turns the number into an upper bound, "up to 2". With 2 contracts exited
  // the rest is 3 - 2 = 1 and the sentence changes to the singular.
  EXPECT_EQ(r->bare_text(a["bare"], 1, true),
            "The stop for 3 contracts was cancelled with it - up to 2 contracts now have no stop; protect them or use "
            "Close.");
  EXPECT_EQ(r->bare_text(a["bare"], 2), "The stop for 3 contracts was cancelled with it - 1 contract now has no stop; "
                                        "protect it or use Close.");
  EXPECT_EQ(r->bare_text(json::object()), "");
}

TEST_F(ExitTest, AnExitOrderOnlyEverMakesThePositionSmaller) {
  pos("Sim101", 2);
  on["order"] = [&](const json& c) {
    receipt(c, true, {{"id", "x9"}});
    order_line("x9", {{"ref", c["ref"]}, {"state", "Filled"}, {"filled", c["qty"]}});
  };
  // 3 are asked for but only 2 are held, so 2 go out. The side follows from the position: a long
  // one is left with a sell.
  json a = run(r->submit_exit("Sim101", NQ, 3, "", clock, json(r->takeover_seq())));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(ref_like(ref_of(0), 'x'));
  EXPECT_EQ(line(0), "{\"cmd\":\"order\",\"ref\":\"" + ref_of(0) +
                         "\",\"qty\":2,\"limit\":null,\"stop\":null,\"account\":\"Sim101\",\"symbol\":\"NQ 09-26\","
                         "\"action\":\"sell\",\"otype\":\"market\",\"tif\":\"day\",\"oco\":\"\",\"label\":\"\"}");
  EXPECT_EQ(a["qty"], 2);
  EXPECT_EQ(a["held"], 2);
  EXPECT_EQ(audit("exit")[0]["detail"], "sent qty=2");
  sent.clear();
  a = run(r->submit_exit("Sim101", NQ, 2.5, "", clock, json(0)));
  EXPECT_EQ(a["error"], "Quantity '2.5' is not a whole number.");
  // Taken before the flatten below, so that this mark is the older one when submit_exit compares
  // it.
  const auto mark = r->takeover_seq();
  pos("Sim101", 0);
  // No overtaking here: a flat position is reason enough to refuse, since any order would open a
  // new one.
  a = run(r->submit_exit("Sim101", NQ, 1, "", clock, json(mark)));
  EXPECT_EQ(a["reason"], "protect");
  EXPECT_EQ(a["error"], "position in NQ 09-26 is flat or unknown - no exit order is sent.");
  pos("Sim101", 2);
  on["flatten"] = [&](const json& c) { receipt(c, true); };
  run(r->flatten(NQ, "", "Sim101", clock));
  sent.clear();
  // The position still reads 2, so only the old mark stops the order. It must not go out next to
  // the Close, or both would sell the same contracts.
  a = run(r->submit_exit("Sim101", NQ, 1, "", clock, json(mark)));
  EXPECT_EQ(a["error"], "Close/PANIC took over NQ 09-26 - no exit order was sent.");
  EXPECT_EQ(a["takenOver"], true);
  EXPECT_TRUE(sent.empty());
}

TEST_F(ExitTest, ARejectedExitOrderSaysWhatIsLeftOpen) {
  pos("Sim101", 2);
  on["order"] = [&](const json& c) {
    receipt(c, true, {{"id", "x1"}});
    order_line("x1", {{"ref", c["ref"]}, {"state", "Working"}});
  };
  ASSERT_EQ(run(r->submit_exit("Sim101", NQ, 2, "", clock, json(r->takeover_seq())))["ok"], true);
  // The order was accepted and working at first, so the caller already has an ok. The note on the
  // order is the place where the later rejection shows.
  order_line("x1", {{"state", "Rejected"}});
  EXPECT_EQ(r->find("x1")->note,
            "the exit order was rejected by NinjaTrader - 2 contracts are still open and UNPROTECTED, use Close/PANIC");
  // A further final report with its own text must not replace the warning about the open
  // contracts.
  order_line("x1", {{"state", "Cancelled"}, {"msg", "later"}});
  EXPECT_EQ(r->find("x1")->note,
            "the exit order was rejected by NinjaTrader - 2 contracts are still open and UNPROTECTED, use Close/PANIC")
      << "the note is set once";
  // After a Close in between it says that the Close took over.
  on["order"] = [&](const json& c) {
    receipt(c, true, {{"id", "x2"}});
    order_line("x2", {{"ref", c["ref"]}, {"state", "Working"}});
  };
  // Starts from the current takeover number, so the Close two lines on is the only one that can
  // overtake this exit.
  ASSERT_EQ(run(r->submit_exit("Sim101", NQ, 2, "", clock, json(r->takeover_seq())))["ok"], true);
  on["flatten"] = [&](const json& c) { receipt(c, true); };
  run(r->flatten(NQ, "", "Sim101", clock));
  order_line("x2", {{"state", "Rejected"}});
  EXPECT_EQ(r->find("x2")->note, "Close/PANIC took over the slice exit - the exit order was rejected with 2 contracts "
                                 "unfilled; check the position");
}

// ---- bracket commands ------------------------------------------------------------------------------------------

TEST_F(ExitTest, ABracketIsOneCommandWithBothLegs) {
  pos("Sim101", 1);
  const double F = 21850.25;
  bool legs_report = true;
  on["bracket"] = [&](const json& c) {
    receipt(c, true, {{"count", 2}});
    if (!legs_report) return;
    // The reports carry the refs from the command, which ties the platform's ids 91 and 92 to the
    // two legs.
    order_line("91", {{"ref", c["slRef"]}, {"state", "Working"}, {"oname", c["slName"]}});
    order_line("92", {{"ref", c["tpRef"]}, {"state", "Working"}, {"oname", c["tpName"]}});
  };
  // For a long position from 21850.25 the stop lies 2 points below and the target 4 above, which
  // gives the 21848.25 and 21854.25 in the command.
  json a = run(r->submit_bracket("Sim101", NQ, "sell", 1, "g1-123456", F - 2.0, F + 4.0, clock));
  ASSERT_EQ(sent.size(), 1u);
  const json& c = sent[0];
  EXPECT_TRUE(ref_like(c["ref"], 'b'));
  EXPECT_TRUE(ref_like(c["slRef"], 'p'));
  EXPECT_TRUE(ref_like(c["tpRef"], 'p'));
  EXPECT_EQ(line(0), "{\"cmd\":\"bracket\",\"ref\":\"" + ref_of(0) +
                         "\",\"qty\":1,\"slPrice\":21848.25,\"tpPrice\":21854.25,\"account\":\"Sim101\",\"symbol\":"
                         "\"NQ 09-26\",\"action\":\"sell\",\"tif\":\"gtc\",\"group\":\"g1-123456\",\"slRef\":\"" +
                         c["slRef"].get<std::string>() + "\",\"tpRef\":\"" + c["tpRef"].get<std::string>() +
                         "\",\"slName\":\"zq:g1-123456:sl\",\"tpName\":\"zq:g1-123456:tp\",\"obo\":\"Ostrel\"}");
  EXPECT_EQ(a["ok"], true) << a.dump();
  // placed counts legs that reported, pending those that have not. The second bracket gets a
  // receipt but no reports, hence 0 and 2 there.
  EXPECT_EQ(a["placed"], 2);
  EXPECT_EQ(a["pending"], 0);
  EXPECT_EQ(a["count"], 2);
  EXPECT_EQ(r->group_orders("g1-123456").size(), 2u);
  EXPECT_EQ(r->protect_stop("g1-123456")->id, "91");

  // Legs that never report stay unconfirmed: the answer is still ok, pending.
  legs_report = false;
  a = run(r->submit_bracket("Sim101", NQ, "sell", 1, "g2", F - 2.0, F + 4.0, clock));
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["placed"], 0);
  EXPECT_EQ(a["pending"], 2);
  // No receipt: the command failed and its legs are rejected.
  on["bracket"] = [](const json&) {};
  // Without a receipt the command counts as failed, unlike missing leg reports. The group must end
  // up empty, or its legs would look like protection that does not exist.
  a = run(r->submit_bracket("Sim101", NQ, "sell", 1, "g3", F - 2.0, 0, clock));
  EXPECT_EQ(a["reason"], "no_receipt");
  EXPECT_EQ(a["placed"], 0);
  EXPECT_EQ(sent.back()["tpPrice"], 0.0) << "a missing leg goes out as 0.0";
  EXPECT_TRUE(r->group_orders("g3").empty());
  // A bracket larger than a known position is refused.
  sent.clear();
  // The position is known to be 1. A bracket for 2 could sell more than is held when it fills.
  a = run(r->submit_bracket("Sim101", NQ, "sell", 2, "g4", F - 2.0, F + 4.0, clock));
  EXPECT_EQ(a["error"], "a bracket never covers more than the position (2 > 1).");
  // An account without GTC: the capability refusal, nothing sent.
  json no_gtc = row("Sim101", true);
  // The account's capabilities come from its row. With "Day" as the only one, the bracket, which
  // is sent as GTC, is refused before the send.
  no_gtc["tifs"] = "Day";
  r->consume(json{{"type", "accounts"}, {"accounts", json::array({no_gtc})}});
  a = run(r->submit_bracket("Sim101", NQ, "sell", 1, "g5", F - 2.0, F + 4.0, clock));
  EXPECT_EQ(a["reason"], "input");
  EXPECT_EQ(a["error"], "account 'Sim101' does not support GTC - a day bracket expires at the session end and would "
                        "leave the position naked");
  EXPECT_TRUE(sent.empty());
}

TEST_F(ExitTest, AProtectiveMoveOnlyTightensAndKeepsItsOwnBudget) {
  pos("Sim101", 1);
  place({.id = "91", .stop = 21848.25, .group = "g1", .oco = "g1", .role = "sl"});
  on["change"] = [&](const json& c) { receipt(c, true); };
  json a = run(r->move_protect("g1", 21848.75, 1, clock));
  // Only the stop is meant to move, so the missing limit goes out as 0.0 here and not as null like
  // in a change by the user.
  EXPECT_EQ(line(0), "{\"cmd\":\"change\",\"ref\":\"" + ref_of(0) +
                         "\",\"limit\":0.0,\"stop\":21848.75,\"qty\":1,\"account\":\"Sim101\",\"id\":\"91\","
                         "\"obo\":\"Ostrel\"}");
  EXPECT_TRUE(ref_like(ref_of(0), 't'));
  EXPECT_EQ(a, json::parse(R"({"ok":true,"route":"nt","group":"g1","stop":21848.75})"));
  EXPECT_EQ(*r->find("91")->stop, 21848.75);
  // The sell stop already stands at 21848.75. Going to 21848.5 would widen the risk, so the move
  // is refused before anything is sent.
  a = run(r->move_protect("g1", 21848.5, 1, clock));
  EXPECT_EQ(a["reason"], "protect");
  EXPECT_EQ(a["error"], "a protective move only ever tightens: 21848.5 is not tighter than the confirmed 21848.75.");
  EXPECT_EQ(run(r->move_protect("g1", 21849.0, 2, clock))["error"],
            "a protective move never raises the quantity (2 > 1).");
  EXPECT_EQ(run(r->move_protect("nope", 21849.0, 1, clock))["error"], "no working stop leg for group 'nope'.");
  // Through the book: skipped, nothing sent.
  r->set_book([&](const std::string&) -> std::optional<json> {
    return json{{"bid", 21850.0}, {"ask", 21850.25}, {"last", 21850.0}, {"ts", clock}};
  });
  sent.clear();
  a = run(r->move_protect("g1", 21850.0, 1, clock));
  EXPECT_EQ(a["reason"], "protect_skip");
  EXPECT_TRUE(sent.empty());
  r->set_book({});
  // The 31st move within a minute is skipped.
  double stop = 21849.0;
  // 29 moves here and the accepted one at the start make 30. The refused and skipped attempts in
  // between do not count, so the next move is the 31st.
  for (int i = 1; i < 30; ++i, stop += 0.25) ASSERT_EQ(run(r->move_protect("g1", stop, 1, clock))["ok"], true) << i;
  a = run(r->move_protect("g1", stop, 1, clock));
  EXPECT_EQ(a["reason"], "protect_rate");
  // One millisecond more than a minute lets the window pass, and the same price that was just
  // skipped is accepted.
  clock += 60001;
  EXPECT_EQ(run(r->move_protect("g1", stop, 1, clock))["ok"], true);
}

TEST_F(ExitTest, AGroupCancelThatFindsNothingIsAnOrphan) {
  place({.id = "91", .stop = 21840.0, .group = "g1", .oco = "g1", .role = "sl"});
  std::optional<int64_t> count = 0;
  on["cancelgroup"] = [&](const json& c) { receipt(c, true, count ? json{{"count", *count}} : json::object()); };
  clock += 5000;
  // The receipt is positive but its count of 0 contradicts the one order held as open here, so the
  // answer is an error in spite of the ok.
  json a = run(r->cancel_group("g1", "", clock));
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["reason"], "protect_orphan");
  EXPECT_EQ(a["count"], 0);
  EXPECT_EQ(a["error"], "NinjaTrader holds no working order of group g1, while this station still held 1 as open - "
                        "re-reading NinjaTrader's order list");
  EXPECT_EQ(r->find("91")->state, "stale");
  EXPECT_FALSE(r->find("91")->cancel_requested);
  // The stale order is scheduled by its ref for another look 2000 ms after this clock, instead of
  // being dropped on the strength of one answer.
  EXPECT_EQ(r->reconcile().at("nt-x-91"), clock + 2000);
  // Without a count the cancel is done.
  r->orders().clear();
  place({.id = "92", .stop = 21840.0, .group = "g2", .oco = "g2", .role = "sl"});
  count.reset();
  a = run(r->cancel_group("g2", "", clock));
  // No count says nothing about how many orders were hit, so it is passed on as null and not
  // treated as 0.
  EXPECT_EQ(a, json::parse(R"({"ok":true,"route":"nt","group":"g2","count":null})"));
  EXPECT_EQ(audit("cancelgroup")[0]["detail"], "cancelled=None");
  // A bridge older than 1.9 cannot cancel single legs: the legs stay, the user is told what to do.
  r->consume(json{{"type", "hello"}, {"version", "1.6"}, {"source", "nt8"}});
  place({.id = "93", .stop = 21840.0, .group = "g3", .oco = "g3", .role = "sl"});
  count = 0;
  a = run(r->cancel_group("g3", "", clock + 5000));
  EXPECT_EQ(a["reason"], "protect_orphan");
  EXPECT_EQ(a["error"], "NinjaTrader cancelled nothing for group g3 although 1 protective order(s) are open - recompile "
                        "the AddOn (F5) so it also matches by protective name, then cancel the stop by hand");
  // On the old bridge the order stays working, since a count of 0 does not prove there that it is
  // gone.
  EXPECT_EQ(r->find("93")->state, "working");
}

TEST_F(ExitTest, OverlappingChangesAreToldApartByTheirNumbers) {
  place({.id = "123", .stop = 21840.0});
  on["change"] = [&](const json& cmd) {
    // The handler tells the two changes apart by price: the one to 21843 is refused, the other
    // accepted but never confirmed by a report.
    if (cmd["stop"] == 21843.0) receipt(cmd, false, {{"msg", "busy"}});
    else receipt(cmd, true);
  };
  std::optional<json> first, second;
  // Both coroutines are queued before the context runs, so the second change starts while the
  // first is still waiting. Running them one by one would not overlap them.
  boost::asio::co_spawn(ioc, r->change("123", nullptr, 21842.0, nullptr, clock), [&](std::exception_ptr, json j) {
    first = j;
  });
  boost::asio::co_spawn(ioc, r->change("123", nullptr, 21843.0, nullptr, clock), [&](std::exception_ptr, json j) {
    second = j;
  });
  ioc.restart();
  ioc.run();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*second)["reason"], "refused");
  EXPECT_EQ((*first)["pending"], true);
  // 21842 is not stored because a newer change came after it, and 21843 was refused, so the order
  // keeps the price it was placed with.
  EXPECT_EQ(*r->find("123")->stop, 21840.0) << "a pending change that is no longer the newest stores nothing";
  EXPECT_TRUE(r->change_seq().empty());
}

}  // namespace
}  // namespace qzv::broker
