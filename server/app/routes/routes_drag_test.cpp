// Drags of order lines on both books and protective orders from the position
// line: the real router against a scripted bridge, the real paper engine and
// protector, and a hub whose quote is set by hand.
#include "app/routes/routes_drag.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "app/routes/routes_trade.hpp"
#include "market/hub_primitives.hpp"
#include "trading/broker_bridge_fixture.hpp"
#include "trading/broker_internal.hpp"

namespace qzv::routes_trade {
namespace {

using broker::bridge_test::ActingBridge;
using broker::bridge_test::NQ;
using broker::bridge_test::T;
using Kind = DragPlan::Kind;
using broker::detail::fill;

// ---- the table of texts and the plan ----------------------------------------------------------

TEST(DragTexts, SentencesFillTheirCountsAndPlurals) {
  EXPECT_EQ(exit_message(1, 0), "Exited 1 @ market - line dragged through the price");
  EXPECT_EQ(exit_message(3, 0), "Exited 3 @ market - line dragged through the price");
  // The second argument is the signed position that remains, so a short of 2 comes in as -2 and is
  // reported as 2 open contracts. A remainder of 0 leaves the bracketed part out altogether.
  EXPECT_EQ(exit_message(1, -2), "Exited 1 @ market - line dragged through the price (2 contract(s) still open)");
  // The count goes in before the plural ending because `fill` replaces the placeholders in order;
  // swapped arguments would still fill, but would read wrongly.
  EXPECT_EQ(fill(kTexts.what_open, {"1", std::string(plural_s(1))}), "1 contract still open");
  EXPECT_EQ(fill(kTexts.what_open, {"2", std::string(plural_s(2))}), "2 contracts still open");
  // Four values go in: the head sentence (here just "H"), the count, the verb and the pronoun.
  // Verb and pronoun must come from the same count, or the sentence mixes "1" with "are" or
  // "them".
  EXPECT_EQ(fill(kTexts.cleanup_left, {"H", "1", std::string(is_are(1)), std::string(it_them(1))}),
            "H, but 1 of its orders is still working - cancel it or use PANIC.");
  EXPECT_EQ(fill(kTexts.cleanup_left, {"H", "2", std::string(is_are(2)), std::string(it_them(2))}),
            "H, but 2 of its orders are still working - cancel them or use PANIC.");
  EXPECT_EQ(fill(kTexts.exit_running, {NQ}),
            "An exit for NQ 09-26 is already running - nothing was sent; wait for its answer or use Close/PANIC.");
  EXPECT_EQ(orphan_text("nothing", "NinjaTrader"),
            "Not moved - this order protects no open position right now, and the new price is through the market. "
            "Nothing was sent to NinjaTrader.");
  EXPECT_EQ(orphan_text("unknown", "NinjaTrader"),
            "Not moved - position not known yet, and the new price is through the market. Nothing was sent to "
            "NinjaTrader. Drag again in a few seconds or use Close/PANIC.");
  // Without a platform name there is nobody to name as the receiver, so the ending changes from
  // "Nothing was sent to ..." to "Nothing was changed."
  EXPECT_EQ(orphan_text("nothing"), "Not moved - this order protects no open position right now, and the new price "
                                    "is through the market. Nothing was changed.");
  EXPECT_EQ(fill(kTexts.all_slices, {"1"}), "All 1 protective slice(s) are in use. Raise 'max_protect_slices' in "
                                           "Settings, or move an existing line instead.");
  // Index 0 carries no suffix and index 1 gets "#1". On paper these names are the OCO names of the
  // legs, so a changed format would no longer match the resting legs that the paper tests below
  // place by hand.
  EXPECT_EQ(slice_name("NQ SIM", 0), "protect-NQ SIM");
  EXPECT_EQ(slice_name("NQ SIM", 1), "protect-NQ SIM#1");
  // The type is trimmed and compared without regard to case, so " StopLimit" counts as a stop. A
  // type that is neither stop nor target falls back to "order".
  EXPECT_EQ(partner_word(" StopLimit"), "stop");
  EXPECT_EQ(partner_word("mit"), "target");
  EXPECT_EQ(partner_word("market"), "order");
}

// Each row runs the pure decision with a hand-set reference, so no router, engine or hub takes
// part. The order of the checks matters: a level that is not through the reference is a move
// whatever the position, and only then do held, remaining and the protective flag choose between
// exit, refusal and orphan.
TEST(DragPlanTest, TheDecisionTable) {
  // A sell is judged against the bid and a buy against the ask, so the rows pass whichever belongs
  // to their side. A buy stop at 21850.00 is already through the ask of 21850.25.
  const std::optional<double> bid = 21850.0, ask = 21850.25;
  struct Case {
    const char* name;
    const char* type;
    const char* side;
    json price, stop;
    // Held is the signed position, and remaining is what the order still has open. Held 3 with
    // remaining 3 gives "flatten", held 3 with remaining 1 gives "slice" with quantity 1, and
    // remaining 0 gives no exit even though the level is through.
    int64_t held, remaining;
    std::optional<double> ref;
    // Leg marks an order known to be protective: with nothing held it becomes an orphan, where an
    // ordinary stop would be refused. Known tells a reported flat position from one not reported
    // yet, which decides between "nothing" and "unknown".
    bool leg, known;
    Kind kind;
    int64_t qty;
    // Holds the expected `via` for exit rows and the expected `why` for orphan rows. In other rows
    // it stays empty and is not compared.
    const char* via_or_why;
  };
  const Case cases[] = {
      {"stop of the whole long above the bid", "stop", "sell", nullptr, 21850.5, 3, 3, bid, false, true, Kind::exit, 3,
       "flatten"},
      {"slice stop of 1 of 3", "stop", "sell", nullptr, 21850.5, 3, 1, bid, false, true, Kind::exit, 1, "slice"},
      {"stop at the bid counts (equality)", "stop", "sell", nullptr, 21850.0, 1, 1, bid, false, true, Kind::exit, 1,
       "flatten"},
      {"stop below the bid is a move", "stop", "sell", nullptr, 21849.0, 1, 1, bid, false, true, Kind::none, 0, ""},
      {"no fresh reference is a move", "stop", "sell", nullptr, 21851.0, 1, 1, std::nullopt, true, true, Kind::none,
       0, ""},
      {"a bare stop price is the trigger", "stop", "sell", 21850.5, nullptr, 1, 1, bid, false, true, Kind::exit, 1,
       "flatten"},
      {"buy stop below the ask, flat: refused", "stop", "buy", nullptr, 21850.0, 0, 1, ask, false, true, Kind::refuse,
       0, ""},
      {"protective leg, position flat: orphan", "stop", "sell", nullptr, 21851.0, 0, 1, bid, true, true, Kind::orphan,
       0, "nothing"},
      {"protective leg, position unknown: orphan", "stop", "sell", nullptr, 21851.0, 0, 1, bid, true, false,
       Kind::orphan, 0, "unknown"},
      {"marketable entry limit is a move", "limit", "buy", 21851.0, nullptr, 0, 1, ask, false, true, Kind::none, 0,
       ""},
      {"target of a long dragged below the bid exits", "limit", "sell", 21849.0, nullptr, 2, 2, bid, false, true,
       Kind::exit, 2, "flatten"},
      {"MIT level in the stop field judged as a limit", "MIT", "sell", nullptr, 21849.0, 1, 1, bid, false, true,
       Kind::exit, 1, "flatten"},
      {"MIT above the bid is a move", "mit", "sell", nullptr, 21851.0, 1, 1, bid, false, true, Kind::none, 0, ""},
      {"stop-limit judged by its trigger", "stoplimit", "sell", 21840.0, 21850.5, 1, 1, bid, false, true, Kind::exit,
       1, "flatten"},
      {"limit level on a stop: no plan", "stop", "sell", 21850.5, 21850.5, 1, 1, bid, false, true, Kind::none, 0, ""},
      {"boolean price plays no part", "limit", "sell", true, nullptr, 1, 1, bid, false, true, Kind::none, 0, ""},
      {"remaining 0: no exit", "stop", "sell", nullptr, 21851.0, 1, 0, bid, false, true, Kind::none, 0, ""},
      {"same side as the position: not protective", "stop", "buy", nullptr, 21850.0, 1, 1, ask, false, true,
       Kind::refuse, 0, ""},
  };
  for (const Case& c : cases) {
    const DragPlan p = drag_plan(c.type, c.side, c.price, c.stop, c.held, c.remaining, c.ref, c.leg, c.known);
    // The kind is checked for every row, while quantity and path are compared for exits only,
    // since the other kinds make no promise about them here.
    EXPECT_EQ(p.kind, c.kind) << c.name;
    if (c.kind == Kind::exit) {
      EXPECT_EQ(p.qty, c.qty) << c.name;
      EXPECT_EQ(p.via, c.via_or_why) << c.name;
    }
    if (c.kind == Kind::orphan) EXPECT_EQ(p.why, c.via_or_why) << c.name;
  }
}

// A level that yields no number takes no part in the plan, so a malformed request can't trigger an
// exit. Numeric text is accepted with blanks around it, while booleans are dropped rather than
// read as 1 or 0.
TEST(DragPlanTest, DragNumbersDropWhatIsNoPrice) {
  EXPECT_EQ(drag_number(21850.5), 21850.5);
  EXPECT_EQ(drag_number(" 21850.5 "), 21850.5);
  for (const json& v : {json(nullptr), json(""), json(true), json(false), json("abc"), json(0), json(-1.0),
                        json(std::numeric_limits<double>::infinity()), json::array({1})})
    EXPECT_FALSE(drag_number(v)) << v.dump();
}

// ---- the books -----------------------------------------------------------------------------------

struct DragTest : ActingBridge {
  // The hub gets the fixture's clock through its environment, as the engine does below, so the age
  // of a quote depends on the test's time and not on the wall clock. The lambda is called on the
  // spot because the environment must be ready when the hub is constructed.
  hub::Hub hub{settings, [this] {
                 hub::StateEnv env;
                 env.clock = [this] { return clock; };
                 return env;
               }()};
  trading::Engine engine{settings, store.get(), [this] { return clock; }};
  // Built on the same router the scripted bridge answers, so the groups claimed here and the
  // orders placed there belong to one book. The base fixture is constructed first, which makes `r`
  // usable in this initialiser.
  std::unique_ptr<protect::Protector> protector = std::make_unique<protect::Protector>(*r, settings);
  // Must stay below `hub`, since members are initialised in the order of their declaration and
  // this one calls into it.
  hub::StatePtr nq = hub.ensure_symbol(NQ);

  // The default market for the tests below: a sell stop dragged to 21850.50 is through the bid of
  // 21850.00, and one at 21848.00 is not.
  DragTest() { quote(21850.0, 21850.25); }

  void quote(double bid, double ask) {
    nq->quote().bid = bid;
    nq->quote().ask = ask;
    nq->quote().last = ask;
    // Stamping with the test clock keeps the quote fresh. Without a fresh reference the plan
    // treats a drag as a plain move, and the exit tests would not reach their exits.
    nq->quote().ts = clock;
  }
  // Only raw pointers and a clock that captures the fixture are handed over, so copying the struct
  // into a coroutine is cheap, but the fixture must outlive every run that uses it.
  DragDeps deps() { return DragDeps{&hub, &engine, r.get(), protector.get(), &settings, [this] { return clock; }}; }
  json drag(const std::string& id, json price, json stop, json qty = nullptr) {
    // Uses the router's own reference for a known order and the id itself for one it does not
    // know. A null price or stop means that field was not dragged.
    const broker::RoutedOrder* o = r->find(id);
    return run(modify_routed(deps(), o ? o->ref : id, id, std::move(price), std::move(stop), std::move(qty)));
  }
  json protect(const std::string& account, const std::string& kind, double price, json qty = nullptr,
               bool paper = false) {
    // Passing the answer through `protect_counts` gives refusals "placed" and "pending" as 0, so
    // the tests can read both fields on every path.
    return protect_counts(run(protect_order(deps(), "", account, NQ, kind, price, std::move(qty), paper)));
  }
  // A long of `qty` with its stop leg "sl1" standing in group g1.
  void long_with_stop(int64_t qty, int64_t stop_qty, double stop = 21848.25) {
    pos("Sim101", qty);
    place({.id = "sl1", .qty = stop_qty, .stop = stop, .group = "g1", .oco = "g1", .role = "sl"});
    // Claims the group under the name the order carries, so that the protector and the router mean
    // the same bracket. The claimed quantity is the stop's and not the position's: a long of 3
    // with a stop of 1 leaves 2 uncovered. The empty last value means the bracket has no target.
    protector->claim("Sim101", NQ, true, "g1", stop_qty, stop, std::nullopt);
  }
};

// ---- the bridge path -----------------------------------------------------------------------------------

TEST_F(DragTest, APlainMoveIsTheRoutersChange) {
  place({.id = "b1", .otype = "limit", .side = "buy", .limit = 21849.0});
  on["change"] = [&](const json& c) { receipt(c, true); };
  drag("b1", 21849.5, nullptr);
  ASSERT_FALSE(sent.empty());
  // Compared as raw text, which pins the order of the keys as well as the values. The drag gave no
  // quantity, yet the command carries the order's own 1, and the untouched stop goes out as null.
  EXPECT_EQ(line(0), "{\"cmd\":\"change\",\"ref\":\"" + ref_of(0) +
                         "\",\"limit\":21849.5,\"stop\":null,\"qty\":1,\"account\":\"Sim101\",\"id\":\"b1\"}");
}

// The leg covers the whole position of 1 and 21850.50 is through the bid, so the plan picks the
// flatten path. The script answers with a receipt, a cancelled leg and a flat position; all three
// together allow a clean "exited" without a warning.
TEST_F(DragTest, AProtectiveStopDraggedThroughTheMarketFlattensTheWholePosition) {
  long_with_stop(1, 1);
  on["flatten"] = [&](const json& c) {
    receipt(c, true);
    order_line("sl1", {{"state", "Cancelled"}});
    pos("Sim101", 0);
  };
  const json a = drag("sl1", nullptr, 21850.50);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(line(0), "{\"cmd\":\"flatten\",\"ref\":\"" + ref_of(0) +
                         "\",\"account\":\"Sim101\",\"symbol\":\"NQ 09-26\"}");
  EXPECT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(a["exited"], true);
  EXPECT_EQ(a["exitQty"], 1);
  EXPECT_EQ(a["via"], "flatten");
  EXPECT_EQ(a["message"], "Exited 1 @ market - line dragged through the price");
  // `exit_begin` succeeds only while no exit holds this position, so a true result proves the drag
  // gave it back. A latch left behind would refuse every later drag exit of the position.
  EXPECT_TRUE(r->exit_begin("Sim101", NQ)) << "the latch was released";
}

// A leg of 1 on a long of 3 must not close the other 2, so the exit is a group cancel followed by
// a market order for 1. The cancel comes first because a stop still working beside the market
// order could fill too and sell 2 instead of 1.
TEST_F(DragTest, ASliceExitCancelsTheSliceThenSellsAtMarket) {
  settings.set("max_protect_slices", 2);
  long_with_stop(3, 1);
  on["cancelgroup"] = [&](const json& c) {
    receipt(c, true, {{"count", 1}});
    order_line("sl1", {{"state", "Cancelled"}});
  };
  on["order"] = [&](const json& c) {
    receipt(c, true, {{"id", "x9"}});
    // The fill line repeats the command's reference, which ties platform order x9 to the order
    // just sent. The exit then counts as confirmed and not pending.
    order_line("x9", {{"ref", c["ref"]}, {"state", "Filled"}, {"filled", 1}, {"avg", 21850.0}});
  };
  const json a = drag("sl1", nullptr, 21850.50);
  ASSERT_EQ(sent.size(), 2u) << a.dump();
  EXPECT_EQ(sent[0]["cmd"], "cancelgroup");
  EXPECT_EQ(sent[0]["group"], "g1");
  EXPECT_EQ(line(1), "{\"cmd\":\"order\",\"ref\":\"" + ref_of(1) +
                         "\",\"qty\":1,\"limit\":null,\"stop\":null,\"account\":\"Sim101\",\"symbol\":\"NQ 09-26\","
                         "\"action\":\"sell\",\"otype\":\"market\",\"tif\":\"day\",\"oco\":\"\",\"label\":\"\"}");
  EXPECT_EQ(a["via"], "slice") << a.dump();
  EXPECT_EQ(a["exited"], true);
  EXPECT_TRUE(a["message"].get<std::string>().ends_with(" (2 contract(s) still open)")) << a["message"];
  // While the mark is set, another slice exit of this group is refused as busy, so it has to be
  // cleared once the exit ends.
  EXPECT_FALSE(protector->find("g1")->in_flight) << "the in-flight mark was released";
}

TEST_F(DragTest, RefusalsSendNothing) {
  long_with_stop(1, 1);
  // An exit of this position already runs.
  ASSERT_TRUE(r->exit_begin("Sim101", NQ));
  json a = drag("sl1", nullptr, 21850.50);
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["reason"], "protect");
  EXPECT_EQ(a["error"],
            "An exit for NQ 09-26 is already running - nothing was sent; wait for its answer or use Close/PANIC.");
  EXPECT_EQ(a["exited"], false);
  r->exit_end("Sim101", NQ);

  // A slice exit on a group whose job is in flight.
  settings.set("max_protect_slices", 2);
  // Raising the position to 3 turns the same leg of 1 into a slice. Only the slice path looks at
  // the group's in-flight mark, which the next line sets by hand.
  pos("Sim101", 3);
  protector->find("g1")->in_flight = true;
  a = drag("sl1", nullptr, 21850.50);
  EXPECT_EQ(a["error"], "The bracket for NQ 09-26 is busy right now - nothing was sent; drag the line again in a "
                        "moment or use Close.");
  EXPECT_EQ(a["via"], "slice");
  protector->find("g1")->in_flight = false;

  // Orphans: the position is flat, or not reported at all.
  pos("Sim101", 0);
  a = drag("sl1", nullptr, 21850.50);
  EXPECT_EQ(a["error"], "Not moved - this order protects no open position right now, and the new price is through "
                        "the market. Nothing was sent to NinjaTrader.");
  // A removed record differs from a recorded 0: the first means "not known yet" and advises
  // another drag, the second means there is nothing to protect.
  r->positions().clear();
  a = drag("sl1", nullptr, 21850.50);
  EXPECT_EQ(a["error"], "Not moved - position not known yet, and the new price is through the market. Nothing was "
                        "sent to NinjaTrader. Drag again in a few seconds or use Close/PANIC.");

  // A stop that protects nothing, on the wrong side: the paper sentence with its decimal comma.
  place({.id = "bs", .side = "buy", .stop = 21852.0});
  // The new level of 21850.00 lies below the ask of 21850.25, so this buy stop would trigger at
  // once. It closes no known position, so the plan refuses it instead of exiting.
  a = drag("bs", nullptr, 21850.00);
  EXPECT_EQ(a["error"], "A buy stop must sit above the market (currently 21850,25). Nothing was sent to NinjaTrader.");
  // `sent` was never cleared in this test, so this one check covers all the refusals above.
  EXPECT_TRUE(sent.empty());
}

TEST_F(DragTest, ARoomCheckNarrowsOrEndsTheExitBeforeAnyCancel) {
  settings.set("max_protect_slices", 2);
  pos("Sim101", 3);
  place({.id = "s2", .qty = 2, .stop = 21848.0, .group = "g2", .oco = "g2", .role = "sl"});
  place({.id = "t2", .otype = "limit", .qty = 2, .limit = 21856.0, .group = "g2", .oco = "g2", .role = "tp"});
  // The target of 2 has already filled 1, so only 2 - 1 = 1 contract of the slice is still open.
  // Selling the stop's full 2 would take one contract from outside the slice.
  mut("t2").filled = 1;
  on["cancelgroup"] = [&](const json& c) {
    receipt(c, true, {{"count", 2}});
    order_line("s2", {{"state", "Cancelled"}});
    order_line("t2", {{"state", "Cancelled"}});
  };
  on["order"] = [&](const json& c) {
    receipt(c, true, {{"id", "x1"}});
    order_line("x1", {{"ref", c["ref"]}, {"state", "Filled"}, {"filled", c["qty"]}, {"avg", 21850.0}});
  };
  // The market order must carry the narrowed quantity. The script fills whatever quantity it is
  // sent, so the expected 1 comes from the room check and not from the bridge.
  json a = drag("s2", nullptr, 21850.50);
  ASSERT_EQ(sent.size(), 2u) << a.dump();
  EXPECT_EQ(sent[1]["qty"], 1) << "the slice of 2 whose partner filled 1 exits 1";
  EXPECT_EQ(a["exitQty"], 1);

  // The platform already cancels a stop whose target filled: dead.
  sent.clear();
  place({.id = "s3", .stop = 21848.0, .group = "g3", .oco = "g3", .role = "sl"});
  place({.id = "t3", .otype = "limit", .limit = 21856.0, .group = "g3", .oco = "g3", .role = "tp"});
  mut("t3").state = "filled";
  mut("t3").filled = 1;
  // With the partner filled and the stop already in "CancelPending", the slice has nothing left to
  // exit. A market order now would sell a contract that this slice no longer protects.
  mut("s3").nt_state = "CancelPending";
  a = drag("s3", nullptr, 21850.50);
  EXPECT_EQ(a["error"], "This order is already being cancelled by NinjaTrader (its partner filled) - nothing was sent; "
                        "check the position, use Close if needed.");
  EXPECT_EQ(a["warning"], a["error"]);
  EXPECT_TRUE(sent.empty());
}

TEST_F(DragTest, NotFlatYetKeepsTheOrdersAndSaysSo) {
  r->select("nt", "", "MT5-1", clock);
  // Shortens the wait for the bridge, so the unconfirmed cases end quickly.
  r->receipt_timeout_s = 0.2;
  pos("MT5-1", 1);
  place({.id = "m1", .account = "MT5-1", .stop = 21848.0});
  // Acknowledges the command but never reports a flat position. A receipt alone does not prove the
  // close, so the answer stays pending and the stop is left working.
  on["flatten"] = [&](const json& c) { receipt(c, true); };
  json a = drag("m1", nullptr, 21850.50);
  EXPECT_EQ(a["ok"], false) << a.dump();
  EXPECT_EQ(a["pending"], true);
  EXPECT_EQ(a["reason"], "no_receipt");
  EXPECT_EQ(a["error"], "Close sent to MetaTrader 5, but the position is not reported flat yet (1 contract still open) "
                        "- its orders were kept. Check the position; cancel leftover orders or use PANIC.");
  EXPECT_EQ(a["warning"], a["error"]);
  EXPECT_EQ(r->late_records().size(), 1u) << "the late clean-up waits for the flat report";

  // On the NinjaTrader port with both legs filled by the time the position is asked.
  r->select("nt", "", "Sim101", clock);
  pos("Sim101", 1);
  place({.id = "sa", .stop = 21848.0, .group = "gn", .oco = "gn", .role = "sl"});
  place({.id = "ta", .otype = "limit", .limit = 21856.0, .group = "gn", .oco = "gn", .role = "tp"});
  // Both legs report filled, yet no new position line arrives, so the position still reads 1.
  // Nothing is left to cancel, and the sentence has to say that no order guards the position any
  // more.
  on["flatten"] = [&](const json& c) {
    receipt(c, true);
    order_line("sa", {{"state", "Filled"}, {"filled", 1}});
    order_line("ta", {{"state", "Filled"}, {"filled", 1}});
  };
  a = drag("sa", nullptr, 21850.50);
  EXPECT_EQ(a["error"], "Close sent to NinjaTrader, but the position is still open (1 contract) - its 2 orders filled, "
                        "nothing was cancelled and no order of it is working; the position may be UNPROTECTED. Use "
                        "Close/PANIC.");
}

TEST_F(DragTest, ASliceThatFilledItselfOrWasTakenOverSendsNoMarketOrder) {
  settings.set("max_protect_slices", 2);
  long_with_stop(3, 1);
  // The slice's own stop fills during the cancel window.
  on["cancelgroup"] = [&](const json& c) {
    receipt(c, true, {{"count", 1}});
    order_line("sl1", {{"state", "Filled"}, {"filled", 1}});
    pos("Sim101", 2);
  };
  json a = drag("sl1", nullptr, 21850.50);
  ASSERT_EQ(sent.size(), 1u) << a.dump();
  EXPECT_EQ(a["exited"], true);
  EXPECT_EQ(a["exitQty"], 1);
  EXPECT_EQ(a["message"], "Exited 1 @ market - line dragged through the price (2 contract(s) still open) - the "
                          "slice's own order filled while it was being cancelled, nothing else was sent");

  // A Close pressed while the slice waits for its cancel: no market order.
  sent.clear();
  place({.id = "sl2", .stop = 21848.0, .group = "g2", .oco = "g2", .role = "sl"});
  protector->claim("Sim101", NQ, true, "g2", 1, 21848.0, std::nullopt);
  on["flatten"] = [&](const json& c) { receipt(c, true); };
  // Starts a Close from inside the cancel handler, then posts the cancel's answer behind it. The
  // slice thus wakes up to a successful cancel with the Close already under way, and must check
  // for that before it sends its own order. The posted lambda copies `c` because the handler has
  // returned by the time it runs.
  on["cancelgroup"] = [&](const json& c) {
    boost::asio::co_spawn(ioc, r->flatten(NQ, "", "Sim101", clock), boost::asio::detached);
    boost::asio::post(ioc, [this, c] {
      receipt(c, true, {{"count", 1}});
      order_line("sl2", {{"state", "Cancelled"}});
    });
  };
  a = drag("sl2", nullptr, 21850.50);
  EXPECT_EQ(a["takenOver"], true) << a.dump();
  EXPECT_EQ(a["error"], "Close/PANIC took over - no exit order was sent for this slice. Check the position and use "
                        "Close if contracts are still open.");
  // Looks for the command type rather than counting, because the Close sends commands of its own
  // into the same list.
  for (const json& c : sent) EXPECT_NE(c["cmd"], "order") << c.dump();
}

TEST_F(DragTest, APartlyFailedCloseThatLeftThePositionFlatCleansUp) {
  r->select("nt", "", "MT5-1", clock);
  pos("MT5-1", 1);
  place({.id = "m1", .account = "MT5-1", .stop = 21848.0});
  // The receipt reports failure while the position goes flat. The reported position decides the
  // clean-up, so the leftover stop is cancelled, but the answer keeps ok false and pending true
  // because the platform did not confirm the close.
  on["flatten"] = [&](const json& c) {
    receipt(c, false, {{"msg", "ticket 2 failed"}});
    pos("MT5-1", 0);
  };
  on["cancel"] = [&](const json& c) {
    receipt(c, true);
    order_line(c["id"], {{"state", "Cancelled"}});
  };
  const json a = drag("m1", nullptr, 21850.50);
  EXPECT_EQ(a["ok"], false) << a.dump();
  EXPECT_EQ(a["pending"], true);
  EXPECT_EQ(a["error"], "Close partly failed at MetaTrader 5 (ticket 2 failed) - the position is reported flat, so "
                        "its orders were cancelled. Check the position.");
  // The bridge line said "Cancelled" and the router stores the state in lower case, so compare
  // against the lower-case word.
  EXPECT_EQ(r->find("m1")->state, "cancelled");
}

TEST_F(DragTest, AnExitOnAtasWhosePartnerCancelIsRefusedStaysExitedWithAWarning) {
  roster({broker::bridge_test::row("SimAT", true)});
  r->select("nt", "", "SimAT", clock);
  pos("SimAT", 1);
  place({.id = "a1", .account = "SimAT", .stop = 21848.0, .oco = "o1"});
  place({.id = "a2", .account = "SimAT", .otype = "limit", .limit = 21856.0, .oco = "o1"});
  // This flatten closes the position without touching the two legs, so the route has to cancel
  // them one by one afterwards.
  on["flatten"] = [&](const json& c) {
    receipt(c, true);
    pos("SimAT", 0);
  };
  on["cancel"] = [&](const json& c) {
    // One leg refuses its cancel and the other accepts. The position is flat all the same, so the
    // exit still counts as done and the leg left working shows up as a warning, not as an error.
    if (c["id"] == "a2") return receipt(c, false, {{"msg", "Order locked"}});
    receipt(c, true);
    order_line(c["id"], {{"state", "Cancelled"}});
  };
  const json a = drag("a1", nullptr, 21850.50);
  EXPECT_EQ(a["exited"], true) << a.dump();
  EXPECT_EQ(a["warning"], "Position closed, but 1 order(s) of it are still working at ATAS - cancel them or use PANIC.");
  EXPECT_EQ(a["message"], "Exited 1 @ market - line dragged through the price - Position closed, but 1 order(s) of it "
                          "are still working at ATAS - cancel them or use PANIC.");
}

TEST_F(DragTest, OnTheNinjaTraderPortTheNotFlatSentenceSaysWhatTheFlattenDidToTheLegs) {
  r->receipt_timeout_s = 0.2;
  struct Case {
    const char* stop_state;
    const char* target_state;
    // Only the end of the sentence differs between rows; the head with the count of open contracts
    // is added in the check.
    const char* tail;
  };
  const Case cases[] = {
      {"Cancelled", "Cancelled",
       "its orders were cancelled by the Flatten, the position may be UNPROTECTED. Use Close/PANIC."},
      {"Cancelled", "Filled",
       "the Flatten cancelled 1 of its 2 orders and 1 filled, none is still working; the position may be "
       "UNPROTECTED. Use Close/PANIC."},
      {"Cancelled", "Working",
       "the Flatten cancelled 1 of its 2 orders, 1 is still working; the position may be UNPROTECTED. Check the "
       "position; use Close/PANIC."},
  };
  for (const Case& c : cases) {
    // Each round places k1 and k2 again, so both the order list and the id index are emptied.
    // Orders left from the round before would distort the counts in the sentence.
    r->orders().clear();
    r->by_id().clear();
    pos("Sim101", 2);
    place({.id = "k1", .qty = 2, .stop = 21848.0});
    place({.id = "k2", .otype = "limit", .qty = 2, .limit = 21856.0});
    // The handler never lowers the position, so it stays at 2 and the answer must come from what
    // became of the two legs. It is replaced every round and reads the current row by reference.
    on["flatten"] = [&](const json& f) {
      receipt(f, true);
      order_line("k1", {{"state", c.stop_state}});
      order_line("k2", {{"state", c.target_state}, {"filled", std::string(c.target_state) == "Filled" ? 2 : 0}});
    };
    const json a = drag("k1", nullptr, 21850.50);
    EXPECT_EQ(a["error"], std::string("Close sent to NinjaTrader, but the position is still open (2 contracts) - ") +
                              c.tail)
        << c.target_state;
  }
}

TEST_F(DragTest, AnOcoPartnerLargerThanTheSliceIsCarriedAndRecountedIntoTheAnswer) {
  // Read by the order handler through its reference capture, so flipping it switches the same
  // script from a fill to a rejection.
  bool refuse = false;
  on["cancel"] = [&](const json& c) {
    receipt(c, true);
    order_line(c["id"], {{"state", "Cancelled"}});
  };
  on["order"] = [&](const json& c) {
    if (refuse) {
      // The bridge accepts the order first and the platform rejects it afterwards, so a good
      // receipt alone must not count as an exit.
      receipt(c, true, {{"id", "x7"}});
      return order_line("x7", {{"ref", c["ref"]}, {"state", "Rejected"}, {"msg", "Margin"}});
    }
    receipt(c, true, {{"id", "x6"}});
    order_line("x6", {{"ref", c["ref"]}, {"state", "Filled"}, {"filled", 1}, {"avg", 21850.0}});
  };
  for (bool refused : {false, true}) {
    refuse = refused;
    r->orders().clear();
    r->by_id().clear();
    pos("Sim101", 3);
    // The two legs share an OCO name but differ in size. Pulling the target of 1 also takes down
    // the stop that covered all 3 contracts, and the answer has to report that loss.
    place({.id = "s3", .qty = 3, .stop = 21840.0, .oco = "o1"});
    place({.id = "l1", .otype = "limit", .qty = 1, .limit = 21870.0, .oco = "o1"});
    const json a = drag("l1", 21849.0, nullptr);  // the target of the long below the bid
    if (!refused) {
      const std::string bare =
          "The stop for 3 contracts was cancelled with it - 2 contracts now have no stop; protect them or use Close.";
      EXPECT_EQ(a["exited"], true) << a.dump();
      // The exit sold 1 of 3, so 2 contracts are left without a stop. In the refused round nothing
      // was sold and the same count comes to 3, which is why it is worked out after the outcome is
      // known.
      EXPECT_EQ(a["warning"], bare);
      EXPECT_EQ(a["message"], "Exited 1 @ market - line dragged through the price (2 contract(s) still open) - " + bare);
    } else {
      // Nothing went out: all three contracts are bare, and the answer says so.
      EXPECT_EQ(a["exited"], false) << a.dump();
      EXPECT_EQ(a["error"], "Exit failed - this slice is now UNPROTECTED, use Close/PANIC: Margin");
      EXPECT_EQ(a["warning"], "The stop for 3 contracts was cancelled with it - 3 contracts now have no stop; protect "
                              "them or use Close.");
    }
  }
}

TEST_F(DragTest, AnUnconfirmedSliceExitOnBookmapNeverCallsClosePanicSafe) {
  settings.set("max_protect_slices", 2);
  // The hello line names the source, from which the router takes its platform. That choice changes
  // the advice at the end of the unconfirmed sentence.
  EXPECT_FALSE(r->consume(json{{"type", "hello"}, {"version", "1.9"}, {"source", "bookmap"}}));
  long_with_stop(3, 1);
  r->receipt_timeout_s = 0.2;
  // Only the cancel is scripted. The market order that follows runs into the short timeout, so it
  // may or may not have reached the market, and the answer must neither claim an exit nor invite a
  // second one.
  on["cancelgroup"] = [&](const json& c) {
    receipt(c, true, {{"count", 1}});
    order_line("sl1", {{"state", "Cancelled"}});
  };
  const json a = drag("sl1", nullptr, 21850.50);  // the market order gets no receipt
  ASSERT_EQ(r->platform_of("Sim101"), "Bookmap");
  EXPECT_EQ(a["pending"], true) << a.dump();
  const std::string e = a["error"];
  EXPECT_TRUE(e.starts_with("Exit sent - Bookmap has not confirmed it yet (")) << e;
  EXPECT_TRUE(e.ends_with("before you act and do not repeat the exit by hand - on Bookmap a Close/PANIC can close the "
                          "wrong size or nothing at all, so check the position in Bookmap after it as well."))
      << e;
  EXPECT_EQ(e.find("is safe"), std::string::npos);
}

TEST_F(DragTest, ASliceWhoseCancelIsRefusedSendsNoMarketOrder) {
  settings.set("max_protect_slices", 2);
  long_with_stop(3, 1);
  // A refused cancel means the stop may still be working, so the exit ends here. A market order
  // sent beside it could sell the slice twice.
  on["cancelgroup"] = [&](const json& c) { receipt(c, false, {{"msg", "Account locked"}}); };
  const json a = drag("sl1", nullptr, 21850.50);
  ASSERT_EQ(sent.size(), 1u) << a.dump();
  EXPECT_EQ(a["exited"], false);
  EXPECT_EQ(a["via"], "slice");
  EXPECT_EQ(a["error"], "Exit not sent - Account locked. Check this slice's orders and use Close/PANIC if it is "
                        "unprotected.");
  // The failing path has to release the group's mark and the position's latch just as the
  // successful one does, or the user could not try again.
  EXPECT_FALSE(protector->find("g1")->in_flight);
  EXPECT_TRUE(r->exit_begin("Sim101", NQ)) << "the latch was released";
}

// ---- protect-order on the bridge route -----------------------------------------------------------------

TEST_F(DragTest, ProtectiveOrdersFromThePositionLineOnTheBridge) {
  json a = protect("Sim101", "stop", 21848.0);
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["error"], "No open position in NQ 09-26 to protect.");
  EXPECT_EQ(a["route"], "nt");
  EXPECT_EQ(a["placed"], 0);
  EXPECT_EQ(a["pending"], 0);

  pos("Sim101", 1);
  // The level is checked against the market before anything is sent: 21850.50 is not below the bid
  // of 21850.00. With no stop in place yet, the sentence also warns that the position is still
  // unprotected.
  a = protect("Sim101", "stop", 21850.50);
  EXPECT_EQ(a["error"], "A sell stop must sit below the market (currently 21850,00). Nothing was sent - the position "
                        "is still UNPROTECTED. Place the stop below the bid, or use Close.");
  EXPECT_EQ(a["reason"], "input");
  EXPECT_TRUE(sent.empty());

  on["bracket"] = [&](const json& c) {
    receipt(c, true, {{"count", 1}});
    order_line("91", {{"ref", c["slRef"]}, {"state", "Working"}, {"oname", c["slName"]}});
  };
  a = protect("Sim101", "stop", 21848.0);
  ASSERT_EQ(sent.size(), 1u) << a.dump();
  const json& c = sent[0];
  EXPECT_EQ(c["cmd"], "bracket");
  EXPECT_EQ(c["slPrice"], 21848.0);
  // A missing target goes out as price 0.0, while the references and names of both legs are always
  // part of the command.
  EXPECT_EQ(c["tpPrice"], 0.0);
  EXPECT_TRUE(c.contains("slRef") && c.contains("tpRef") && c.contains("slName") && c.contains("tpName"));
  EXPECT_EQ(a["ok"], true) << a.dump();
  EXPECT_TRUE(a.contains("placed") && a.contains("pending"));
  const std::string group = c["group"];
  ASSERT_TRUE(protector->find(group));

  a = protect("Sim101", "stop", 21847.0);
  EXPECT_EQ(a["error"], "There is already a stop loss for NQ 09-26 - move that line instead.");
  // Two refusals apply here, a level through the market and a stop that already exists. The market
  // check wins, and its ending changes to say that the existing stop stays.
  a = protect("Sim101", "stop", 21850.50);
  EXPECT_TRUE(a["error"].get<std::string>().ends_with(" Nothing was sent - the existing stop stays.")) << a.dump();

  // The target completes the pair: the old group is cancelled before the pair goes out.
  sent.clear();
  // The cancelled report for leg 91 lets the replacement go ahead: stop and target go out as a new
  // pair under one command. The target request names only 21852.00, so the stop price of 21848.00
  // is carried over from the old group.
  on["cancelgroup"] = [&](const json& c2) {
    receipt(c2, true, {{"count", 1}});
    order_line("91", {{"state", "Cancelled"}});
  };
  on["bracket"] = [&](const json& c2) {
    receipt(c2, true, {{"count", 2}});
    order_line("93", {{"ref", c2["slRef"]}, {"state", "Working"}, {"oname", c2["slName"]}});
    order_line("94", {{"ref", c2["tpRef"]}, {"state", "Working"}, {"oname", c2["tpName"]}});
  };
  a = protect("Sim101", "target", 21852.0);
  ASSERT_EQ(sent.size(), 2u) << a.dump();
  EXPECT_EQ(sent[0]["cmd"], "cancelgroup");
  EXPECT_EQ(sent[0]["group"], group);
  EXPECT_EQ(sent[1]["cmd"], "bracket");
  EXPECT_EQ(sent[1]["slPrice"], 21848.0);
  EXPECT_EQ(sent[1]["tpPrice"], 21852.0);
  EXPECT_EQ(a["ok"], true) << a.dump();
  // Both legs report working under the references of the new command, so both count as placed and
  // none as pending.
  EXPECT_EQ(a["placed"], 2);
}

TEST_F(DragTest, WithSeveralSlicesANewBracketCoversTheRoomLeft) {
  settings.set("max_protect_slices", 2);
  long_with_stop(3, 1);
  on["bracket"] = [&](const json& c) { receipt(c, true, {{"count", 1}}); };
  json a = protect("Sim101", "stop", 21847.0);
  ASSERT_EQ(sent.size(), 1u) << a.dump();
  // No quantity was asked for, so the new bracket takes the room left: 3 held minus 1 covered
  // gives 2.
  EXPECT_EQ(sent[0]["qty"], 2);
  const std::string g = sent[0]["group"];
  ASSERT_TRUE(protector->find(g));
  // The new bracket counts as covered although no leg line has arrived, only a receipt: 1 + 2 = 3.
  // Otherwise the next request could cover the same contracts twice.
  EXPECT_EQ(protector->covered("Sim101", NQ, true), 3);
  a = protect("Sim101", "stop", 21846.0, 1);
  EXPECT_EQ(a["error"], "The open position in NQ 09-26 is already fully covered.");
  EXPECT_EQ(sent.size(), 1u);
}

// The leg's order line and the command's receipt can arrive in either order. Both rounds must end
// with a group that wants 1 contract, although the position holds 3.
TEST_F(DragTest, ASliceFromTheChartCoversItsOwnQuantityWhicheverComesFirst) {
  settings.set("max_protect_slices", 2);
  pos("Sim101", 3);
  for (bool line_first : {true, false}) {
    SCOPED_TRACE(line_first ? "leg line before the answer" : "answer before the leg line");
    sent.clear();
    // Filled inside the handler from the command's own reference and name, and kept out here so
    // that the second round can deliver it after the answer.
    json leg;
    on["bracket"] = [&](const json& c) {
      leg = {{"ref", c["slRef"]}, {"state", "Working"}, {"oname", c["slName"]}, {"account", "Sim101"},
             {"symbol", NQ},      {"action", "sell"},   {"otype", "stop"},    {"qty", 1},
             {"stop", c["slPrice"]}};
      if (line_first) order_line("s1", leg);
      receipt(c, true, {{"count", 1}});
    };
    json a = protect("Sim101", "stop", 21848.0, 1);
    ASSERT_EQ(a["ok"], true) << a.dump();
    if (!line_first) order_line("s2", leg);
    ASSERT_EQ(sent.size(), 1u);
    auto g = protector->find(sent[0]["group"]);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->want, 1);
    EXPECT_EQ(g->qty, 1);
    EXPECT_EQ(g->reason, "placed from the chart - it stands, automation off");
    // Runs every job the sweep hands out. A slice placed for 1 contract must not be grown to the
    // position's 3, so no further command may appear.
    for (auto& job : protector->sweep(clock)) run_void(job());
    EXPECT_EQ(sent.size(), 1u) << "no sweep resizes the slice";
    EXPECT_EQ(g->qty, 1);
    // The first round's group is not removed, so the second round adds its own contract: 1, then 1
    // + 1 = 2.
    EXPECT_EQ(protector->covered("Sim101", NQ, true), line_first ? 1 : 2);
  }
}

TEST_F(DragTest, ProtectOrderInputRefusals) {
  EXPECT_EQ(protect("Sim101", "trail", 21848.0)["error"], "kind must be 'stop' or 'target'.");
  EXPECT_EQ(protect("Sim101", "stop", 0)["error"], "A protective order needs a price.");
  EXPECT_EQ(protect("Sim101", "stop", 0)["placed"], 0);
}

// ---- the paper book ------------------------------------------------------------------------------------

struct PaperDrag : DragTest {
  PaperDrag() { r->select("sim", "", "", clock); }
  json buy(int64_t qty) {
    // The engine keeps a quote of its own, apart from the hub's, so the symbol is brought up to
    // date there before the market order is submitted.
    trade_symbol(hub, engine, NQ, clock);
    trading::SubmitArgs a;
    a.symbol = NQ;
    a.side = "buy";
    a.qty = qty;
    a.now = clock;
    return engine.submit(a);
  }
  json leg(const std::string& type, double price, int64_t qty, const std::string& oco) {
    trading::SubmitArgs a;
    a.symbol = NQ;
    a.side = "sell";
    a.type = type;
    a.qty = qty;
    (type == "stop" ? a.stop_price : a.price) = price;
    // The OCO name is what marks the leg as part of a protective slice, so callers pass names in
    // the form `slice_name` produces.
    a.oco = oco;
    a.reduce_only = true;
    a.now = clock;
    return engine.submit(a);
  }
  json paper_drag(const std::string& id, json price, json stop) {
    auto [acct, order] = engine.find_order(id);
    // `modify_paper` takes the dependencies by reference and answers directly, without a
    // coroutine, so a local copy is enough here.
    DragDeps d = deps();
    return modify_paper(d, acct, order, id, price, stop, nullptr);
  }
};

TEST_F(PaperDrag, ProtectiveLegsFillTheSlicesOfThePosition) {
  ASSERT_EQ(buy(2)["ok"], true);
  ASSERT_EQ(leg("stop", 21845.0, 2, "protect-NQ 09-26")["ok"], true);
  // The first slice has a stop for 2 but no target, so the new target joins that OCO name and
  // takes the stop's quantity of 2 instead of opening another slice.
  json a = protect("", "target", 21860.0, nullptr, true);
  EXPECT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(a["legs"], 1);
  EXPECT_EQ(a["placed"], 1);
  EXPECT_EQ(a["pending"], 0);
  EXPECT_EQ(a["order"]["type"], "limit");
  EXPECT_EQ(a["order"]["qty"], 2);
  EXPECT_EQ(a["order"]["oco"], "protect-NQ 09-26");
  EXPECT_EQ(a["route"], "sim");
  a = protect("", "stop", 21844.0, nullptr, true);
  EXPECT_EQ(a["error"], "All 1 protective slice(s) are in use. Raise 'max_protect_slices' in Settings, or move an "
                        "existing line instead.");
  // A free second slice doesn't help, because the first one already covers both contracts. The
  // refusal therefore changes from "in use" to "fully covered".
  settings.set("max_protect_slices", 2);
  a = protect("", "stop", 21844.0, nullptr, true);
  EXPECT_EQ(a["error"], "The open position in NQ 09-26 is already fully covered.");
}

TEST_F(PaperDrag, ASecondSliceTakesTheUncoveredRest) {
  settings.set("max_protect_slices", 2);
  ASSERT_EQ(buy(2)["ok"], true);
  ASSERT_EQ(leg("stop", 21845.0, 1, "protect-NQ 09-26")["ok"], true);
  // Asks for 5, but 2 held minus 1 covered leaves room for 1. The first slice already has its
  // stop, so this one opens the second slice, whose name ends in "#1".
  const json a = protect("", "stop", 21844.0, 5, true);
  EXPECT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(a["order"]["oco"], "protect-NQ 09-26#1");
  EXPECT_EQ(a["order"]["qty"], 1) << "a wanted quantity beyond the room is cut to it";
}

TEST_F(PaperDrag, APaperStopThroughTheMarketExitsThroughTheEngine) {
  ASSERT_EQ(buy(3)["ok"], true);
  const std::string slice = leg("stop", 21845.0, 1, "protect-NQ 09-26")["order"]["id"];
  // The leg of 1 is less than the 3 held, so only that slice is sold and 2 stay open.
  json a = paper_drag(slice, nullptr, 21850.5);
  EXPECT_EQ(a["exited"], true) << a.dump();
  EXPECT_EQ(a["via"], "slice");
  EXPECT_EQ(a["message"], "Exited 1 @ market - line dragged through the price (2 contract(s) still open)");
  // The first exit freed the slice name, so it can be used again. This leg of 2 now equals the
  // whole position, and the same drag takes the flatten path.
  const std::string whole = leg("stop", 21845.0, 2, "protect-NQ 09-26")["order"]["id"];
  a = paper_drag(whole, nullptr, 21850.5);
  EXPECT_EQ(a["via"], "flatten") << a.dump();
  EXPECT_EQ(a["exitQty"], 2);
  EXPECT_EQ(a["route"], "sim");
}

TEST_F(PaperDrag, APaperSliceExitWithoutAQuoteTouchesNothing) {
  ASSERT_EQ(buy(3)["ok"], true);
  const std::string slice = leg("stop", 21845.0, 1, "protect-NQ 09-26")["order"]["id"];
  // The hub's quote stays fresh, the engine's quote is gone.
  engine.pump(NQ, {}, {}, trading::Quote{0, 0, 0}, clock);
  // The plan reads the hub's fresh bid and decides on an exit, but the engine has no price to fill
  // it with. The quote has to be checked before the leg is cancelled, or the slice would lose its
  // stop and get no exit in return.
  json a = paper_drag(slice, nullptr, 21850.5);
  EXPECT_EQ(a["exited"], false) << a.dump();
  EXPECT_EQ(a["message"], "Exit not sent - No market data for NQ 09-26 - the slice was not touched.");
}

}  // namespace
}  // namespace qzv::routes_trade
