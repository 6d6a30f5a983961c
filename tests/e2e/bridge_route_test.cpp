// The bridge route in the real binary against fake NinjaTrader and MetaTrader 5
// add-ons: the account and order-list queries of the tick, a market order from
// the HTTP route to the command line and back, its execution as one fill row
// that a replay (also after a restart) never doubles, and a bridge that goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <map>
#include <regex>
#include <thread>

#include "harness.hpp"
#include "http_client.hpp"
#include "platform/json_out.hpp"
#include "testing/fake_addons.hpp"

using namespace qzv::e2e;
using namespace std::chrono_literals;
using qzv::json;
using qzv::testing::AddonFlavour;
using qzv::testing::FakeAddon;
using qzv::testing::ReceiptPolicy;

namespace {

// The request paths spell this contract percent-encoded as NQ%2009-26, while the JSON bodies and
// the regular expressions write it out literally. A change here has to be carried into each of
// those.
const std::string NQ = "NQ 09-26";

// Uses the system clock because the stamps go to another process as epoch milliseconds and are
// compared with the ts of the rows that come back. A steady clock has no such shared origin.
int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Non-fatal checks are used because a gtest ASSERT can only stand in a function returning void.
// After a wrong status the body is still parsed and handed to the caller, so the first failure
// reported is the one to read.
json get(int port, const std::string& target) {
  auto r = http_get(port, target);
  EXPECT_EQ(r.status, 200) << target << " " << r.body;
  return qzv::json_out::parse(r.body);
}

// The status must be 200 even where the action is turned down. A refused cancel and a stop on the
// wrong side of the market both come back through this helper, and only the fields of the body
// tell the outcome.
json post(int port, const std::string& target, const std::string& body) {
  auto r = http_request(port, "POST", target, {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(r.status, 200) << target << " " << r.body;
  return qzv::json_out::parse(r.body);
}

// Skips rows whose bridge field is empty or absent, which leaves out the paper account. The names
// keep the order of the reply, so callers that compare the whole vector also check the sorting of
// the account list.
std::vector<std::string> bridge_names(const json& block) {
  std::vector<std::string> out;
  for (const json& row : block["accounts"])
    if (!row.value("bridge", std::string()).empty()) out.push_back(row.value("name", std::string()));
  return out;
}

// Has to run before the fake connects: the account list is asked once per connection, so an answer
// scripted later could miss the only question.
void script_accounts(FakeAddon& f, json rows) {
  ReceiptPolicy acc;
  acc.reports = {json{{"type", "accounts"}, {"accounts", std::move(rows)}, {"ts", "$now"}}};
  f.respond("accounts", "", acc);
  // The order-list answer names no order and only marks the list as complete. Orders that a test
  // wants on the server are reported one by one with order_report.
  ReceiptPolicy orders;
  orders.reports = {json{{"type", "orders"}, {"complete", true}, {"account", "$account"}, {"ts", "$now"}}};
  f.respond("orders", "", orders);
}

// One simulation and one real account on the same add-on, so a test can tell whether an order, a
// cancel or a stop reached just the account that was meant. Only Sim101 is given orders and
// positions here, and Live1 stays empty throughout.
json nt_rows() {
  return json::array({{{"name", "Sim101"}, {"sim", true}, {"connected", true}, {"feat", "NativeOcoOrders|OrderChange"}, {"tifs", "Day|Gtc"}},
                      {{"name", "Live1"}, {"sim", false}, {"connected", true}, {"feat", "NativeOcoOrders|OrderChange"}, {"tifs", "Day|Gtc"}}});
}

// Scripts the answers first, then connects, says hello, declares the contract and ends its
// history. The tick of 0.25 declared here is what turns the bracket's tick counts into prices. A
// failed ASSERT leaves only this helper, not the calling test, so the test runs on and fails at a
// later wait.
void greet_nt(FakeAddon& nt, uint16_t port) {
  script_accounts(nt, nt_rows());
  ASSERT_TRUE(nt.connect(port));
  ASSERT_TRUE(nt.send(json{{"type", "hello"}, {"version", "1.9"}, {"symbols", {NQ}}, {"source", "nt8"}}));
  ASSERT_TRUE(nt.instrument(NQ, 0.25, 20.0));
  ASSERT_TRUE(nt.histdone(NQ));
}

// Counts the rows of Sim101 alone and passes no limit. The kill test, which expects hundreds of
// rows, asks with a limit of its own instead.
size_t fill_rows(int port) { return get(port, "/api/trade/fills?account=Sim101")["fills"].size(); }

}  // namespace

// One long scenario whose steps build on each other: the execution e1 with its stamp T is booked
// by the first order, repeated on the same connection and repeated again after the restart.
// Reordering the steps changes what the later row counts prove.
TEST(BridgeRoute, AccountsSnapshotsAMarketOrderAndItsOneFillRow) {
  StationTree tree;
  tree.write_config({{"simulator_enabled", false}, {"history_auto_reload_s", 0}});
  // Held by pointer so that a second process can take its place on the same tree at the end of the
  // test.
  auto p = std::make_unique<ServerProcess>();
  ASSERT_TRUE(p->serve(tree)) << p->err();
  const int port = tree.http_port();
  const auto nt_port = static_cast<uint16_t>(tree.config()["bridge_port"].get<int>());
  const auto mt5_port = static_cast<uint16_t>(tree.config()["mt5_port"].get<int>());

  FakeAddon nt;
  greet_nt(nt, nt_port);
  FakeAddon mt5(AddonFlavour::mt5);
  script_accounts(mt5, json::array({{{"name", "MT5-1"}, {"sim", false}, {"connected", true}, {"feat", "OrderChange"},
                                     {"tifs", "Day|Gtc"}}}));
  ASSERT_TRUE(mt5.connect(mt5_port));
  ASSERT_TRUE(mt5.hello("1.9", {}));

  // The account list is asked once per connection, as the bare command.
  ASSERT_TRUE(nt.wait_cmd("accounts", 5s));
  ASSERT_TRUE(mt5.wait_cmd("accounts", 5s));
  // Polls because the two account lists arrive over separate sockets and in no fixed order. Three
  // names are Live1 and Sim101 from one add-on and MT5-1 from the other.
  ASSERT_TRUE(eventually([&] { return bridge_names(get(port, "/api/trade/accounts")).size() == 3; }, 5s))
      << get(port, "/api/trade/accounts").dump();
  json block = get(port, "/api/trade/accounts");
  EXPECT_EQ(block["accounts"][0]["name"], "SIM 1") << block.dump();
  EXPECT_EQ(bridge_names(block), (std::vector<std::string>{"Live1", "MT5-1", "Sim101"})) << block.dump();
  // Bridge, platform and live flag in the sorted order Live1, MT5-1, Sim101. Row 0 is the paper
  // account, hence the offset of one below. An account reported with sim false must show live
  // true, and the reverse.
  const std::vector<std::tuple<std::string, std::string, bool>> want = {
      {"nt8", "NinjaTrader", true}, {"mt5", "MetaTrader 5", true}, {"nt8", "NinjaTrader", false}};
  for (size_t i = 0; i < want.size(); ++i) {
    const json& r = block["accounts"][i + 1];
    EXPECT_EQ(r["bridge"], std::get<0>(want[i])) << r.dump();
    EXPECT_EQ(r["platform"], std::get<1>(want[i])) << r.dump();
    EXPECT_EQ(r["live"], std::get<2>(want[i])) << r.dump();
    // Accounts of both add-ons share the route name nt, MetaTrader 5 included; the bridge field is
    // what tells them apart.
    EXPECT_EQ(r["route"], "nt") << r.dump();
  }

  // The next tick asks for the order snapshots of every roster account.
  auto orders = nt.wait_cmd("orders", 5s);
  ASSERT_TRUE(orders);
  // Leaves time for further ticks, so that a repeated account query would show up in the count and
  // the order queries for both accounts have arrived.
  std::this_thread::sleep_for(1500ms);
  std::vector<std::string> order_lines;
  int account_lines = 0;
  for (const std::string& line : nt.raw_lines()) {
    // Compares the entire line, so an account query that carried a ref or any other field would
    // not be counted and the check for exactly one would fail.
    if (line == R"({"cmd":"accounts"})") ++account_lines;
    if (line.find(R"("cmd":"orders")") != std::string::npos) order_lines.push_back(line);
  }
  EXPECT_EQ(account_lines, 1);
  // Only this add-on's own accounts are allowed, so a query for MT5-1 on the NinjaTrader socket
  // fails the match. There is no upper limit on the number of lines, as the query may be repeated.
  const std::regex orders_line(R"re(^\{"cmd":"orders","ref":"nt-[0-9a-f]+-o[0-9]+","account":"(Live1|Sim101)"\}$)re");
  ASSERT_GE(order_lines.size(), 2u);
  for (const std::string& line : order_lines) EXPECT_TRUE(std::regex_match(line, orders_line)) << line;

  // A market order on the simulation account.
  const int64_t T = wall_ms();
  // The platform's side of a filled market order: a receipt with id 123, then the order state, the
  // execution and the new position. The execution points to the order through orderId, and its id
  // e1 is what the later replays repeat.
  ReceiptPolicy order;
  order.kind = ReceiptPolicy::Kind::ok_id;
  order.id = "123";
  order.reports = {
      json{{"type", "order"}, {"id", "123"}, {"ref", "$ref"}, {"state", "Filled"}, {"account", "Sim101"},
           {"symbol", NQ}, {"action", "buy"}, {"otype", "market"}, {"qty", 1}, {"filled", 1}},
      json{{"type", "exec"}, {"id", "e1"}, {"orderId", "123"}, {"account", "Sim101"}, {"symbol", NQ},
           {"action", "buy"}, {"qty", 1}, {"price", 21850.25}, {"commission", 0.52}, {"ts", T}},
      json{{"type", "pos"}, {"account", "Sim101"}, {"symbol", NQ}, {"qty", 1}, {"avg", 21850.25}, {"ts", T}}};
  nt.respond("order", "Sim101", order);
  // Selects the bridge route before the order is posted; the last test steps on this route rely on
  // the same call with the account named.
  ASSERT_EQ(post(port, "/api/trade/route", R"({"route":"nt","account":"Sim101"})")["ok"], true);
  json a = post(port, "/api/trade/order",
                R"({"symbol":"NQ 09-26","side":"buy","type":"market","qty":1,"account":"Sim101"})");
  EXPECT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(a["route"], "nt");
  EXPECT_EQ(a["live"], false);
  EXPECT_TRUE(a["armed"].is_null());
  // The reply carries the filled status but no fills. The fill row is built from the execution
  // report and is read from the fills route further down.
  EXPECT_EQ(a["fills"], json::array());
  EXPECT_EQ(a["order"]["status"], "filled");
  EXPECT_EQ(a["order"]["id"], "123");
  // The loop overwrites the variable on each match and so ends with the newest order line. The
  // closing quote after order keeps the order-list queries out.
  std::string line;
  for (const std::string& l : nt.raw_lines())
    if (l.find(R"("cmd":"order",)") != std::string::npos) line = l;
  // Pins the whole line including the sequence of its fields. A market order sends null for both
  // prices, and the request named no time in force, so day is the default being checked here.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(^\{"cmd":"order","ref":"nt-[0-9a-f]+-o[0-9]+","qty":1,"limit":null,"stop":null,)"
                       R"("account":"Sim101","symbol":"NQ 09-26","action":"buy","otype":"market","tif":"day",)"
                       R"("oco":"","label":""\}$)")))
      << line;

  // The execution is a separate message from the receipt, so the row may appear a little after the
  // HTTP reply and has to be polled for.
  ASSERT_TRUE(eventually([&] { return fill_rows(port) == 1; }, 2s));
  json row = get(port, "/api/trade/fills?account=Sim101")["fills"][0];
  EXPECT_EQ(row["account"], "Sim101");
  EXPECT_EQ(row["symbol"], NQ);
  EXPECT_EQ(row["side"], "buy");
  EXPECT_EQ(row["qty"], 1);
  EXPECT_EQ(row["price"], 21850.25);
  EXPECT_EQ(row["order_id"], "123");
  EXPECT_EQ(row["order_type"], "market");
  EXPECT_EQ(row["commission"], 0.52);
  // The row holds position 0 and no pos_known, although the fake reports a position of 1 right
  // behind the execution.
  EXPECT_EQ(row["position"], 0);
  EXPECT_TRUE(row["pos_known"].is_null()) << row.dump();
  EXPECT_EQ(row["ts"], T) << "fewer than 16 lag samples: the stamp itself";

  // A BID order with a fresh bid goes out as a limit at the bid, whatever its
  // side; an OCO id of the page never reaches the line.
  ASSERT_TRUE(nt.quote(NQ, 21850.0, 21850.25, 5, 5, wall_ms()));
  // The quote travels over the add-on's socket and the order over HTTP, with nothing to order one
  // against the other. The pause lets the bid arrive first, since the limit price is taken from
  // it.
  std::this_thread::sleep_for(200ms);
  json bid = post(port, "/api/trade/order",
                  R"({"symbol":"NQ 09-26","side":"sell","type":"bid","qty":1,"account":"Sim101","oco":"page-oco"})");
  EXPECT_EQ(bid["ok"], true) << bid.dump();
  std::string bid_line;
  for (const std::string& l : nt.raw_lines())
    if (l.find(R"("cmd":"order",)") != std::string::npos) bid_line = l;
  EXPECT_TRUE(std::regex_match(
      bid_line, std::regex(R"re(^\{"cmd":"order","ref":"nt-[0-9a-f]+-o[0-9]+","qty":1,"limit":21850\.0,"stop":null,)re"
                           R"re("account":"Sim101","symbol":"NQ 09-26","action":"sell","otype":"limit","tif":"day",)re"
                           R"re("oco":"","label":""\}$)re")))
      << bid_line;

  // The same execution again: still one row.
  const json e1 = {{"id", "e1"}, {"orderId", "123"}, {"account", "Sim101"}, {"symbol", NQ}, {"action", "buy"},
                   {"qty", 1}, {"price", 21850.25}, {"commission", 0.52}, {"ts", T}};
  ASSERT_TRUE(nt.exec(e1));
  // That something does not happen cannot be polled for, so the test waits long enough for a
  // second row to appear and then counts.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fill_rows(port), 1u);

  // A name that NinjaTrader and ATAS both report belongs to ATAS and counts as
  // real money; when ATAS goes, NinjaTrader's row is the only one again.
  FakeAddon atas(AddonFlavour::atas);
  // This row says sim true, yet the live flag is expected to be true below: for an ATAS account
  // the reported sim flag does not make it a simulation account.
  script_accounts(atas, json::array({{{"name", "Sim101"}, {"sim", true}, {"connected", true}}}));
  ASSERT_TRUE(atas.connect(static_cast<uint16_t>(tree.config()["atas_port"].get<int>())));
  ASSERT_TRUE(atas.hello("1.9", {}));
  // Returns a copy of the bridge row named Sim101, because the reply it comes from ends with the
  // call. Without such a row it returns an empty object, whose bridge reads as an empty string, so
  // the polls simply go on.
  auto sim101 = [&] {
    const json block = get(port, "/api/trade/accounts");
    for (const json& r : block["accounts"])
      if (r["name"] == "Sim101" && !r["bridge"].get<std::string>().empty()) return r;
    return json::object();
  };
  ASSERT_TRUE(eventually([&] { return sim101().value("bridge", std::string()) == "atas"; }, 5s))
      << get(port, "/api/trade/accounts")["accounts"].dump();
  EXPECT_EQ(sim101()["live"], true);
  atas.close();
  ASSERT_TRUE(eventually([&] { return sim101().value("bridge", std::string()) == "nt8"; }, 3s)) << sim101().dump();
  EXPECT_EQ(sim101()["live"], false);

  // MetaTrader 5 goes: its account leaves the list at once, NinjaTrader's stay.
  mt5.close();
  ASSERT_TRUE(eventually([&] { return bridge_names(get(port, "/api/trade/accounts")).size() == 2; }, 3s));
  EXPECT_EQ(bridge_names(get(port, "/api/trade/accounts")), (std::vector<std::string>{"Live1", "Sim101"}));

  // A restart on the same data folder: the replayed execution is still counted once.
  nt.close();
  p->signal(SIGTERM);
  // The old process must be gone before a new one is started on the same folder and ports.
  ASSERT_TRUE(p->wait_exit(20s));
  p = std::make_unique<ServerProcess>();
  ASSERT_TRUE(p->serve(tree)) << p->err();
  FakeAddon again;
  greet_nt(again, nt_port);
  // Seeing the account query shows that the server has taken up the new connection before the
  // execution is sent.
  ASSERT_TRUE(again.wait_cmd("accounts", 5s));
  ASSERT_TRUE(again.exec(e1));
  std::this_thread::sleep_for(500ms);
  // One row means that the row came back from the data folder and that the replay was recognised
  // against it. A count held only in memory would not pass this step.
  EXPECT_EQ(fill_rows(port), 1u);
  // Differs from e1 in nothing but its id and must give a second row. This proves that the id
  // decides what counts as a repeat, not the order, price or time.
  json e2 = e1;
  e2["id"] = "e2";
  ASSERT_TRUE(again.exec(e2));
  ASSERT_TRUE(eventually([&] { return fill_rows(port) == 2; }, 2s));
}

// NinjaTrader stamps executions with the machine's clock and prints with the
// market-data clock. Once a contract has its lag samples and a fresh heartbeat,
// a fill row stands on the data clock: the execution's stamp less the measured lead.
TEST(BridgeRoute, AFillRowOfANinjaTraderContractStandsOnTheDataClock) {
  StationTree tree;
  tree.write_config({{"simulator_enabled", false}, {"history_auto_reload_s", 0}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  const int port = tree.http_port();
  FakeAddon nt;
  greet_nt(nt, static_cast<uint16_t>(tree.config()["bridge_port"].get<int>()));
  ASSERT_TRUE(nt.wait_cmd("accounts", 5s));

  // The data clock runs 3 s behind the machine's: every print arrives 3 s after its
  // stamp. The first heartbeat comes first: it discards the samples taken before it.
  constexpr int64_t LEAD = 3000;
  ASSERT_TRUE(nt.status(wall_ms(), 0, 0));
  std::this_thread::sleep_for(200ms);
  // 24 prints lie above the 16 lag samples below which a row keeps its own stamp, so the
  // correction has to be in force afterwards.
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(nt.trade(NQ, wall_ms() - LEAD, 21850.25, 1, i % 2 ? "B" : "S"));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(nt.status(wall_ms(), 24, 0));
  json st;
  // Waits until the server itself reports the samples as taken; having sent the prints is not
  // enough. The defaults in the lookups let an early status without symbols count as not yet
  // instead of throwing.
  ASSERT_TRUE(poll_status(port, [](const json& x) {
    for (const auto& s : x.value("symbols", json::array()))
      if (s.value("symbol", "") == NQ && s.value("feedLagSamples", int64_t{0}) >= 24) return true;
    return false;
  }, st, 5s)) << st.dump().substr(0, 600);
  std::this_thread::sleep_for(300ms);

  const int64_t T = wall_ms();
  ASSERT_TRUE(nt.exec({{"id", "e-lead"}, {"orderId", "900"}, {"account", "Sim101"}, {"symbol", NQ}, {"action", "buy"},
                       {"qty", 1}, {"price", 21850.25}, {"commission", 0.52}, {"ts", T}}));
  ASSERT_TRUE(eventually([&] { return fill_rows(port) == 1; }, 3s)) << get(port, "/api/trade/fills?account=Sim101").dump();
  const json row = get(port, "/api/trade/fills?account=Sim101")["fills"][0];
  const int64_t ts = row["ts"].get<int64_t>();
  // The measured lead is the median lag less the heartbeat's delay: 3 s and the
  // few milliseconds a line takes over loopback.
  EXPECT_LE(ts, T - LEAD + 100) << row.dump();
  EXPECT_GE(ts, T - LEAD - 300) << row.dump();
}

namespace {

// The newest line of the fake named cmd, exactly as it arrived.
std::string last_line(const FakeAddon& f, const std::string& cmd) {
  std::string out;
  for (const std::string& l : f.raw_lines())
    if (l.find("{\"cmd\":\"" + cmd + "\"") == 0) out = l;
  return out;
}

// Same match as last_line. Callers take the count before and after a request to show how many
// lines that request caused.
size_t count_lines(const FakeAddon& f, const std::string& cmd) {
  size_t n = 0;
  for (const std::string& l : f.raw_lines())
    if (l.find("{\"cmd\":\"" + cmd + "\"") == 0) ++n;
  return n;
}

// False both when the order is missing from the list and when it is there with another status, so
// it serves to wait for an order to appear and to check that it has gone.
bool working_at(int port, const std::string& id) {
  const json state = get(port, "/api/trade/state?symbol=NQ%2009-26&account=Sim101");
  for (const json& o : state["orders"])
    if (o.value("id", std::string()) == id && o.value("status", std::string()) == "working") return true;
  return false;
}

}  // namespace

// Getting out on the bridge route: cancels with every kind of receipt, cancel-all,
// flatten, and the emergency stop over both bridges.
TEST(BridgeRoute, CancelFlattenAndPanicGoToTheBridges) {
  StationTree tree;
  tree.write_config({{"simulator_enabled", false}, {"history_auto_reload_s", 0}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  const int port = tree.http_port();
  FakeAddon nt;
  greet_nt(nt, static_cast<uint16_t>(tree.config()["bridge_port"].get<int>()));
  FakeAddon mt5(AddonFlavour::mt5);
  script_accounts(mt5, json::array({{{"name", "MT5-1"}, {"sim", false}, {"connected", true}, {"feat", "OrderChange"},
                                     {"tifs", "Day|Gtc"}}}));
  ASSERT_TRUE(mt5.connect(static_cast<uint16_t>(tree.config()["mt5_port"].get<int>())));
  ASSERT_TRUE(mt5.hello("1.9", {}));
  ASSERT_TRUE(eventually([&] { return bridge_names(get(port, "/api/trade/accounts")).size() == 3; }, 5s));
  ASSERT_EQ(post(port, "/api/trade/route", R"({"route":"nt","account":"Sim101"})")["ok"], true);

  const std::regex cancel_line(R"(^\{"cmd":"cancel","ref":"nt-[0-9a-f]+-c[0-9]+","account":"Sim101","id":"123"\}$)");
  // One receipt from the platform and the reply the page should get for it. The kind and msg
  // fields script the fake, while ok and cancelled are the expected result.
  struct Case {
    std::string name;
    ReceiptPolicy::Kind kind;
    std::string msg;
    bool ok;
    int cancelled;
  };
  // Two refusals count as success with nothing cancelled, because the order is already filled or
  // not known to the platform, so there is nothing left to cancel. A locked account says nothing
  // of the kind and must come back as a failure.
  const std::vector<Case> cases = {
      {"ok", ReceiptPolicy::Kind::ok_id, "", true, 1},
      {"already filled", ReceiptPolicy::Kind::refused, "Order 123 already Filled", true, 0},
      {"unknown", ReceiptPolicy::Kind::refused, "unknown order: 123", true, 0},
      {"locked", ReceiptPolicy::Kind::refused, "Account locked", false, 0},
  };
  for (const Case& c : cases) {
    // Puts order 123 back to working before each case, since the case before it may have taken the
    // order off the list. After the last case, the locked one, the order is still there for the
    // cancel on route sim.
    ASSERT_TRUE(nt.order_report({{"id", "123"}, {"state", "Working"}, {"account", "Sim101"}, {"symbol", NQ},
                                 {"action", "sell"}, {"otype", "stop"}, {"qty", 1}, {"stop", 21840.0}}));
    ASSERT_TRUE(eventually([&] { return working_at(port, "123"); }, 3s))
        << c.name << get(port, "/api/trade/state?symbol=NQ%2009-26&account=Sim101")["orders"].dump();
    ReceiptPolicy policy;
    policy.kind = c.kind;
    policy.msg = c.msg;
    nt.respond("cancel", "Sim101", policy);
    const json a = post(port, "/api/trade/cancel", R"({"account":"Sim101","id":"123"})");
    EXPECT_TRUE(std::regex_match(last_line(nt, "cancel"), cancel_line)) << last_line(nt, "cancel");
    EXPECT_EQ(a["ok"], c.ok) << c.name << a.dump();
    EXPECT_EQ(a["cancelled"], c.cancelled) << c.name;
    // For a refusal that counts as success the platform's wording is passed on as a note, and the
    // order must be gone from the state even though no cancel took place.
    if (c.kind == ReceiptPolicy::Kind::refused && c.ok) {
      EXPECT_EQ(a["note"], c.msg);
      EXPECT_FALSE(working_at(port, "123")) << c.name;
    }
    if (!c.ok) EXPECT_EQ(a["reason"], "refused");
  }
  // The order is known to the router: its cancel goes there even on route "sim".
  ASSERT_EQ(post(port, "/api/trade/route", R"({"route":"sim","account":""})")["ok"], true);
  // The cases above have already left cancel lines, so only the difference shows that this request
  // sent exactly one.
  const size_t before = count_lines(nt, "cancel");
  ReceiptPolicy ok;
  ok.kind = ReceiptPolicy::Kind::ok_id;
  nt.respond("cancel", "Sim101", ok);
  EXPECT_EQ(post(port, "/api/trade/cancel", R"({"account":"Sim101","id":"123"})")["route"], "nt");
  EXPECT_EQ(count_lines(nt, "cancel"), before + 1);
  ASSERT_EQ(post(port, "/api/trade/route", R"({"route":"nt","account":"Sim101"})")["ok"], true);

  // Cancel-all: the platform's count wins.
  ReceiptPolicy three;
  three.kind = ReceiptPolicy::Kind::ok_count;
  three.count = 3;
  nt.respond("cancelall", "Sim101", three);
  json a = post(port, "/api/trade/cancel", R"({"account":"Sim101","symbol":"NQ 09-26"})");
  EXPECT_EQ(a["cancelled"], 3) << a.dump();
  EXPECT_TRUE(std::regex_match(
      last_line(nt, "cancelall"),
      std::regex(R"(^\{"cmd":"cancelall","ref":"nt-[0-9a-f]+-c[0-9]+","account":"Sim101","symbol":"NQ 09-26"\}$)")))
      << last_line(nt, "cancelall");

  // Flatten with a count.
  ReceiptPolicy two;
  // No position has been reported yet at this point, so the 2 in the reply is again the receipt's
  // number and not one the server worked out.
  two.kind = ReceiptPolicy::Kind::ok_count;
  two.count = 2;
  nt.respond("flatten", "Sim101", two);
  a = post(port, "/api/trade/flatten", R"({"account":"Sim101","symbol":"NQ 09-26"})");
  EXPECT_EQ(a["closed"], 2) << a.dump();
  EXPECT_TRUE(std::regex_match(
      last_line(nt, "flatten"),
      std::regex(R"(^\{"cmd":"flatten","ref":"nt-[0-9a-f]+-f[0-9]+","account":"Sim101","symbol":"NQ 09-26"\}$)")))
      << last_line(nt, "flatten");

  // The emergency stop: risk on both bridges, one account after the other.
  ASSERT_TRUE(nt.pos({{"account", "Sim101"}, {"symbol", NQ}, {"qty", 1}, {"avg", 21850.0}}));
  ASSERT_TRUE(mt5.pos({{"account", "MT5-1"}, {"symbol", "NQ MT5"}, {"qty", -1}, {"avg", 21850.0}}));
  ReceiptPolicy plain;
  plain.kind = ReceiptPolicy::Kind::ok_id;
  for (FakeAddon* f : {&nt, &mt5}) {
    f->respond("cancelall", "", plain);
    f->respond("flatten", "", plain);
  }
  // This query shows the position of Sim101 only, so the one on the other bridge still needs the
  // pause below.
  ASSERT_TRUE(eventually([&] {
    return get(port, "/api/trade/state?symbol=NQ%2009-26&account=Sim101")["positions"].size() == 1;
  }, 3s));
  std::this_thread::sleep_for(200ms);  // the MetaTrader 5 line travels on its own socket
  // Marks where each log stands now, so that only lines sent because of the emergency stop are
  // looked at afterwards.
  const size_t nt_before = nt.raw_lines().size(), mt5_before = mt5.raw_lines().size();
  a = post(port, "/api/trade/panic", R"({"flatten":true})");
  EXPECT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(a["flattened"], true);
  // The same two names appear twice in the reply, once joined with a comma and once as an array,
  // sorted in both.
  EXPECT_EQ(a["account"], "MT5-1,Sim101");
  EXPECT_EQ(a["accounts"], json::array({"MT5-1", "Sim101"}));
  EXPECT_EQ(a["blind"], false);
  EXPECT_TRUE(a.contains("routing"));
  // Drops the order and account queries, which the server sends on its own schedule. One of them
  // falling into the interval would otherwise break the check for exactly two lines.
  auto tail = [](const FakeAddon& f, size_t from) {
    std::vector<std::string> out;
    const auto lines = f.raw_lines();
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].find("\"cmd\":\"orders\"") == std::string::npos && lines[i] != R"({"cmd":"accounts"})")
        out.push_back(lines[i]);
    return out;
  };
  // On each bridge the cancel-all has to come before the flatten. Both carry an empty symbol, so
  // they cover the whole account and not one contract.
  for (auto [f, name, from] : {std::tuple{&mt5, "MT5-1", mt5_before}, std::tuple{&nt, "Sim101", nt_before}}) {
    const auto lines = tail(*f, from);
    ASSERT_EQ(lines.size(), 2u) << name;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(R"(^\{"cmd":"cancelall","ref":"nt-[0-9a-f]+-p[0-9]+","account":")") +
                                                      name + R"(","symbol":""\}$)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string(R"(^\{"cmd":"flatten","ref":"nt-[0-9a-f]+-p[0-9]+","account":")") +
                                                      name + R"(","symbol":""\}$)")))
        << lines[1];
  }

  // Naming the paper account also stops the bridge accounts, reported under `bridge`.
  a = post(port, "/api/trade/panic", R"({"account":"SIM 1"})");
  EXPECT_EQ(a["ok"], true) << a.dump();
  ASSERT_TRUE(a.contains("bridge")) << a.dump();
  EXPECT_EQ(a["bridge"]["accounts"], json::array({"MT5-1", "Sim101"}));
  EXPECT_EQ(a["bridge"]["flattened"], false);
}

// The protector places the bracket of a filled entry in the next frame, shows it
// in the trade state and stores its parameters; a flat report takes it down.
TEST(BridgeRoute, TheBracketOfAFilledEntryIsSupervised) {
  StationTree tree;
  tree.write_config({{"simulator_enabled", false}, {"history_auto_reload_s", 0}});
  auto p = std::make_unique<ServerProcess>();
  ASSERT_TRUE(p->serve(tree)) << p->err();
  const int port = tree.http_port();
  const auto nt_port = static_cast<uint16_t>(tree.config()["bridge_port"].get<int>());
  // Held by pointer like the server, because the restart below needs a new connection from a new
  // fake.
  auto nt = std::make_unique<FakeAddon>();
  greet_nt(*nt, nt_port);
  ASSERT_TRUE(eventually([&] { return bridge_names(get(port, "/api/trade/accounts")).size() == 2; }, 5s));
  ASSERT_EQ(post(port, "/api/trade/route", R"({"route":"nt","account":"Sim101"})")["ok"], true);
  ReceiptPolicy order;
  order.kind = ReceiptPolicy::Kind::ok_id;
  order.id = "501";
  // The bracket is built on what these reports say: the entry is filled, one contract is held and
  // the average price is 21850.25.
  order.reports = {
      json{{"type", "order"}, {"id", "501"}, {"ref", "$ref"}, {"state", "Filled"}, {"account", "Sim101"},
           {"symbol", NQ}, {"action", "buy"}, {"otype", "market"}, {"qty", 1}, {"filled", 1}},
      json{{"type", "exec"}, {"id", "x501"}, {"orderId", "501"}, {"account", "Sim101"}, {"symbol", NQ},
           {"action", "buy"}, {"qty", 1}, {"price", 21850.25}, {"ts", "$now"}},
      json{{"type", "pos"}, {"account", "Sim101"}, {"symbol", NQ}, {"qty", 1}, {"avg", 21850.25}, {"ts", "$now"}}};
  nt->respond("order", "Sim101", order);
  ReceiptPolicy bracket;
  bracket.kind = ReceiptPolicy::Kind::ok_count;
  bracket.count = 2;
  nt->respond("bracket", "Sim101", bracket);
  // With a tick of 0.25 the stop of 8 ticks lies 2.00 below the entry, 21850.25 - 2.00 = 21848.25,
  // and the target of 16 ticks 4.00 above it, 21854.25. These are the two prices expected in the
  // bracket line.
  json a = post(port, "/api/trade/order",
                R"({"symbol":"NQ 09-26","side":"buy","type":"market","qty":1,"account":"Sim101","ntSl":8,"ntTp":16,"ntTrail":8})");
  ASSERT_EQ(a["ok"], true) << a.dump();
  auto line = nt->wait_cmd("bracket", 5s);
  ASSERT_TRUE(line);
  // The server chooses the group name, and the test puts it into the leg names and regular
  // expressions that follow. The check on its form also makes sure that it holds no character with
  // a special meaning there.
  const std::string g = (*line)["group"];
  EXPECT_TRUE(std::regex_match(g, std::regex("^g[0-9]+-[0-9]{1,6}$"))) << g;
  const std::string raw = last_line(*nt, "bracket");
  // The legs sell because the entry bought, and they are sent as gtc although the entry orders go
  // out as day. Each leg has a ref of its own, separate from the ref of the command.
  EXPECT_TRUE(std::regex_match(
      raw, std::regex(R"(^\{"cmd":"bracket","ref":"nt-[0-9a-f]+-b[0-9]+","qty":1,"slPrice":21848\.25,"tpPrice":21854\.25,)"
                      R"("account":"Sim101","symbol":"NQ 09-26","action":"sell","tif":"gtc","group":")" + g +
                      R"(","slRef":"nt-[0-9a-f]+-p[0-9]+","tpRef":"nt-[0-9a-f]+-p[0-9]+","slName":"zq:)" + g +
                      R"(:sl","tpName":"zq:)" + g + R"(:tp","obo":"Ostrel"\}$)")))
      << raw;
  // The fake repeats the refs and names from the bracket line, which ties each working leg to its
  // side of the group. The group is then expected to be armed.
  ASSERT_TRUE(nt->order_report({{"id", "91"}, {"ref", (*line)["slRef"]}, {"state", "Working"}, {"account", "Sim101"},
                               {"symbol", NQ}, {"stop", 21848.25}, {"oname", "zq:" + g + ":sl"}}));
  ASSERT_TRUE(nt->order_report({{"id", "92"}, {"ref", (*line)["tpRef"]}, {"state", "Working"}, {"account", "Sim101"},
                               {"symbol", NQ}, {"limit", 21854.25}, {"oname", "zq:" + g + ":tp"}}));
  json st;
  ASSERT_TRUE(eventually([&] {
    st = get(port, "/api/trade/state?symbol=NQ%2009-26");
    return st.contains("protect") && !st["protect"]["groups"].empty() && st["protect"]["groups"][0]["state"] == "armed";
  }, 5s)) << st.dump();
  // Refers into st, so it may only be used until a later poll assigns st again.
  const json& row = st["protect"]["groups"][0];
  EXPECT_EQ(row["stop"], 21848.25);
  EXPECT_EQ(row["naked"], false);
  EXPECT_EQ(row["slTicks"], 8);
  EXPECT_EQ(row["tpTicks"], 16);
  EXPECT_EQ(row["trailTicks"], 8);
  EXPECT_EQ(st["capabilities"]["bracket"], true);

  // A fresh trade two ticks beyond the best trails the stop.
  ReceiptPolicy change;
  change.kind = ReceiptPolicy::Kind::ok_id;
  change.id = "91";
  change.reports = {json{{"type", "order"}, {"id", "91"}, {"state", "Working"}, {"account", "Sim101"},
                         {"symbol", NQ}, {"stop", 21848.75}, {"oname", "zq:" + g + ":sl"}}};
  nt->respond("change", "Sim101", change);
  ASSERT_TRUE(nt->trade(NQ, wall_ms(), 21850.75, 1, "B"));
  ASSERT_TRUE(nt->quote(NQ, 21850.5, 21851.0, 5, 5, wall_ms()));
  ASSERT_TRUE(nt->wait_cmd("change", 5s));
  const std::string moved = last_line(*nt, "change");
  EXPECT_TRUE(std::regex_match(moved, std::regex(R"(^\{"cmd":"change","ref":"nt-[0-9a-f]+-[a-z][0-9]+","limit":0\.0,)"
                                                 R"("stop":21848\.75,"qty":1,"account":"Sim101","id":"91","obo":"Ostrel"\}$)")))
      << moved;
  // The new stop must also reach the trade state, which can happen a little after the change
  // command has gone out.
  ASSERT_TRUE(eventually([&] {
    st = get(port, "/api/trade/state?symbol=NQ%2009-26");
    return st["protect"]["groups"][0]["stop"] == 21848.75;
  }, 5s)) << st.dump();

  // A restart with the legs standing: the snapshot line of the stop adopts the
  // group with its stored parameters, and fresh trades keep it armed.
  nt->close();
  p->signal(SIGTERM);
  ASSERT_TRUE(p->wait_exit(20s));
  p = std::make_unique<ServerProcess>();
  ASSERT_TRUE(p->serve(tree)) << p->err();
  nt = std::make_unique<FakeAddon>();
  greet_nt(*nt, nt_port);
  ASSERT_TRUE(eventually([&] { return bridge_names(get(port, "/api/trade/accounts")).size() == 2; }, 5s));
  ASSERT_EQ(post(port, "/api/trade/route", R"({"route":"nt","account":"Sim101"})")["ok"], true);
  // The new fake knows nothing of the earlier session, so the position and both legs have to be
  // reported again.
  ASSERT_TRUE(nt->pos({{"account", "Sim101"}, {"symbol", NQ}, {"qty", 1}, {"avg", 21850.25}}));
  // Unlike the first reports these carry no ref, which leaves the order name with the group inside
  // it as the link to the stored group.
  ASSERT_TRUE(nt->order_report({{"id", "91"}, {"state", "Working"}, {"account", "Sim101"}, {"symbol", NQ},
                                {"action", "sell"}, {"otype", "stop"}, {"qty", 1}, {"stop", 21848.75},
                                {"oname", "zq:" + g + ":sl"}}));
  ASSERT_TRUE(nt->order_report({{"id", "92"}, {"state", "Working"}, {"account", "Sim101"}, {"symbol", NQ},
                                {"action", "sell"}, {"otype", "limit"}, {"qty", 1}, {"limit", 21854.25},
                                {"oname", "zq:" + g + ":tp"}}));
  // Each round sends a new trade and quote, so the prices do not go stale while the poll waits for
  // the group to be armed.
  ASSERT_TRUE(eventually([&] {
    nt->trade(NQ, wall_ms(), 21850.25, 1, "B");
    nt->quote(NQ, 21850.0, 21850.5, 5, 5, wall_ms());
    st = get(port, "/api/trade/state?symbol=NQ%2009-26");
    return st.contains("protect") && st["protect"]["groups"].size() == 1 &&
           st["protect"]["groups"][0]["group"] == g && st["protect"]["groups"][0]["state"] == "armed";
  }, 5s)) << st.dump();
  // The reports after the restart say nothing about trailing, so the 8 can only come from the
  // stored parameters.
  EXPECT_EQ(st["protect"]["groups"][0]["trailTicks"], 8);
  // The trade at 21850.25 would put the trailing stop at 21848.25, below where it stands. The stop
  // must stay at 21848.75, because for a long position it only moves up.
  EXPECT_EQ(st["protect"]["groups"][0]["stop"], 21848.75);

  // Flat: the group is cancelled and leaves the state.
  ReceiptPolicy cancel;
  cancel.kind = ReceiptPolicy::Kind::ok_count;
  cancel.count = 2;
  nt->respond("cancelgroup", "Sim101", cancel);
  ASSERT_TRUE(nt->pos({{"account", "Sim101"}, {"symbol", NQ}, {"qty", 0}, {"avg", 0.0}}));
  ASSERT_TRUE(nt->wait_cmd("cancelgroup", 5s));
  EXPECT_EQ(last_line(*nt, "cancelgroup").find(R"(,"group":")" + g + R"(","obo":"Ostrel"})") != std::string::npos, true)
      << last_line(*nt, "cancelgroup");
  ASSERT_TRUE(eventually([&] { return get(port, "/api/trade/state?symbol=NQ%2009-26")["protect"]["groups"].empty(); },
                         5s));
}

// A stop placed from the position line, then dragged through the market: the
// protect-order route sends a one-legged bracket, the modify route flattens.
TEST(BridgeRoute, AStopFromThePositionLineDraggedThroughTheMarketExits) {
  StationTree tree;
  tree.write_config({{"simulator_enabled", false}, {"history_auto_reload_s", 0}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  const int port = tree.http_port();
  FakeAddon nt;
  greet_nt(nt, static_cast<uint16_t>(tree.config()["bridge_port"].get<int>()));
  ASSERT_TRUE(eventually([&] { return bridge_names(get(port, "/api/trade/accounts")).size() == 2; }, 5s));
  ASSERT_EQ(post(port, "/api/trade/route", R"({"route":"nt","account":"Sim101"})")["ok"], true);
  ASSERT_TRUE(nt.pos({{"account", "Sim101"}, {"symbol", NQ}, {"qty", 1}, {"avg", 21850.25}}));
  // Sends the same market with a new stamp. It is called once more just before the drag, so that
  // the price is fresh when the stop is judged against it.
  auto quoted = [&] { return nt.quote(NQ, 21850.0, 21850.25, 5, 5, wall_ms()); };
  ASSERT_TRUE(quoted());

  // The price of 21850.50 lies above the bid of 21850.00, so a sell stop there is turned down. The
  // text is compared in full, including the decimal comma in the price.
  json a = post(port, "/api/trade/protect-order", R"({"account":"Sim101","symbol":"NQ 09-26","kind":"stop","price":21850.50})");
  EXPECT_EQ(a["error"], "A sell stop must sit below the market (currently 21850,00). Nothing was sent - the position "
                        "is still UNPROTECTED. Place the stop below the bid, or use Close.")
      << a.dump();
  EXPECT_EQ(a["placed"], 0);

  ReceiptPolicy bracket;
  bracket.kind = ReceiptPolicy::Kind::ok_count;
  bracket.count = 1;
  nt.respond("bracket", "Sim101", bracket);
  // At 21848.00 the stop is below the bid and is accepted. The bracket line then has a tpPrice of
  // 0.0, as there is no target leg.
  a = post(port, "/api/trade/protect-order", R"({"account":"Sim101","symbol":"NQ 09-26","kind":"stop","price":21848.00})");
  EXPECT_EQ(a["ok"], true) << a.dump();
  EXPECT_TRUE(a.contains("placed") && a.contains("pending")) << a.dump();
  auto line = nt.wait_cmd("bracket", 5s);
  ASSERT_TRUE(line);
  const std::string g = (*line)["group"];
  const std::string raw = last_line(nt, "bracket");
  EXPECT_NE(raw.find(R"("slPrice":21848.0,"tpPrice":0.0,)"), std::string::npos) << raw;
  ASSERT_TRUE(nt.order_report({{"id", "sl1"}, {"ref", (*line)["slRef"]}, {"state", "Working"}, {"account", "Sim101"},
                               {"symbol", NQ}, {"action", "sell"}, {"otype", "stop"}, {"qty", 1}, {"stop", 21848.0},
                               {"oname", "zq:" + g + ":sl"}}));
  // The modify request names the order as sl1, so the server must have that order in its list
  // before the request is sent.
  ASSERT_TRUE(eventually([&] { return get(port, "/api/trade/state?symbol=NQ%2009-26")["orders"].size() == 1; }, 5s));

  // Along with its receipt the platform reports the stop as cancelled and the position as flat, as
  // it would after a real exit.
  ReceiptPolicy flatten;
  flatten.kind = ReceiptPolicy::Kind::ok_count;
  flatten.count = 1;
  flatten.reports = {json{{"type", "order"}, {"id", "sl1"}, {"state", "Cancelled"}, {"account", "Sim101"},
                          {"symbol", NQ}, {"oname", "zq:" + g + ":sl"}},
                     json{{"type", "pos"}, {"account", "Sim101"}, {"symbol", NQ}, {"qty", 0}, {"avg", 0.0}, {"ts", "$now"}}};
  nt.respond("flatten", "Sim101", flatten);
  ASSERT_TRUE(quoted());
  // A sell stop at 21850.50 with the bid at 21850.00 is already through the market. The request
  // must therefore go out as a flatten and not as a change of the stop price.
  a = post(port, "/api/trade/modify", R"({"account":"Sim101","id":"sl1","stopPrice":21850.50})");
  const std::string flat = last_line(nt, "flatten");
  EXPECT_TRUE(std::regex_match(
      flat, std::regex(R"(^\{"cmd":"flatten","ref":"nt-[0-9a-f]+-f[0-9]+","account":"Sim101","symbol":"NQ 09-26"\}$)")))
      << flat;
  EXPECT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(a["exited"], true);
  // The quantity is that of the position of 1 reported at the start of the test.
  EXPECT_EQ(a["exitQty"], 1);
  EXPECT_EQ(a["via"], "flatten");
  EXPECT_EQ(a["message"], "Exited 1 @ market - line dragged through the price");
}

// The server is killed in the middle of a burst of executions; after the restart
// the platform replays the whole burst. A row that was written kept its id and a
// row the kill took lost its id with it: every execution has its row once.
TEST(BridgeRoute, ExecutionsReplayedAfterAKillCountOnce) {
  StationTree tree;
  tree.write_config({{"simulator_enabled", false}, {"history_auto_reload_s", 0}});
  auto p = std::make_unique<ServerProcess>();
  ASSERT_TRUE(p->serve(tree)) << p->err();
  const int port = tree.http_port();
  const auto nt_port = static_cast<uint16_t>(tree.config()["bridge_port"].get<int>());
  constexpr int BURST = 400;
  const int64_t T = wall_ms();
  // Builds the same execution for the same number each time, as T is fixed outside, so the replay
  // matches the first sending exactly. Number 9, for example, is a sell at 21851.25 with id x9 and
  // order o9. Each execution has an order of its own, so the rows can be counted by order id.
  auto exec_of = [&](int i) {
    return json{{"id", "x" + std::to_string(i)}, {"orderId", "o" + std::to_string(i)}, {"account", "Sim101"},
                {"symbol", NQ}, {"action", i % 2 ? "sell" : "buy"}, {"qty", 1}, {"price", 21850.25 + i % 8},
                {"ts", T + i}};
  };
  {
    FakeAddon nt;
    greet_nt(nt, nt_port);
    ASSERT_TRUE(nt.wait_cmd("accounts", 5s));
    for (int i = 0; i < BURST / 2; ++i) ASSERT_TRUE(nt.exec(exec_of(i)));
    // Some of the burst is written, some is on its way: the kill lands in it.
    ASSERT_TRUE(eventually([&] { return fill_rows(port) > 0; }, 5s));
    // The result of the sends is not checked, because the second half may be lost in part. The
    // replay sends all of it again.
    for (int i = BURST / 2; i < BURST; ++i) nt.exec(exec_of(i));
    // SIGKILL cannot be caught, so the server gets no chance to finish its writing in an orderly
    // way.
    p->signal(SIGKILL);
    ASSERT_TRUE(p->wait_exit(20s));
  }
  p = std::make_unique<ServerProcess>();
  ASSERT_TRUE(p->serve(tree)) << p->err();
  FakeAddon again;
  greet_nt(again, nt_port);
  ASSERT_TRUE(again.wait_cmd("accounts", 5s));
  // The limit is well above twice the burst, so even 800 rows from a complete doubling would all
  // be returned and counted.
  auto rows = [&] { return get(port, "/api/trade/fills?account=Sim101&limit=2000")["fills"]; };
  // Taken before the replay. How many rows outlive the kill depends on timing, so only the upper
  // bound is checked.
  const size_t survived = rows().size();
  EXPECT_LE(survived, static_cast<size_t>(BURST));
  for (int i = 0; i < BURST; ++i) ASSERT_TRUE(again.exec(exec_of(i)));
  // Waits for at least the full number and not for exactly that many, so that surplus rows end the
  // wait and are then reported by the exact checks below.
  ASSERT_TRUE(eventually([&] { return rows().size() >= static_cast<size_t>(BURST); }, 10s)) << rows().size();
  std::this_thread::sleep_for(500ms);  // a second row of any execution would come by now
  // The number of keys alone would not show a doubled row, since both would fall under the same
  // order id. The count for each key is therefore checked as well.
  std::map<std::string, int> seen;
  for (const json& r : rows()) ++seen[r.value("order_id", std::string())];
  EXPECT_EQ(seen.size(), static_cast<size_t>(BURST));
  for (int i = 0; i < BURST; ++i) EXPECT_EQ(seen["o" + std::to_string(i)], 1) << "execution " << i;
  std::cout << "[          ] rows written before the kill: " << survived << " of " << BURST << "\n";
}
