// Paper trading against the real binary: a fake NinjaTrader add-on streams the
// tape, the trade routes place, fill, cancel, flatten and stop orders on it, the
// fill journal and the trade history read the rows back, windows get the paper
// trading block, and the history reload reaches the bridge and the simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "core/store.hpp"
#include "harness.hpp"
#include "http_client.hpp"
#include "testing/fake_addons.hpp"
#include "testing/fake_bookmap.hpp"
#include "ws_client.hpp"

using namespace qzv::e2e;
using qzv::json;
using qzv::testing::FakeAddon;

namespace {

// The dated contract name. Several orders below say only "NQ", and the answers are expected to
// carry this full name.
const std::string NQ = "NQ 09-26";

// System clock rather than steady clock, because these values go out as print times and are
// compared with the times in fills and rounds.
int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Keys come out in the order the JSON value holds them. The lists they are compared with are not
// alphabetical, so those checks pin the field order of the answers as well as the names.
std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Made for polling: a status without a symbols list, or an entry without a tick count, reads as no
// prints yet instead of throwing.
bool has_prints(const json& status, const std::string& contract, int64_t at_least = 1) {
  if (!status.contains("symbols")) return false;
  for (const auto& s : status["symbols"])
    if (s.value("symbol", "") == contract && s.value("ticks", int64_t{0}) >= at_least) return true;
  return false;
}

// Talks to the server's HTTP routes on one port. Its helpers expect status 200 even for refused
// orders, since a refusal arrives as 200 with ok false and an error text. Requests that should get
// another status go through http_request directly.
struct Station {
  int port = 0;
  json post(const std::string& target, const std::string& body,
            std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}}) {
    // The default headers declare a JSON body; a caller passes an empty list to send none. A wrong
    // status is recorded as a failure, but the test goes on with whatever the body parses to.
    auto r = http_request(port, "POST", target, headers, body);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json_out_parse(r.body);
  }
  json get(const std::string& target) {
    auto r = http_get(port, target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json_out_parse(r.body);
  }
  // Text that is not JSON becomes a null value instead of an exception, so the caller's own
  // comparison reports the mismatch. Static, so that raw responses can use it without a Station.
  static json json_out_parse(const std::string& s) {
    try {
      return qzv::json_out::parse(s);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  // Polls the trade state until pred holds (at most the timeout).
  json state_until(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout = 2s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    json st;
    while (std::chrono::steady_clock::now() < until) {
      st = get("/api/trade/state?symbol=NQ%2009-26");
      if (pred(st)) return st;
      std::this_thread::sleep_for(50ms);
    }
    // On a timeout this is the last state read, for which pred did not hold, so the caller has to
    // check the result again.
    return st;
  }
};

}  // namespace

// One server, one tape and one paper account run through all the sections, so their order matters:
// positions, resting orders and id numbers left by one section are what later ones count on.
TEST(Trade, PaperTradingOnTheBridgeTape) {
  StationTree tree;
  tree.write_config({{"simulator_enabled", false}, {"history_auto_reload_s", 0}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  Station s{tree.http_port()};
  const int bridge_port = tree.config()["bridge_port"];
  // Base of the first tape times. The offsets 10, 20 and 30 ms added to it come back exactly as
  // fill times and as the round's 20 ms duration.
  const int64_t T0 = wall_ms();

  FakeAddon nt;
  ASSERT_TRUE(nt.connect(static_cast<uint16_t>(bridge_port)));
  ASSERT_TRUE(nt.hello("1.9", {NQ}));
  ASSERT_TRUE(nt.instrument(NQ, 0.25, 20.0));
  ASSERT_TRUE(nt.histdone(NQ));
  // The print comes with the pair 21850.0 and 21850.25. The buy below is expected to fill at the
  // upper price and the long to be marked at the lower one.
  ASSERT_TRUE(nt.trade(NQ, T0 + 10, 21850.25, 1, "B", 21850.0, 21850.25));
  json st;
  // The add-on and the HTTP calls use separate connections, so nothing orders one after the other.
  // Waiting until the status counts the print makes sure the first order finds a price.
  ASSERT_TRUE(poll_status(s.port, [](const json& x) { return has_prints(x, NQ); }, st, 10s)) << st.dump().substr(0, 800);

  // A window on the contract: no trading block before the first order.
  WsWindow w(s.port);
  w.send(R"({"op":"sub","symbol":"NQ 09-26","tf":"1m"})");
  auto before = w.until("status", 5s);
  ASSERT_TRUE(before) << w.last_seen();
  EXPECT_FALSE(before->contains("trading"));

  // ---- a market order fills at the market on the tape clock ----
  json r = s.post("/api/trade/order", R"({"symbol":"NQ 09-26","side":"buy","type":"market","qty":1})");
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"ok", "order", "fills", "seqEpoch", "cancelled", "position", "orders",
                                                    "account", "route", "live"}));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["cancelled"], 0);
  EXPECT_EQ(r["orders"], json::array());
  EXPECT_EQ(r["route"], "sim");
  EXPECT_EQ(r["live"], false);
  const json& o = r["order"];
  const std::string oid = o.value("id", "");
  // The number after the dash comes from a counter that orders and fills share: this order takes
  // 1, its fill takes 2, and the next order takes 3.
  EXPECT_TRUE(std::regex_match(oid, std::regex("^o[0-9a-f]+-1$"))) << oid;
  // Cuts out the hex part between the leading letter and the dash: for "o1a-1" the dash is at 3,
  // so two characters from position 1 give "1a". Later ids are expected to carry the same part.
  const std::string tag = oid.substr(1, oid.find('-') - 1);
  // The created time is copied from the answer because the test cannot know it beforehand. The
  // updated time must be the print's T0 + 10, which shows that the fill was stamped by the tape
  // and not by the wall clock.
  json want_order = {{"id", oid},
                     {"account", "SIM/SIM 1"},
                     {"symbol", NQ},
                     {"side", "buy"},
                     {"type", "market"},
                     {"origin", "market"},
                     {"qty", 1},
                     {"price", nullptr},
                     {"stopPrice", nullptr},
                     {"status", "filled"},
                     {"created", o["created"]},
                     {"updated", T0 + 10},
                     {"fillPrice", 21850.25},
                     {"oco", ""},
                     {"parent", ""},
                     {"stopLoss", nullptr},
                     {"takeProfit", nullptr},
                     {"trailTicks", 0},
                     {"beTriggerTicks", 0},
                     {"beOffsetTicks", 4},
                     {"reduceOnly", false},
                     {"reason", ""}};
  EXPECT_EQ(o, want_order);
  EXPECT_EQ(r["fills"], json::array({{{"id", 2},
                                      {"orderId", oid},
                                      {"account", "SIM/SIM 1"},
                                      {"symbol", NQ},
                                      {"side", "buy"},
                                      {"qty", 1},
                                      {"price", 21850.25},
                                      {"ts", T0 + 10},
                                      {"commission", 2.5},
                                      {"realized", 0.0},
                                      {"position", 1},
                                      {"avgPrice", 21850.25},
                                      {"kind", "entry"}}}));
  // The mark is one 0.25 tick below the entry, so ticks is -1 and the open result is -0.25 x 20 =
  // -5.0.
  EXPECT_EQ(r["position"], json({{"symbol", NQ},
                                 {"qty", 1},
                                 {"avgPrice", 21850.25},
                                 {"mark", 21850.0},
                                 {"openPnl", -5.0},
                                 {"ticks", -1.0},
                                 {"realized", 0.0},
                                 {"trailTicks", 0},
                                 {"beTriggerTicks", 0},
                                 {"beOffsetTicks", 4}}));
  // The balance holds realized money less commission: 100000 - 2.5 = 99997.5. Equity adds the open
  // result: 99997.5 - 5.0 = 99992.5.
  json acct = r["account"];
  EXPECT_EQ(acct["broker"], "SIM");
  EXPECT_EQ(acct["account"], "SIM 1");
  EXPECT_EQ(acct["key"], "SIM/SIM 1");
  EXPECT_EQ(acct["startBalance"], 100000.0);
  EXPECT_EQ(acct["realized"], 0.0);
  EXPECT_EQ(acct["commission"], 2.5);
  EXPECT_EQ(acct["netRealized"], -2.5);
  EXPECT_EQ(acct["dayRealized"], 0.0);
  EXPECT_EQ(acct["dayCommission"], 2.5);
  EXPECT_EQ(acct["dayNet"], -2.5);
  EXPECT_EQ(acct["openPnl"], -5.0);
  EXPECT_EQ(acct["balance"], 99997.5);
  EXPECT_EQ(acct["equity"], 99992.5);
  // The raw text keeps money as floats.
  auto raw = http_request(s.port, "GET", "/api/trade/state?symbol=NQ%2009-26");
  // Parsed numbers compare by value, so 100000 and 100000.0 would pass the checks above alike.
  // Only the text shows the difference.
  EXPECT_NE(raw.body.find("\"startBalance\":100000.0"), std::string::npos);

  // The status message now carries the paper block.
  std::optional<json> with;
  // A status sent before the order may still be waiting on the socket, so up to four are read
  // until one has the block.
  for (int i = 0; i < 4 && !(with && with->contains("trading")); ++i) with = w.until("status", 3s);
  ASSERT_TRUE(with && with->contains("trading")) << w.last_seen();
  EXPECT_EQ(keys_of((*with)["trading"]), (std::vector<std::string>{"account", "symbol", "position", "orders", "working",
                                                                   "events", "seqEpoch", "simOnly"}));
  EXPECT_EQ((*with)["trading"]["symbol"], NQ);

  // ---- a target that fills on the tape ----
  json t = s.post("/api/trade/order", R"({"symbol":"NQ","side":"sell","type":"limit","qty":1,"price":21851.25})");
  // The order named only "NQ" and must land on the dated contract.
  EXPECT_EQ(t["order"]["symbol"], NQ);
  EXPECT_EQ(t["order"]["status"], "working");
  // Number 3 follows the first order and its fill, and the middle part stays the same within one
  // server run.
  EXPECT_EQ(t["order"]["id"], "o" + tag + "-3");
  // This print is below the 21851.25 limit and must leave the order working. The next one reaches
  // the limit exactly and fills it.
  ASSERT_TRUE(nt.trade(NQ, T0 + 20, 21850.00, 1, "S", 21850.0, 21850.25));
  ASSERT_TRUE(nt.trade(NQ, T0 + 30, 21851.25, 1, "B", 21851.0, 21851.25));
  // The frame loop fills it: the window's paper block shows the position gone
  // without any trade route being asked in between.
  std::optional<json> flat;
  // Statuses sent before the fill still show the position, so several are read. The loop can also
  // run out without a match, which is why the same conditions are checked again below.
  for (int i = 0; i < 6; ++i) {
    flat = w.until("status", 3s);
    if (flat && flat->contains("trading") && (*flat)["trading"]["position"].is_null() &&
        (*flat)["trading"]["working"] == 0)
      break;
  }
  ASSERT_TRUE(flat && flat->contains("trading")) << w.last_seen();
  EXPECT_TRUE((*flat)["trading"]["position"].is_null()) << (*flat)["trading"].dump();
  EXPECT_EQ((*flat)["trading"]["working"], 0);
  ASSERT_FALSE((*flat)["trading"]["events"].empty());
  EXPECT_EQ((*flat)["trading"]["events"].back()["kind"], "target");
  // The window has already shown the fill; this checks that the HTTP state agrees with it.
  st = s.state_until([](const json& x) { return x["orders"].empty() && x["position"].is_null(); }, 3s);
  EXPECT_TRUE(st["orders"].empty()) << st.dump();
  EXPECT_TRUE(st["position"].is_null());
  // One point of profit at 20 a point gives 20.0. Two fills at 2.5 cost 5.0, leaving 15.0 net and
  // a balance of 100015.0.
  EXPECT_EQ(st["account"]["realized"], 20.0);
  EXPECT_EQ(st["account"]["commission"], 5.0);
  EXPECT_EQ(st["account"]["netRealized"], 15.0);
  EXPECT_EQ(st["account"]["balance"], 100015.0);

  // ---- the state view ----
  EXPECT_EQ(keys_of(st), (std::vector<std::string>{"ok", "ts", "symbol", "accounts", "account", "position", "positions",
                                                   "orders", "history", "fills", "events", "seqEpoch", "config",
                                                   "simOnly", "route", "live"}));
  EXPECT_EQ(st["accounts"], json::parse(R"([{"broker":"SIM","account":"SIM 1","key":"SIM/SIM 1"}])"));
  EXPECT_EQ(st["config"], json::parse(R"({"startBalance":100000.0,"commission":2.5,"maxQty":50,
      "orderTypes":["market","limit","stop","stoplimit","bid","ask"],"sides":["buy","sell"],"sessionOpen":"17:00"})"));
  EXPECT_EQ(st["simOnly"], true);

  // ---- fill rows ----
  json f = s.get("/api/trade/fills?symbol=NQ%2009-26");
  EXPECT_EQ(f["count"], 2);
  ASSERT_EQ(f["fills"].size(), 2u);
  EXPECT_EQ(keys_of(f["fills"][0]), (std::vector<std::string>{"id", "ts", "account", "symbol", "side", "qty", "price",
                                                              "order_id", "order_type", "commission", "realized",
                                                              "position", "avg_price", "pos_known"}));
  // Checks one journal row. Account, symbol, quantity and commission are the same for both fills
  // and are fixed here; the arguments are what differs between them.
  auto row_is = [&](const json& row, int64_t ts, const char* side, double price, const char* type, double realized,
                    int64_t position, double avg) {
    EXPECT_EQ(row["ts"], ts);
    EXPECT_EQ(row["account"], "SIM/SIM 1");
    EXPECT_EQ(row["symbol"], NQ);
    EXPECT_EQ(row["side"], side);
    EXPECT_EQ(row["qty"], 1);
    EXPECT_EQ(row["price"], price);
    EXPECT_EQ(row["order_type"], type);
    EXPECT_EQ(row["commission"], 2.5);
    EXPECT_EQ(row["realized"], realized);
    EXPECT_EQ(row["position"], position);
    EXPECT_EQ(row["avg_price"], avg);
    EXPECT_TRUE(row["pos_known"].is_null());
  };
  // Rows come newest first, so the closing sell leads. It carries the realized 20.0, and with the
  // position back at 0 its average price is 0.0.
  row_is(f["fills"][0], T0 + 30, "sell", 21851.25, "limit", 20.0, 0, 0.0);
  row_is(f["fills"][1], T0 + 10, "buy", 21850.25, "market", 0.0, 1, 21850.25);

  // ---- trade history ----
  json h = s.get("/api/trade/history?account=SIM%201");
  EXPECT_EQ(h["ok"], true);
  // The query names the account as plain "SIM 1", yet it must find the fills stored under "SIM/SIM
  // 1".
  ASSERT_EQ(h["fills"].size(), 2u);
  EXPECT_EQ(h["fills"][0]["pnl"], 20.0);
  EXPECT_EQ(h["fills"][1]["pnl"], 0.0);
  for (const auto& row : h["fills"]) {
    EXPECT_EQ(row["route"], "sim");
    EXPECT_EQ(row["live"], false);
  }
  // Here trades counts the two fills and closed counts the one that ended a position. The result
  // is before commission, which stands beside it.
  EXPECT_EQ(h["summary"], json::parse(R"({"trades":2,"closed":1,"wins":1,"losses":0,"pnl":20.0,"commission":5.0})"));
  // The two fills pair into one long round. Its best and worst points follow the tape: 21851.25 is
  // 1.00 above the entry, worth 20.0, and 21850.00 is 0.25 below it, worth -5.0.
  json round = {{"account", "SIM/SIM 1"}, {"symbol", NQ},           {"side", "long"},        {"qty", 1},
                {"entryTs", T0 + 10},     {"exitTs", T0 + 30},      {"durationMs", 20},      {"entryPx", 21850.25},
                {"exitPx", 21851.25},     {"pnl", 20.0},            {"commission", 5.0},     {"pnlNet", 15.0},
                {"priced", true},         {"kind", "paper"},        {"live", false},         {"maxProfit", 20.0},
                {"maxDrawdown", -5.0}};
  EXPECT_EQ(h["rounds"], json::array({round}));
  // With no losing round the largest loss is 0.0. The curve has one point per closed round, here
  // the exit time with the net 15.0.
  EXPECT_EQ(h["roundSummary"],
            json({{"trades", 1}, {"wins", 1}, {"losses", 0}, {"winrate", 100.0}, {"maxWin", 20.0}, {"maxLoss", 0.0},
                  {"pnl", 20.0}, {"commission", 5.0}, {"pnlNet", 15.0}, {"open", 0},
                  {"curve", json::array({json::array({T0 + 30, 15.0})})}}));

  // ---- cancel and modify ----
  EXPECT_EQ(s.post("/api/trade/cancel", "{}"),
            json::parse(R"({"ok":false,"error":"Cancel needs an order id or a symbol.","route":"sim","live":false})"));
  EXPECT_EQ(s.post("/api/trade/cancel", R"({"id":"o1-99"})")["error"], "Order o1-99 not found.");
  // Both limits lie far below the last print at 21851.25, so they keep working until the cancel by
  // symbol takes them together.
  json a1 = s.post("/api/trade/order", R"({"symbol":"NQ","side":"buy","type":"limit","qty":1,"price":21800})");
  json a2 = s.post("/api/trade/order", R"({"symbol":"NQ","side":"buy","type":"limit","qty":1,"price":21799})");
  json c = s.post("/api/trade/cancel", R"({"symbol":"NQ"})");
  EXPECT_EQ(c["cancelled"], 2);
  json hist = s.get("/api/trade/state?symbol=NQ%2009-26")["history"];
  // Each order is looked up by its id, so the check does not depend on how the history is sorted
  // or what else it holds.
  for (const json* placed : {&a1, &a2}) {
    bool found = false;
    for (const auto& ho : hist)
      if (ho["id"] == (*placed)["order"]["id"]) {
        found = true;
        EXPECT_EQ(ho["reason"], "Cancelled by user");
      }
    EXPECT_TRUE(found);
  }
  // This limit is left working after the refused modify, and the flatten below has to cancel it.
  json m = s.post("/api/trade/order", R"({"symbol":"NQ","side":"buy","type":"limit","qty":1,"price":21800})");
  EXPECT_EQ(s.post("/api/trade/modify", json{{"id", m["order"]["id"]}}.dump())["error"],
            "A modify needs a new price or quantity.");

  // ---- flatten a long 1 ----
  s.post("/api/trade/order", R"({"symbol":"NQ","side":"buy","qty":1})");
  json fl = s.post("/api/trade/flatten", R"({"symbol":"NQ 09-26"})");
  EXPECT_EQ(fl["order"]["origin"], "flatten");
  ASSERT_EQ(fl["fills"].size(), 1u);
  EXPECT_EQ(fl["fills"][0]["kind"], "close");
  // The cancelled order is the 21800 limit from the modify check; the long itself goes through the
  // single closing fill.
  EXPECT_EQ(fl["cancelled"], 1);

  // ---- history reload through the bridge ----
  EXPECT_EQ(s.post("/api/history/reload", R"({"symbol":"ZZZ"})"), json::parse(R"({"ok":false,"error":"unknown symbol 'ZZZ'"})"));
  // One day above the upper bound of 20. The request must be refused before anything is sent to
  // the add-on.
  EXPECT_EQ(s.post("/api/history/reload", R"({"symbol":"NQ 09-26","days":21})")["error"],
            "'history_days' must be between 1 and 20");
  // A long 1 and a resting limit are set up before the reload, because the checks after it need
  // both to have survived.
  s.post("/api/trade/order", R"({"symbol":"NQ","side":"buy","qty":1})");
  s.post("/api/trade/order", R"({"symbol":"NQ","side":"buy","type":"limit","qty":1,"price":21700})");
  json rl = s.post("/api/history/reload", R"({"symbol":"NQ 09-26","days":2})");
  // The raw string needs its own delimiter: the message ends in a parenthesis followed by a quote,
  // which would close a plain raw literal early.
  EXPECT_EQ(rl, json::parse(R"j({"ok":true,"symbol":"NQ 09-26","source":"nt8","days":2,
      "message":"history requested from NinjaTrader (2 days)"})j"));
  std::optional<json> cmd;
  // Other history commands may be queued ahead of this one, so those with a different day count
  // are skipped.
  for (int i = 0; i < 5; ++i) {
    cmd = nt.wait_cmd("history", 3s);
    if (cmd && (*cmd)["barDays"] == 2) break;
  }
  ASSERT_TRUE(cmd);
  // The requested 2 days must appear as both the bar and the tick span.
  EXPECT_EQ(*cmd, json({{"cmd", "history"}, {"symbol", NQ}, {"barDays", 2}, {"tickDays", 2}, {"force", 1},
                        {"maxTicks", 4000000}}));
  // The contract was created afresh: no quote, so the position cannot be closed.
  EXPECT_EQ(s.post("/api/trade/flatten", R"({"symbol":"NQ 09-26"})"),
            json::parse(R"({"ok":false,"error":"No market data for NQ 09-26 - cannot close the position.",
                "route":"sim","live":false})"));
  // The order left is the 21700 limit, so it has outlived both the reload and the refused flatten.
  EXPECT_EQ(s.get("/api/trade/state?symbol=NQ%2009-26")["orders"].size(), 1u);  // nothing cancelled

  // ---- panic ----
  ASSERT_TRUE(nt.trade(NQ, wall_ms(), 21852.0, 1, "B", 21851.75, 21852.0));
  ASSERT_TRUE(poll_status(s.port, [](const json& x) { return has_prints(x, NQ); }, st, 5s));
  // Together with the 21700 limit this makes the two orders that the first panic must report as
  // cancelled.
  s.post("/api/trade/order", R"({"symbol":"NQ","side":"buy","type":"limit","qty":1,"price":21701})");
  // An empty body without headers is accepted and means cancel only: flattened stays false, and
  // the long remains for the second call to close.
  json pe = s.post("/api/trade/panic", "", {});
  EXPECT_EQ(pe["routing"]["route"], "sim");
  // Checked on its own above and removed, so that the remaining answer can be compared as a whole.
  pe.erase("routing");
  // The NinjaTrader feed is connected but reports no account and holds no risk:
  // the bridge part of the stop has nothing to do, and the paper part has run.
  EXPECT_EQ(pe, json::parse(R"({"ok":true,"cancelled":2,"flattened":false,"disarmed":false,"account":"",)"
                            R"("accounts":[],"blind":false,"error":"",)"
                            R"("bridge":"no bridge account known - nothing was sent"})"));
  json pf = s.post("/api/trade/panic", R"({"flatten":true})");
  EXPECT_EQ(pf["ok"], true);
  EXPECT_EQ(pf["bridge"], "no bridge account known - nothing was sent");
  EXPECT_EQ(pf["flattened"], true);
  // Newest first with a limit of 1 gives the fill that the flattening panic has just made.
  json newest = s.get("/api/trade/fills?symbol=NQ%2009-26&limit=1");
  EXPECT_EQ(newest["fills"][0]["order_type"], "panic");

  // ---- the guard ----
  auto evil = http_request(s.port, "POST", "/api/trade/order",
                           {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}},
                           R"({"symbol":"NQ","side":"buy","qty":1})");
  // The origin is judged even though the body is a valid order, and the answer is a 403 rather
  // than a 200 with ok false.
  EXPECT_EQ(evil.status, 403);
  EXPECT_EQ(Station::json_out_parse(evil.body), json::parse(R"({"detail":"cross-origin request refused"})"));
  // Reads are covered as well: a plain GET marked as cross-site gets the same status with its own
  // text.
  auto site = http_request(s.port, "GET", "/api/trade/state", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(site.status, 403);
  EXPECT_EQ(Station::json_out_parse(site.body), json::parse(R"({"detail":"cross-site request refused"})"));
  EXPECT_EQ(http_request(s.port, "POST", "/api/trade/order", {{"Content-Type", "text/plain"}},
                         R"({"symbol":"NQ","side":"buy","qty":1})")
                .status,
            422);
  EXPECT_EQ(http_request(s.port, "POST", "/api/trade/panic", {{"Content-Type", "application/x-www-form-urlencoded"}},
                         "flatten=1")
                .status,
            422);
  // Leaving out the content type altogether is allowed for an empty panic, unlike the form type
  // above, which gets 422.
  EXPECT_EQ(http_request(s.port, "POST", "/api/trade/panic", {}, "").status, 200);
  // The origin check comes first: the empty body names no symbol, yet the answer is 403.
  EXPECT_EQ(http_request(s.port, "POST", "/api/history/reload", {{"Origin", "http://evil.example"}}, "").status, 403);

  // ---- the bridge goes ----
  nt.close();
  // The default of true makes a feed entry without the field count as still connected, so only an
  // explicit false ends the wait.
  ASSERT_TRUE(poll_status(s.port, [](const json& x) { return x["feed"].value("connected", true) == false; }, st, 5s));
  // The contract is still known after the add-on has gone, so the error names the missing
  // connection, not an unknown symbol.
  EXPECT_EQ(s.post("/api/history/reload", R"({"symbol":"NQ 09-26","days":2})"),
            json::parse(R"({"ok":false,"symbol":"NQ 09-26","error":"NinjaTrader is not connected - nothing to reload from"})"));
}

TEST(Trade, SimulatorReloadBookmapRefusalAndBothAccountNames) {
  StationTree tree;
  tree.write_config({{"simulator_autostart_delay_s", 0.3}, {"history_auto_reload_s", 0}});
  {
    // The server has not run yet, so the folder is made here. The inner block destroys the store
    // before the server process starts on the same data folder.
    std::filesystem::create_directories(tree.data_dir());
    qzv::store::Store store(tree.data_dir() / "ostrel.sqlite");
    qzv::store::Fill row;
    // A minute in the past, so that this row sorts behind the fill the server makes later.
    row.ts = wall_ms() - 60'000;
    // The plain account name without the broker in front, unlike the "SIM/SIM 1" that the server
    // writes itself.
    row.account = "SIM 1";
    row.symbol = "ES SIM";
    row.side = "buy";
    row.qty = 1;
    row.price = 6000.0;
    store.log_fill(row);
  }
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  Station s{tree.http_port()};
  json st;
  ASSERT_TRUE(poll_status(s.port, [](const json& x) { return has_prints(x, "NQ SIM"); }, st, 15s))
      << st.dump().substr(0, 600);

  // The simulator's history counts as prints before its first live print gives a
  // price to fill at; a refused order leaves nothing behind, so it is simply asked again.
  json r;
  const auto until = std::chrono::steady_clock::now() + 10s;
  do {
    r = s.post("/api/trade/order", R"({"symbol":"NQ SIM","side":"buy","qty":1})");
    // Only an error that begins with "No market data" is worth another try; success or any other
    // refusal ends the loop and is judged by the assertion after it.
    if (r["ok"] == true || r.value("error", "").rfind("No market data", 0) != 0) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  ASSERT_EQ(r["ok"], true) << r.dump();
  json h = s.get("/api/trade/history?account=SIM%201");
  // A single query must return both spellings of the account: the new fill first, then the seeded
  // row.
  ASSERT_EQ(h["fills"].size(), 2u) << h.dump();
  EXPECT_EQ(h["fills"][0]["account"], "SIM/SIM 1");
  EXPECT_EQ(h["fills"][1]["account"], "SIM 1");

  EXPECT_EQ(s.post("/api/history/reload", R"({"symbol":"NQ SIM"})"),
            json::parse(R"({"ok":true,"symbol":"NQ SIM","source":"sim","message":"simulated history rebuilt"})"));

  qzv::testing::FakeBookmap bridge;
  ASSERT_TRUE(bridge.connect(static_cast<uint16_t>(tree.config()["bookmap_port"].get<int>())));
  ASSERT_TRUE(bridge.hello("1.4", "5eed5eed"));
  ASSERT_TRUE(bridge.instrument("ESZ6.CME@RITHMIC", "ESZ6", 0.25, 1.0, 50.0));
  // The last argument turns milliseconds into nanoseconds.
  ASSERT_TRUE(bridge.trade("ESZ6.CME@RITHMIC", 24001, 2, true, wall_ms() * 1'000'000));
  // The instrument announced as ESZ6 shows up in the status as "ES BMAP", and the reload must use
  // that name.
  ASSERT_TRUE(poll_status(s.port, [](const json& x) { return has_prints(x, "ES BMAP"); }, st, 5s));
  EXPECT_EQ(s.post("/api/history/reload", R"({"symbol":"ES BMAP"})"),
            json::parse(R"({"ok":false,"symbol":"ES BMAP",
                "error":"Bookmap has no history replay - the tape only grows while Bookmap streams"})"));
}
