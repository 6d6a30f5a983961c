// The phone's buttons through the station's own paths: the paper engine, and the
// router against a scripted NinjaTrader add-on for route "nt".
#include <gtest/gtest.h>

#include <fstream>

#include "app/phone/phone_fixture.hpp"
#include "app/routes/routes_trade.hpp"
#include "testing/log_capture.hpp"

namespace qzv::app {
namespace {

using phone_test::ReceiptPolicy;
using phone_test::Station;

// The paper fixture prints this one contract, so phone actions that name no symbol land on it: the
// bare buy below is logged as a buy of NQ SIM.
const std::string SIMC = "NQ SIM";
const std::string NQ = "NQ 09-26";

// Refusals are compared as whole objects, so an extra field such as a route or a reason fails the
// comparison too.
json refusal(const std::string& text) { return json{{"ok", false}, {"error", text}}; }

// A paper station on NQ SIM with the paper account selected from the phone.
struct Paper : Station {
  // The print one second before now gives the phone a market to trade; without one, a buy is
  // answered with "no market to trade". The select then makes SIM 1 the account that later actions
  // use without naming it.
  Paper() {
    print(SIMC, now - 1000, 21000.0);
    const json sel = act({{"do", "select"}, {"account", "SIM 1"}});
    EXPECT_EQ(sel, json::parse(R"({"ok":true,"account":"SIM 1","route":"sim","message":"account: SIM 1","error":""})"));
  }
  // Goes straight to the engine, past the phone, so that a test has a resting order whose id the
  // phone can then move or cancel. A limit order passes its price and a null stop, a stop order
  // the reverse.
  std::string submit(const std::string& type, json price, json stop) {
    trading::SubmitArgs a;
    a.symbol = SIMC;
    a.side = "buy";
    a.type = type;
    a.qty = 1;
    a.price = std::move(price);
    a.stop_price = std::move(stop);
    a.account = "SIM 1";
    json r = engine().submit(a);
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r["order"]["id"];
  }
};

TEST(PhoneAct, WordsMarketsAndQuantities) {
  Paper s;
  testing::LogCapture log("qzv.phone");
  // The action word is trimmed and its case ignored, so " BUY " acts as buy.
  const json buy = s.act({{"do", " BUY "}});
  ASSERT_EQ(buy["ok"], true) << buy.dump();
  EXPECT_EQ(buy["order"]["qty"], 1) << "no qty: one contract";
  EXPECT_EQ(buy["fills"].size(), 1u);
  EXPECT_EQ(buy["route"], "sim");
  EXPECT_NE(log.text().find("warning buy 1 NQ SIM on SIM 1 from phone 127.0.0.1"), std::string::npos) << log.text();

  struct Case {
    json body;
    std::string error;
  };
  // The table also fixes the order of the checks: a move without an id is refused for the id
  // although its price is good, and a known action with a bad quantity never reaches an order. A
  // quantity is judged by its form and not just its value, so 2.0, "2.0" and true are refused
  // where 2 would pass. " abc " comes back as abc because ids are trimmed before the lookup.
  const std::vector<Case> cases = {
      {{{"do", "close"}}, "unknown action 'close'"},
      {{{"do", 7}}, "unknown action '7'"},
      {json::object(), "unknown action ''"},
      {{{"do", "buy"}, {"symbol", "XYZ"}}, "XYZ is not available from this phone"},
      {{{"do", "buy"}, {"qty", 0}}, "qty has to be at least 1"},
      {{{"do", "sell"}, {"qty", "-2"}}, "qty has to be at least 1"},
      {{{"do", "buy"}, {"qty", 1.5}}, "qty has to be a whole number"},
      {{{"do", "buy"}, {"qty", "2.0"}}, "qty has to be a whole number"},
      {{{"do", "buy"}, {"qty", 2.0}}, "qty has to be a whole number"},
      {{{"do", "buy"}, {"qty", true}}, "qty has to be a whole number"},
      {{{"do", "buy"}, {"qty", "two"}}, "qty has to be a whole number"},
      {{{"do", "move"}, {"price", 21000}}, "which order should move?"},
      {{{"do", "move"}, {"id", "abc"}}, "a moved order needs a price"},
      {{{"do", "move"}, {"id", "abc"}, {"price", "x"}}, "a moved order needs a price"},
      {{{"do", "move"}, {"id", "abc"}, {"price", -5}}, "a moved order needs a price"},
      {{{"do", "move"}, {"id", " abc "}, {"price", 21000}}, "order abc is gone"},
      {{{"do", "cancel"}, {"id", "  "}}, "which order should go?"},
      {{{"do", "select"}, {"account", "X"}}, "account 'X' is not available"},
      {{{"do", "stop"}, {"price", 20990}, {"qty", 1.5}}, "qty has to be a whole number"},
  };
  // The buy above has already filled, so the refusals are measured against this count and not
  // against zero.
  const size_t fills = s.engine().fills().size();
  for (const auto& c : cases) EXPECT_EQ(s.act(c.body), refusal(c.error)) << c.body.dump();
  EXPECT_EQ(s.engine().fills().size(), fills) << "no refusal bought anything";
  EXPECT_TRUE(s.engine().accounts()[0].working().empty()) << "the fractional stop placed nothing";

  // A quantity in text form, trimmed, and the caller's address where known.
  const json three = s.act({{"do", "sell"}, {"qty", " 3 "}}, "");
  // The second argument of act is the caller's address; left empty, it is logged as "?".
  EXPECT_EQ(three["order"]["qty"], 3) << three.dump();
  EXPECT_NE(log.text().find("warning sell 3 NQ SIM on SIM 1 from phone ?"), std::string::npos) << log.text();
}

TEST(PhoneAct, ThePaperDesksOwnRefusals) {
  Paper s;
  // A limit of 3 makes the 4 below one contract too many, and setting it at run time shows that
  // the engine reads the current value.
  s.settings.set("sim_max_qty", 3);
  // The engine's own quantity refusal, word for word as the desk's order route
  // answers it.
  trading::SubmitArgs a;
  a.symbol = SIMC;
  a.side = "buy";
  a.type = "market";
  a.qty = 4;
  a.account = "SIM 1";
  // The engine's answer carries no route of its own kind for the phone, so it is tagged "sim" here
  // before the two refusals are compared field for field.
  const json desk = routes_trade::with_route(s.engine().submit(a), "sim");
  ASSERT_EQ(desk["ok"], false) << desk.dump();
  EXPECT_EQ(s.act({{"do", "buy"}, {"qty", 4}}), desk);
}

TEST(PhoneAct, MoveCancelFlatAndProtection) {
  Paper s;
  // The market buy opens a long of 2. The buy limit at 20950 and the buy stop at 21050 then lie on
  // the waiting side of the 21000 print, so both rest and can be moved.
  ASSERT_EQ(s.act({{"do", "buy"}, {"qty", 2}})["ok"], true);
  const std::string limit = s.submit("limit", 20950.0, nullptr);
  const std::string stop = s.submit("stop", nullptr, 21050.0);
  json moved = s.act({{"do", "move"}, {"id", limit}, {"price", 20960}});
  EXPECT_EQ(moved["ok"], true) << moved.dump();
  // A price may arrive as text, as a quantity may: "21060" becomes 21060.0.
  moved = s.act({{"do", "move"}, {"id", stop}, {"price", "21060"}});
  EXPECT_EQ(moved["ok"], true) << moved.dump();
  // Looks the order up again on each call, so no pointer is held across an action that changes the
  // engine's book.
  auto order_of = [&](const std::string& id) { return s.engine().find_order(id).second; };
  EXPECT_EQ(order_of(limit)->price, 20960.0) << "a limit moves its limit price";
  EXPECT_EQ(order_of(stop)->stop_price, 21060.0) << "a stop moves its stop price";

  const json cancelled = s.act({{"do", "cancel"}, {"id", limit}});
  EXPECT_EQ(cancelled["ok"], true) << cancelled.dump();
  EXPECT_EQ(cancelled["route"], "sim");
  EXPECT_FALSE(order_of(limit)->working());

  // Protective orders always answer their counts, a refusal included.
  const json target = s.act({{"do", "target"}, {"price", 21020}, {"qty", 1}});
  EXPECT_EQ(target["ok"], true) << target.dump();
  EXPECT_TRUE(target.contains("placed") && target.contains("pending")) << target.dump();
  const json no_price = s.act({{"do", "stop"}});
  EXPECT_EQ(no_price["ok"], false);
  EXPECT_EQ(no_price["error"], "A protective order needs a price.");
  EXPECT_EQ(no_price["placed"], 0);
  EXPECT_EQ(no_price["pending"], 0);

  const json flat = s.act({{"do", "flat"}});
  EXPECT_EQ(flat["ok"], true) << flat.dump();
  EXPECT_EQ(flat["route"], "sim");
  // Flat means that the account has no position entry at all, not one with quantity 0.
  EXPECT_EQ(s.engine().accounts()[0].position(SIMC), nullptr);
}

TEST(PhoneAct, SlicesReloadAndArming) {
  Paper s;
  const json five = s.act({{"do", "slices"}, {"value", 5}});
  // The expected text is taken from the settings rule itself, so phone and settings cannot drift
  // apart. The next check pins the range in words, since the comparison alone would pass with any
  // text.
  EXPECT_EQ(five, refusal(config::coerce_setting("max_protect_slices", 5).error));
  EXPECT_NE(five["error"].get<std::string>().find("between 1 and 4"), std::string::npos) << five.dump();
  testing::LogCapture log("qzv.phone");
  EXPECT_EQ(s.act({{"do", "slices"}, {"value", 2}}),
            json::parse(R"({"ok":true,"value":2,"message":"protective slices: 2"})"));
  EXPECT_EQ(s.settings.integer("max_protect_slices", 0), 2);
  // The new value has to show in three places: the settings in memory, the config file on disk and
  // the snapshot the phone draws from.
  std::ifstream in(s.paths.config_file);
  const json written = json::parse(in);
  EXPECT_EQ(written["max_protect_slices"], 2);
  EXPECT_EQ(s.snap("NQ")["protectSlices"], 2);

  // Arming a paper account is the router's own refusal.
  const json arm = s.act({{"do", "arm"}, {"confirm", "SIM 1"}});
  EXPECT_EQ(arm["ok"], false) << arm.dump();
  // Nothing is armed at this point; a disarm still answers ok, so it can be repeated freely.
  EXPECT_EQ(s.act({{"do", "disarm"}})["ok"], true);
  // Only the shape of the answer is checked, because this test does not settle whether a reload
  // succeeds.
  const json reload = s.act({{"do", "reload"}});
  EXPECT_TRUE(reload.is_object() && reload.contains("ok")) << reload.dump();
  const std::string text = log.text();
  // The ARM line is expected although the arm was refused: the log records what the phone asked
  // for, not just what was carried out.
  for (const char* want : {"warning max_protect_slices=2 from phone 127.0.0.1",
                           "warning history reload NQ SIM from phone 127.0.0.1",
                           "warning ARM SIM 1 from phone 127.0.0.1", "warning DISARM from phone 127.0.0.1"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

// Every field of an action reaches the warning line as a log line may show it:
// a NUL or a line break from the phone (or its address) cannot forge lines.
TEST(PhoneAct, FieldsFromThePhoneReachTheLogWithoutControlCharacters) {
  Paper s;
  testing::LogCapture log("qzv.phone");
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end after the x. The rest imitates a genuine ARM line behind a line break and ends in a
  // carriage return.
  const std::string forged = std::string("x\0y", 3) + "\nwarning ARM SIM 1 from phone 1.2.3.4\r";
  s.act({{"do", "cancel"}, {"id", forged}}, "10.0.0.9\n");
  s.act({{"do", "move"}, {"id", forged}, {"price", 21000.0}});
  // A price that is not a number is logged as it came, without the trimming an id gets, so its
  // last \r shows up as a "?" in the line expected below.
  s.act({{"do", "stop"}, {"price", forged}});
  s.act({{"do", "select"}, {"account", forged}});
  const std::string text = log.text();
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // The imitated text may stand inside a line, but must not begin one.
  EXPECT_EQ(text.find("\nwarning ARM"), std::string::npos) << text;
  // (An id is trimmed first: its trailing \r goes before the line is written.)
  for (const char* want : {"warning cancel x?y?warning ARM SIM 1 from phone 1.2.3.4 (SIM 1) from phone 10.0.0.9?\n",
                           "warning move x?y?warning ARM SIM 1 from phone 1.2.3.4 to 21000.0 (SIM 1) from phone "
                           "127.0.0.1\n",
                           "warning stop @ x?y?warning ARM SIM 1 from phone 1.2.3.4? on NQ SIM (SIM 1) from phone "
                           "127.0.0.1\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

TEST(PhoneAct, PanicWithTheBridgeDown) {
  Paper s;
  ASSERT_EQ(s.act({{"do", "buy"}, {"qty", 2}})["ok"], true);
  s.submit("limit", 20950.0, nullptr);
  testing::LogCapture log("qzv.phone");
  const json p = s.act({{"do", "panic"}});
  EXPECT_EQ(p["ok"], true) << p.dump();
  // The one resting limit order is counted; the position is closed separately and reported by
  // flattened.
  EXPECT_EQ(p["cancelled"], 1);
  EXPECT_EQ(p["flattened"], true);
  // The missing bridge is no error for a paper account, and disarmed is false because nothing was
  // armed.
  EXPECT_EQ(p["error"], "");
  EXPECT_EQ(p["disarmed"], false);
  EXPECT_TRUE(p["routing"].is_object());
  EXPECT_EQ(s.engine().accounts()[0].position(SIMC), nullptr);
  EXPECT_TRUE(s.engine().accounts()[0].working().empty());
  EXPECT_NE(log.text().find("warning PANIC from phone 127.0.0.1 (account SIM 1)"), std::string::npos) << log.text();
}

// ---- route "nt" ---------------------------------------------------------------------------------

struct Bridge : Station {
  Bridge() : Station(true) {
    connect_bridge();
    print(NQ, now - 1000, 21850.0);
  }
  // Returns the latest sent line with this command, or an empty string if there was none, on which
  // json::parse throws and fails the test. The match relies on JSON written without spaces, and
  // its closing quote keeps "cancel" from matching "cancelall".
  std::string last_line(const std::string& cmd) {
    std::string out;
    for (const std::string& l : nt->raw_lines())
      if (l.find("\"cmd\":\"" + cmd + "\"") != std::string::npos) out = l;
    return out;
  }
  // The same market buy the phone would send, so that a refusal given to the desk can be compared
  // with the phone's.
  broker::OrderRequest desk_order(const std::string& account, int64_t qty) {
    broker::OrderRequest o;
    o.symbol = NQ;
    o.side = "buy";
    o.type = "market";
    o.qty = qty;
    o.account = account;
    o.now = now;
    return o;
  }
};

TEST(PhoneAct, BuyOnTheBridgeRoute) {
  Bridge s;
  ASSERT_EQ(s.act({{"do", "select"}, {"account", "Sim101"}})["route"], "nt");
  ReceiptPolicy order;
  order.kind = ReceiptPolicy::Kind::ok_id;
  order.id = "123";
  // The report that follows the receipt says the order filled, one of one contract.
  order.reports = {json{{"type", "order"}, {"id", "123"}, {"ref", "$ref"}, {"state", "Filled"}, {"account", "Sim101"},
                        {"symbol", NQ}, {"action", "buy"}, {"otype", "market"}, {"qty", 1}, {"filled", 1}}};
  s.nt->respond("order", "Sim101", order);
  // The phone names just the root NQ; the line sent further down must carry the full contract NQ
  // 09-26.
  const json a = s.act({{"do", "buy"}, {"symbol", "NQ"}});
  EXPECT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(a["route"], "nt");
  const json sent = json::parse(s.last_line("order"));
  EXPECT_EQ(sent["label"], "phone");
  EXPECT_EQ(sent["tif"], "day");
  EXPECT_EQ(sent["otype"], "market");
  EXPECT_EQ(sent["symbol"], NQ);

  // The router's own refusals, word for word as the desk gets them.
  const json too_many = s.act({{"do", "buy"}, {"qty", 6}});
  // The desk asks for the same 6 contracts right after the phone, with the router's state
  // unchanged in between, so both texts must agree.
  auto desk = s.router().submit(s.desk_order("Sim101", 6));
  const json desk_many = s.run(std::move(desk));
  ASSERT_EQ(too_many["ok"], false) << too_many.dump();
  EXPECT_EQ(too_many["reason"], broker::R_MAX_QTY);
  EXPECT_EQ(too_many["error"], desk_many["error"]);

  ASSERT_EQ(s.act({{"do", "select"}, {"account", "Live1"}})["route"], "nt");
  // One contract is within the limit, so the refusal can only be about arming.
  const json unarmed = s.act({{"do", "buy"}});
  auto desk_live = s.router().submit(s.desk_order("Live1", 1));
  const json desk_unarmed = s.run(std::move(desk_live));
  ASSERT_EQ(unarmed["ok"], false) << unarmed.dump();
  EXPECT_EQ(unarmed["reason"], broker::R_NOT_ARMED);
  EXPECT_EQ(unarmed["error"], desk_unarmed["error"]);
}

TEST(PhoneAct, MoveOfBridgeOrdersAndFlatOnAPaperDisplay) {
  Bridge s;
  ASSERT_EQ(s.act({{"do", "select"}, {"account", "Sim101"}})["route"], "nt");
  s.router().receipt_timeout_s = 0.5;  // the changes' verdicts wait for order lines
  // Puts an order into the router's book without sending it. The order list and the id index are
  // both filled, because the phone names an order by its id and the index leads from there to the
  // ref.
  auto place = [&](const std::string& id, const std::string& otype, const std::string& side, std::optional<double> stop,
                   std::optional<double> limit) {
    broker::RoutedOrder o;
    o.ref = "nt-x-" + id;
    o.id = id;
    o.account = "Sim101";
    o.symbol = NQ;
    o.side = side;
    o.otype = otype;
    o.qty = 1;
    o.stop = stop;
    o.limit = limit;
    o.state = "working";
    o.nt_state = "Working";
    o.created = o.updated = s.now;
    s.router().orders().push_back(o);
    s.router().by_id()[id] = o.ref;
  };
  place("s1", "stop", "buy", 21900.0, std::nullopt);
  place("l1", "limit", "buy", std::nullopt, 21800.0);
  ReceiptPolicy change;
  change.kind = ReceiptPolicy::Kind::ok_id;
  s.nt->respond("change", "Sim101", change);
  // The answer is not asserted, since the scripted receipt brings no order line to confirm the
  // change. What counts is the line that was sent.
  s.act({{"do", "move"}, {"id", "s1"}, {"price", 21910}});
  json line = json::parse(s.last_line("change"));
  EXPECT_EQ(line["id"], "s1") << line.dump();
  EXPECT_EQ(line["stop"], 21910.0) << line.dump();
  // A plain stop moves its trigger alone; a limit price here would turn the change into something
  // else.
  EXPECT_TRUE(line["limit"].is_null()) << line.dump();
  s.act({{"do", "move"}, {"id", "l1"}, {"price", 21790.25}});
  line = json::parse(s.last_line("change"));
  EXPECT_EQ(line["id"], "l1") << line.dump();
  EXPECT_EQ(line["limit"], 21790.25) << line.dump();

  // A cancel of an order the router knows goes to the bridge.
  ReceiptPolicy ok;
  ok.kind = ReceiptPolicy::Kind::ok_id;
  s.nt->respond("cancel", "Sim101", ok);
  s.act({{"do", "cancel"}, {"id", "l1"}});
  EXPECT_NE(s.last_line("cancel").find("\"id\":\"l1\""), std::string::npos) << s.last_line("cancel");

  // The display switched to paper while the bridge still holds a position on
  // the account: getting out goes to the bridge.
  s.router().select("sim", "", "Sim101", s.now);
  s.report({{"type", "pos"}, {"account", "Sim101"}, {"symbol", NQ}, {"qty", 1}, {"avg", 21850.0}},
           [&] { return s.router().owns_account("Sim101"); });
  // Without this the last part would prove nothing: with the display still on the bridge, a flat
  // would go there anyway.
  ASSERT_FALSE(s.phone().phone_route().on_bridge);
  ReceiptPolicy flatten;
  flatten.kind = ReceiptPolicy::Kind::ok_count;
  flatten.count = 1;
  // The position report with quantity 0 is what tells the router that the account is flat.
  flatten.reports = {json{{"type", "pos"}, {"account", "Sim101"}, {"symbol", NQ}, {"qty", 0}, {"avg", 0.0}}};
  s.nt->respond("flatten", "Sim101", flatten);
  const json flat = s.act({{"do", "flat"}, {"symbol", "NQ"}});
  EXPECT_EQ(flat["route"], "nt") << flat.dump();
  EXPECT_NE(s.last_line("flatten").find("\"account\":\"Sim101\""), std::string::npos) << s.last_line("flatten");
}

// An emergency stop from the phone must work exactly when the feed is silent: no
// market carries prints, a paper position stands on a contract without prints,
// and a live account is armed.
TEST(PhoneAct, PanicAndDisarmNeedNoMarket) {
  // A plain Station and not Bridge, whose constructor prints NQ and would thereby supply the
  // market this test must do without.
  Station s(true);
  s.connect_bridge();
  ReceiptPolicy plain;
  plain.kind = ReceiptPolicy::Kind::ok_count;
  s.nt->respond("cancelall", "", plain);
  s.nt->respond("flatten", "", plain);
  // The quote is handed in with the order, so the buy fills and leaves a position on a contract
  // that has never printed.
  ASSERT_EQ(s.paper_buy("GC 12-26", trading::Quote{2400.0, 2400.1, 2400.1})["ok"], true);
  // Arming is the desk's here: every other phone action needs a market.
  EXPECT_EQ(s.act({{"do", "arm"}, {"confirm", "Live1"}}), refusal("no market to trade"));
  s.router().select("nt", "", "Live1", s.now);
  const json armed = s.router().arm("Live1", "Live1", s.now);
  ASSERT_EQ(armed["ok"], true) << armed.dump();

  // Refused although Live1 is now armed: a buy needs a market in any case, while the panic below
  // must not.
  EXPECT_EQ(s.act({{"do", "buy"}}), refusal("no market to trade"));
  const json p = s.act({{"do", "panic"}});
  EXPECT_EQ(p["disarmed"], true) << p.dump();
  EXPECT_EQ(p["flattened"], true) << p.dump();
  // The bridge part reached the add-on: the armed account's orders and position.
  auto sent_to_live = [&](const std::string& cmd) {
    for (const std::string& l : s.nt->raw_lines())
      if (l.find("\"cmd\":\"" + cmd + "\"") != std::string::npos && l.find("\"account\":\"Live1\"") != std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(sent_to_live("cancelall")) << p.dump();
  EXPECT_TRUE(sent_to_live("flatten")) << p.dump();
  EXPECT_FALSE(s.router().armed(s.now).has_value());
  EXPECT_EQ(s.engine().accounts()[0].position("GC 12-26"), nullptr);

  // The panic has just disarmed the account, so it is armed again to show that disarm works alone.
  ASSERT_EQ(s.router().arm("Live1", "Live1", s.now)["ok"], true);
  const json d = s.act({{"do", "disarm"}});
  EXPECT_EQ(d["ok"], true) << d.dump();
  EXPECT_TRUE(d["armed"].is_null());
  EXPECT_FALSE(s.router().armed(s.now).has_value());
}

}  // namespace
}  // namespace qzv::app
