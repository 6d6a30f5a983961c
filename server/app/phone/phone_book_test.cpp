// The phone's book, its bridge gap, roles, move wait and exit notes, the rounds of
// the shown contract and the trades sheet.
#include <gtest/gtest.h>

#include "app/phone/phone_fixture.hpp"
#include "app/routes/routes_drag.hpp"
#include "testing/log_capture.hpp"

namespace qzv::app {
namespace {

using phone_test::ReceiptPolicy;
using phone_test::Station;

constexpr int64_t HOUR = 3'600'000;
// The bridge tests trade this contract, while the paper tests use "NQ SIM"; keeping the two names
// apart shows which book a row came from.
const std::string NQ = "NQ 09-26";

// Parsing throws on malformed text, so a typing slip in a table row fails the test instead of
// passing as an order without a role.
json line(const std::string& text) { return json::parse(text); }

// The table fixes the order of the checks. A protect block decides first: role "tp" gives a target
// whatever the type, and "sl" or an empty role gives a stop. Without that block, a reduce-only
// limit or MIT is a target, and a reduce-only market order has no role. Input that is not an
// object also gives an empty role.
TEST(PhoneBook, RolesAndPrices) {
  struct Case {
    const char* order;
    const char* role;
  };
  const std::vector<Case> cases = {
      {R"({"type":"limit","reduceOnly":true})", "target"},  // a reduce-only paper limit
      {R"({"type":"MIT","reduceOnly":true})", "target"},
      {R"({"type":"limit","reduceOnly":false})", ""},
      {R"({"type":"market","protect":{"role":"tp"}})", "target"},  // the bridge's role, whatever its type
      {R"({"type":"stop","protect":{"role":"tp"}})", "target"},
      {R"({"type":"limit","protect":{"role":"sl"}})", "stop"},
      {R"({"type":"StopLimit","protect":{"role":""}})", "stop"},
      {R"({"type":"market","reduceOnly":true})", ""},
      {R"({"type":"market"})", ""},
      {R"([1])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PhoneData::phone_role(line(c.order)), c.role) << c.order;
  // A positive stopPrice wins over price. Zero, null and negative numbers count as no price, and a
  // price written as text is not converted, so the last two orders answer null.
  EXPECT_EQ(PhoneData::phone_order_price(line(R"({"stopPrice":0,"price":5000.25})")), 5000.25);
  EXPECT_EQ(PhoneData::phone_order_price(line(R"({"stopPrice":4999.5,"price":5000.25})")), 4999.5);
  EXPECT_TRUE(PhoneData::phone_order_price(line(R"({"stopPrice":null,"price":"5000"})")).is_null());
  EXPECT_TRUE(PhoneData::phone_order_price(line(R"({"stopPrice":-1,"price":0})")).is_null());
}

// The router of a station with MetaTrader 5 and NinjaTrader accounts, as the
// bridge wiring would name them; no connection is needed for the gap's words.
struct GapRouter {
  // Members are built in the order they are declared, and the router is constructed from the
  // settings, so settings has to stay above it.
  config::Settings settings;
  broker::Router router{settings};
  // The phone is handed the address of router, which must therefore be declared before it. No
  // other dependency is filled in, so phone_bridge_gap has to manage with the router and the block
  // it is passed.
  PhoneData phone{[this] {
    PhoneDeps d;
    d.router = &router;
    return d;
  }()};
  GapRouter() {
    // Live7 is left out of the map on purpose of its case below, which expects the NinjaTrader
    // wording for an account without a named bridge.
    router.bridge_names = [] { return std::map<std::string, std::string>{{"Sim101", "mt5"}}; };
    router.connection_names = {"nt8", "mt5", "atas"};
  }
};

// The cases run from the widest gap to none: the bridge is down, the account is listed but not
// connected, the account is absent, and the account is present. An empty gap text means the
// position can be believed. A row may carry its account under "name" or "account", and up_row
// shows that a missing "connected" does not count as disconnected.
TEST(PhoneBook, TheBridgeGap) {
  GapRouter g;
  const json paper_row = {{"name", "Sim101"}, {"paper", true}, {"connected", true}};
  const json gone_row = {{"name", "Sim101"}, {"paper", false}, {"connected", false}};
  const json up_row = {{"account", "Sim101"}, {"paper", false}};
  struct Case {
    json block;
    std::string account, gap;
  };
  const std::vector<Case> cases = {
      {{{"bridge", false}, {"reason", "NinjaTrader bridge not connected"}}, "Sim101", "NinjaTrader bridge not connected"},
      {{{"bridge", false}, {"reason", ""}}, "Sim101", "the bridge is not connected - position unknown"},
      {{{"bridge", true}, {"accounts", json::array({gone_row})}}, "Sim101",
       "Sim101 is not connected in MetaTrader 5 - position unknown"},
      // A paper account of the same name hides neither text.
      {{{"bridge", true}, {"accounts", json::array({paper_row, gone_row})}}, "Sim101",
       "Sim101 is not connected in MetaTrader 5 - position unknown"},
      {{{"bridge", true}, {"accounts", json::array({paper_row})}}, "Sim101",
       "Sim101 is not in MetaTrader 5 right now - position unknown"},
      {{{"bridge", true}, {"accounts", json::array()}}, "Live7", "Live7 is not in NinjaTrader right now - position unknown"},
      {{{"bridge", true}, {"accounts", json::array({paper_row, up_row})}}, "Sim101", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(g.phone.phone_bridge_gap(c.block, c.account), c.gap) << c.block.dump();
}

// The first half checks how long a move may take, which grows with the open orders of the account.
// The second half checks which ended exits leave a note for the phone.
TEST(PhoneBook, MoveWaitAndExitNotes) {
  Station s;
  broker::Router& r = s.router();
  EXPECT_EQ(s.phone().phone_move_wait_ms(""), 19000);
  // Orders are pushed straight into the router's list, without routing, so that state, fill and
  // age can be set freely. The origin is "exit" for each of them.
  auto add = [&](const std::string& ref, const std::string& state, int64_t qty, int64_t filled, int64_t updated,
                 const std::string& note) {
    broker::RoutedOrder o;
    o.ref = ref;
    o.account = "Sim101";
    o.symbol = NQ;
    o.otype = "limit";
    o.qty = qty;
    o.filled = filled;
    o.state = state;
    o.updated = updated;
    o.note = note;
    o.origin = "exit";
    r.orders().push_back(o);
  };
  for (int i = 0; i < 2; ++i) add("w" + std::to_string(i), "working", 1, 0, s.now, "");
  // The result equals the one for no orders at all: 3 + 3 + 3 + 2 x 3 + 4 gives 19 s, so fewer
  // than two orders do not shorten the wait.
  EXPECT_EQ(s.phone().phone_move_wait_ms("Sim101"), 19000) << "two open orders";
  // Counting on from 2 keeps the refs distinct and brings the account to five working orders.
  for (int i = 2; i < 5; ++i) add("w" + std::to_string(i), "working", 1, 0, s.now, "");
  EXPECT_EQ(s.phone().phone_move_wait_ms("Sim101"), 28000) << "3 + 3 + 3 + 5 x 3 + 4 s";
  // The five orders belong to Sim101, so another account still gets the shortest wait.
  EXPECT_EQ(s.phone().phone_move_wait_ms("Other"), 19000);

  // Ages are set back from one fixed time, which is also the "ts" of the state. An exit 60 s old
  // is still told and one 121 s old is not, so the age limit lies between the two.
  const int64_t t = s.now;
  // From here, four of the six orders must stay silent: one too old, one filled in full (2 of 2),
  // one taken over by Close/PANIC, and one still working. The cancelled x-left and the rejected
  // x-rej remain.
  add("x-old", "cancelled", 2, 1, t - 121000, "slice not filled");
  add("x-full", "cancelled", 2, 2, t - 5000, "slice filled");
  add("x-taken", "cancelled", 2, 1, t - 5000, "Close/PANIC took over the slice exit - nothing left");
  add("x-open", "working", 2, 1, t - 5000, "still working");
  add("x-left", "cancelled", 2, 1, t - 60000, "1 contract left unprotected");
  add("x-rej", "rejected", 1, 0, t - 1000, "the exit was rejected");
  // The ref "gone" has no order in the router, and such a history row has to be passed over
  // without an error.
  json history = json::array();
  for (const char* ref : {"x-old", "x-full", "x-taken", "x-open", "x-left", "x-rej", "gone"})
    history.push_back({{"origin", "exit"}, {"ref", ref}});
  // This row repeats a ref that does earn a note, but under origin "entry"; it must not add a
  // second x-left to the answer.
  history.push_back({{"origin", "entry"}, {"ref", "x-left"}});
  const json state = {{"ts", t}, {"history", history}};
  const json notes = s.phone().phone_exit_notes(state, true);
  EXPECT_EQ(notes, json::parse(R"([{"id":"x-left","symbol":"NQ 09-26","status":"cancelled",)"
                               R"("note":"1 contract left unprotected"},)"
                               R"({"id":"x-rej","symbol":"NQ 09-26","status":"rejected","note":"the exit was rejected"}])"));
  EXPECT_EQ(s.phone().phone_exit_notes(state, false), json::array()) << "the paper book leaves no such exits";
  // A history that is text instead of a list, in a state without "ts", gives an empty list rather
  // than an exception.
  EXPECT_EQ(s.phone().phone_exit_notes(json{{"history", "x"}}, true), json::array());
}

// The book is built through the phone's own actions, and each step is asserted at once because the
// later ones depend on it: the account is selected, two contracts are bought, and a target for one
// of them is placed.
TEST(PhoneBook, ThePaperBook) {
  Station s;
  const std::string C = "NQ SIM";
  // The print gives the contract a price before the buy. The target at 21010 lies ten points above
  // it, so it stays a working order and the position stays at 2.
  s.print(C, s.now - 2000, 21000.0);
  ASSERT_EQ(s.act({{"do", "select"}, {"account", "SIM 1"}})["ok"], true);
  ASSERT_EQ(s.act({{"do", "buy"}, {"qty", 2}})["ok"], true);
  const json target = s.act({{"do", "target"}, {"price", 21010.0}, {"qty", 1}});
  ASSERT_EQ(target["ok"], true) << target.dump();
  const PhoneRoute route = s.phone().phone_route();
  EXPECT_FALSE(route.on_bridge);
  EXPECT_EQ(route.account, "SIM 1");
  const json book = s.phone().phone_book(C, route);
  EXPECT_EQ(book["error"], "");
  EXPECT_EQ(book["route"], "sim");
  EXPECT_EQ(book["account"], "SIM 1");
  EXPECT_EQ(book["live"], false);
  EXPECT_EQ(book["entriesBlocked"], false);
  EXPECT_EQ(book["canArm"], false);
  EXPECT_EQ(book["maxQty"], 50) << "the engine's configured maximum";
  EXPECT_EQ(book["moveWaitMs"], 19000);
  EXPECT_EQ(book["accounts"][0], json::parse(R"({"account":"SIM 1","broker":"SIM","paper":true,"live":false,)"
                                             R"("connected":true,"platform":""})"));
  ASSERT_EQ(book["positions"].size(), 1u);
  EXPECT_EQ(book["positions"][0]["qty"], 2);
  EXPECT_EQ(book["position"]["qty"], 2);
  ASSERT_EQ(book["orders"].size(), 1u) << book.dump();
  EXPECT_EQ(book["orders"][0]["role"], "target") << "a reduce-only paper limit";
  EXPECT_EQ(book["orders"][0]["at"], 21010.0);
  EXPECT_EQ(book["working"].size(), 1u);
  EXPECT_EQ(book["working"][0]["symbol"], C);
  EXPECT_EQ(book["exitNotes"], json::array());
  // The money figures are compared with the engine's own account state instead of fixed numbers,
  // so the test proves that the book passes them on unchanged.
  const json acct = s.engine().state(C, "SIM", "SIM 1")["account"];
  for (const char* k : {"dayNet", "openPnl", "balance"}) EXPECT_EQ(book[k], acct[k]) << k;
  // A book that cannot be had says why.
  PhoneRoute nobody = route;
  // The copied route keeps the paper side and changes the account alone, so the error has to come
  // from the engine not knowing the name; it is quoted with its SIM/ prefix.
  nobody.account = "Nobody";
  EXPECT_EQ(s.phone().phone_book(C, nobody)["error"], "Unknown account 'SIM/Nobody'.");
}

// The book is read twice, with the add-on connected and after it has gone, because the second
// reading must report an error instead of a flat account.
TEST(PhoneBook, TheBridgeBookAndItsGap) {
  Station s(true);
  s.connect_bridge();
  s.print(NQ, s.now - 1000, 21850.0);
  ASSERT_EQ(s.act({{"do", "select"}, {"account", "Sim101"}})["route"], "nt");
  // The report travels over the connection, so the condition waits until the router knows the
  // position; reading the book before that could find none.
  s.report({{"type", "pos"}, {"account", "Sim101"}, {"symbol", NQ}, {"qty", 1}, {"avg", 21850.0}},
           [&] { return s.router().position_known("Sim101", NQ); });
  PhoneRoute route = s.phone().phone_route();
  EXPECT_TRUE(route.on_bridge);
  json book = s.phone().phone_book(NQ, route);
  EXPECT_EQ(book["error"], "");
  EXPECT_EQ(book["route"], "nt");
  EXPECT_EQ(book["live"], false);
  EXPECT_EQ(book["maxQty"], 5) << "the routing block's limit";
  EXPECT_EQ(book["position"]["qty"], 1);
  // "XYZ" resolves to no contract, so phone_symbol goes on to the open positions. The print made
  // above matters here, since a contract without prints would be passed over.
  EXPECT_EQ(s.phone().phone_symbol("XYZ"), NQ) << "nothing on paper: the bridge position's contract";

  // The add-on goes away: the router's book looks flat, the phone says why not.
  s.nt->close();
  // The router learns of the closed connection some time after close(), hence the wait.
  ASSERT_TRUE(s.until([&] { return !s.router().connected(); }));
  // The route carries the routing block as it was when taken, so it must be fetched again to hold
  // the reason for the lost connection.
  route = s.phone().phone_route();
  book = s.phone().phone_book(NQ, route);
  EXPECT_FALSE(book["error"].get<std::string>().empty());
  EXPECT_EQ(book["error"], route.block["reason"]);
}

// ---- rounds ----------------------------------------------------------------------------------

// A paper fill row: `position` is the book's position after the fill.
store::Fill fill(const std::string& account, const std::string& contract, const std::string& side, int64_t qty,
                 double price, int64_t ts, int64_t position = 0) {
  store::Fill f;
  f.position = position;
  f.account = account;
  f.symbol = contract;
  f.side = side;
  f.qty = qty;
  f.price = price;
  f.ts = ts;
  return f;
}

TEST(PhoneRounds, TheLookBackReachesTheFlatStart) {
  Station s;
  const std::string C = "NQ SIM";
  store::Store& st = *s.app->store;
  // The 72 hours used below are not reached by a look-back of 64 hours but are by the next
  // doubling to 128.
  const int64_t since = s.now - 4 * HOUR;  // the first bar of a 4-hour chart window
  // Opened three days before the window: the look-back doubles (4, 8, ... 128
  // hours) until the rows start flat. The paper book journals under the full key.
  st.log_fill(fill("SIM/SIM 1", C, "buy", 1, 21000.0, since - 72 * HOUR, 1));
  st.log_fill(fill("SIM/SIM 1", C, "sell", 1, 21010.0, since + HOUR, 0));
  // A round journalled under the bare name: found too, each row once.
  st.log_fill(fill("SIM 1", C, "buy", 1, 21020.0, since + 2 * HOUR, 1));
  st.log_fill(fill("SIM 1", C, "sell", 1, 21030.0, since + 3 * HOUR, 0));
  // A buy of another account on the same contract, lying between the fills of SIM 1, must not mix
  // into its rounds.
  st.log_fill(fill("Other", C, "buy", 1, 1.0, since + HOUR, 1));
  EXPECT_EQ(s.run(s.phone().phone_rounds(C, since, "")), json::array()) << "no selected account";
  const json rounds = s.run(s.phone().phone_rounds(C, since, "SIM 1"));
  ASSERT_EQ(rounds.size(), 2u) << rounds.dump();
  // The round is reported whole although its entry lies before the window. Its result is 10 points
  // x 20 per point x 1 contract = 200.
  EXPECT_EQ(rounds[0], json::parse(R"({"entryTs":)" + std::to_string(since - 72 * HOUR) + R"(,"exitTs":)" +
                                   std::to_string(since + HOUR) +
                                   R"(,"entryPx":21000.0,"exitPx":21010.0,"side":"long","qty":1,"pnl":200.0,)"
                                   R"("priced":true})"));
  EXPECT_EQ(rounds[1]["entryPx"], 21020.0);
  EXPECT_EQ(s.run(s.phone().phone_rounds(C, since, "SIM/SIM 1")), rounds) << "either name of the account";

  // Opened nine days ago: the look-back never reaches it, and the half-episode
  // never becomes an invented trade.
  const std::string E = "ES SIM";
  // This buy lies 212 hours before the window, past a look-back of 128 hours. Its sell is inside
  // the window, so the rows read begin with a close that has no opening. A second contract keeps
  // these rows apart from the rounds above.
  st.log_fill(fill("SIM 1", E, "buy", 1, 6000.0, s.now - 9 * 24 * HOUR, 1));
  st.log_fill(fill("SIM 1", E, "sell", 1, 6010.0, s.now - HOUR, 0));
  EXPECT_EQ(s.run(s.phone().phone_rounds(E, since, "SIM 1")), json::array());
}

TEST(PhoneRounds, SettleVerdicts) {
  // The time is derived from the id, so both run in the same order and a row with a higher id is
  // the newer one.
  auto row = [](int64_t id, const std::string& account, const std::string& side, int64_t qty, int64_t position) {
    return json{{"id", id},       {"account", account}, {"symbol", "NQ SIM"}, {"side", side},
                {"qty", qty},     {"price", 1.0},       {"ts", id * 1000},     {"position", position}};
  };
  // Newest first, as the store answers.
  const std::vector<json> flat = {row(2, "A", "sell", 1, 0), row(1, "A", "buy", 1, 1)};
  // The buy of 1 leaves a position of 1, so the book stood at 0 before it. That proves the flat
  // start, and both rows are kept.
  PhoneSettle v = PhoneData::phone_settle(flat, {});
  EXPECT_EQ(v.rows.size(), 2u);
  EXPECT_TRUE(v.loose.empty());
  // A lone close: nothing proves the start flat, and the net is not 0.
  const std::vector<json> lone = {row(3, "B", "sell", 1, 0)};
  v = PhoneData::phone_settle(lone, {});
  // A sell of 1 that leaves 0 must have started from 1, so the search has to go on and the account
  // and contract pair is listed as loose.
  EXPECT_FALSE(v.done);
  EXPECT_EQ(v.loose.count({"B", "NQ SIM"}), 1u);
}

TEST(PhoneTrades, TheSheetDropsTheFrontHalfEpisode) {
  Station s;
  store::Store& st = *s.app->store;
  // 70 episodes of seven fills (four buys of 1, a sell of 2, two sells of 1): the
  // newest 480 of the 490 rows start inside the second episode.
  int64_t t = s.now - 1000 * HOUR;
  for (int e = 0; e < 70; ++e) {
    // The last argument is the position after the fill. It climbs from 1 to 4 here and falls to 2,
    // 1 and 0 in the sells below, so an episode ends flat exactly once.
    for (int i = 0; i < 4; ++i) st.log_fill(fill("SIM/SIM 1", "NQ SIM", "buy", 1, 21000.0, t += 1000, i + 1));
    st.log_fill(fill("SIM/SIM 1", "NQ SIM", "sell", 2, 21001.0, t += 1000, 2));
    st.log_fill(fill("SIM/SIM 1", "NQ SIM", "sell", 1, 21001.0, t += 1000, 1));
    st.log_fill(fill("SIM/SIM 1", "NQ SIM", "sell", 1, 21001.0, t += 1000, 0));
  }
  const json sheet = s.run(s.phone().phone_trades(60));
  EXPECT_EQ(sheet["ok"], true);
  ASSERT_EQ(sheet["rounds"].size(), 60u);
  // Of the 490 rows the oldest 10 are not read: the 7 of the first episode and 3 buys of the
  // second. The second then starts at position 3, not flat, and is dropped, which leaves 70 - 2 =
  // 68.
  EXPECT_EQ(sheet["summary"]["trades"], 68) << "480 rows read; the cut episode and the open front are not trades";
  EXPECT_GT(sheet["rounds"][0]["exitTs"].get<int64_t>(), sheet["rounds"][1]["exitTs"].get<int64_t>())
      << "newest first";
  EXPECT_EQ(sheet["rounds"][0]["kind"], "paper");
  // Three sells still make one round: 4 contracts x 1 point x 20 per point = 80.
  EXPECT_EQ(sheet["rounds"][0]["pnl"], 80.0);
  ASSERT_EQ(sheet["accounts"].size(), 1u);
  // The account row adds up the 60 rounds on the sheet, 60 x 80 = 4800, while the summary above
  // counts the 68 that were found.
  EXPECT_EQ(sheet["accounts"][0], json::parse(R"({"account":"SIM/SIM 1","trades":60,"pnl":4800.0,"wins":60,)"
                                              R"("kind":"paper","live":false})"));
}

TEST(PhoneTrades, AccountRowsByResult) {
  Station s;
  store::Store& st = *s.app->store;
  int64_t t = s.now - HOUR;
  // The shared clock moves on one second per fill, so the rounds follow one another in the order
  // of the calls. The position argument is left at its default of 0 for both fills.
  auto round = [&](const std::string& account, double in, double out) {
    st.log_fill(fill(account, "NQ SIM", "buy", 1, in, t += 1000));
    st.log_fill(fill(account, "NQ SIM", "sell", 1, out, t += 1000));
  };
  round("Playback101", 100.0, 101.0);  // +20
  round("SIM 1", 100.0, 99.0);         // -20
  round("", 100.0, 105.0);             // +100
  round("Live9", 100.0, 100.5);        // +10
  round("Playback101", 100.0, 100.25);  // +5
  const json sheet = s.run(s.phone().phone_trades(60));
  std::vector<std::string> order;
  for (const auto& a : sheet["accounts"]) order.push_back(a["account"]);
  // Accounts are sorted by their result, the best first: 100, 20 + 5 = 25, 10 and -20. Fills
  // without an account name are gathered under "?".
  EXPECT_EQ(order, (std::vector<std::string>{"?", "Playback101", "Live9", "SIM 1"}));
  // The two Playback101 rounds are joined in one row although other accounts traded between them,
  // and its kind is "replay", not "live".
  EXPECT_EQ(sheet["accounts"][1], json::parse(R"({"account":"Playback101","trades":2,"pnl":25.0,"wins":2,)"
                                              R"("kind":"replay","live":false})"));
  EXPECT_EQ(sheet["accounts"][2]["kind"], "live");
  EXPECT_EQ(sheet["accounts"][2]["live"], true);
  EXPECT_EQ(sheet["accounts"][3]["kind"], "paper");
  EXPECT_EQ(sheet["rounds"].size(), 5u);
  EXPECT_EQ(sheet["rounds"][0]["account"], "Playback101") << "the newest first";
}

}  // namespace
}  // namespace qzv::app
