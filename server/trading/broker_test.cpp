// The order router without a bridge socket: the roster comes from account
// reports, `send` records commands, the connection token is scripted and the
// clock is injected. Audit rows are read back from a real store.
#include "trading/broker.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/store.hpp"
#include "platform/json_out.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::broker {
namespace {

// Checks how the router decides which account an order or command may reach, and what it tells the
// user when it says no. The fixture's lambdas capture `this`, so a test changes the router's
// surroundings by assigning to members such as `clock`, `up`, `token` or `quote` between calls. A
// typical test reports a roster, selects an account on route "nt", sends a hello if a version
// matters, then compares the returned json with the newest audit row. State carries over within
// one test, so the order of its steps matters; the next test starts with a new fixture and store.
constexpr int64_t T = 1'750'000'000'000;
const std::string NQ = "NQ 09-26";
const std::string ES = "ES 09-26";

// The mixed case of `feat` and `tifs` is deliberate: the router stores them in lower case, which
// the block test reads back as "nativeocoorders" and "day".
json bridge_row(const std::string& name, bool sim, bool caps = true) {
  json r = {{"name", name}, {"sim", sim}};
  if (caps) {
    r["connected"] = true;
    r["feat"] = "NativeOcoOrders|OrderChange";
    r["tifs"] = "Day|Gtc";
  }
  return r;
}

// Member order matters here. `dir` precedes `store` so that the directory exists when the database
// is opened and outlives the store on destruction, and `r` comes last because its callbacks reach
// into the members above it.
struct RouterTest : ::testing::Test {
  config::Settings settings;
  testing::TempDir dir{"qzv-broker"};
  store::Store store{dir / "ostrel.sqlite"};
  int64_t clock = T;
  bool up = true;
  // One number per connection, in the order of `connection_names`. A changed number stands for a
  // new connection in that slot, and nullopt for a slot that has no number.
  Token token = {1, std::nullopt, std::nullopt};
  bool token_throws = false;
  std::vector<json> sent;
  // Maps an account name to the connection that carries it. The callback hands out the current
  // map, so a test can add accounts after the router was built.
  std::map<std::string, std::string> bridges = {
      {"Sim101", "nt8"}, {"Live1", "nt8"}, {"Apex1", "nt8"}, {"MT5-1", "mt5"}};
  // The second half of the pair is the account name the router knows, as `is_sim("SIM 1")` shows.
  std::vector<std::pair<std::string, std::string>> paper = {{"SIM", "SIM 1"}};
  json quote = json::object();
  Router r{settings,
           [this] { return &store; },
           [this](json c) -> tasks::Task<bool> {
             sent.push_back(c);
             co_return true;
           },
           [this] { return up; },
           [this] { return paper; },
           [this] {
             if (token_throws) throw std::runtime_error("gone");
             return token;
           },
           [this] { return clock; },
           [this](const std::string&) { return quote; }};

  RouterTest() {
    r.bridge_names = [this] { return bridges; };
    // The position in this list ties a name to its slot in `token`: changing the second number
    // concerns "mt5" and leaves the "nt8" accounts alone.
    r.connection_names = {"nt8", "mt5", "atas"};
  }

  // Applies a complete report, which replaces the roster held before. Apex1 is listed without
  // `connected`, `feat` and `tifs` to cover an account that reports nothing about itself. A row in
  // `extra` that reuses a name is appended, not merged, so it makes that name a duplicate.
  void roster(std::vector<json> extra = {}) {
    json rows = json::array({bridge_row("Sim101", true), bridge_row("Live1", false), json{{"name", "Apex1"}, {"sim", true}}});
    for (auto& e : extra) rows.push_back(e);
    r.apply_accounts(json{{"type", "accounts"}, {"accounts", rows}, {"ts", T}});
  }
  void on_nt(const std::string& account) { r.select("nt", "", account, clock); }
  // Rows come newest first, so `front()` is the row written by the latest action.
  std::vector<json> audit(const std::string& action = "") { return store.recent_routes(100, "", action); }
  // Writes straight into the router's position table, replacing the entry for that contract. A
  // negative `qty` is a short position.
  void position(const std::string& account, const std::string& contract, int64_t qty, double avg = 4500.0,
                double unrealized = 0.0) {
    r.positions()[account][contract] = PositionRec{contract, qty, avg, unrealized, clock, clock};
  }
  // Builds a request from only the fields a test cares about; the rest describe a market buy of
  // one NQ contract with no account named, which leaves the router to use the selected one.
  OrderRequest order(json fields) {
    // A case written as `{}` arrives as a null json, and `value()` throws on anything that is not
    // an object.
    if (!fields.is_object()) fields = json::object();
    OrderRequest o;
    o.symbol = fields.value("symbol", NQ);
    o.side = fields.value("side", json("buy"));
    o.type = fields.value("type", json("market"));
    // The default is wrapped in json so that `value()` returns the raw value. With a plain int
    // default, 2.7 would be cut to 2 here and the router would never see the fraction it has to
    // refuse.
    o.qty = fields.value("qty", json(1));
    o.price = fields.value("price", json(nullptr));
    o.stop_price = fields.value("stopPrice", json(nullptr));
    o.stop_loss = fields.value("stopLoss", json(nullptr));
    o.tif = fields.value("tif", json(nullptr));
    o.trail_ticks = fields.value("trailTicks", json(nullptr));
    o.label = fields.value("label", std::string());
    o.account = fields.value("account", std::string());
    o.protect = fields.value("protect", json(nullptr));
    o.now = clock;
    return o;
  }
};

// ---- vocabulary ------------------------------------------------------------------------------

TEST(BrokerVocabulary, ReadersOfVersionsCapabilitiesQuantitiesAndPrices) {
  // Only major and minor count: "1.9.40" gives {1, 9}, and a missing minor becomes 0. Unreadable
  // text gives no version at all rather than 0.0, so callers can tell "not reported" from "too
  // old".
  EXPECT_EQ(parse_version(json("1.9.40")), (Version{1, 9}));
  EXPECT_EQ(parse_version(json("2")), (Version{2, 0}));
  EXPECT_EQ(parse_version(json(" 1.6")), (Version{1, 6}));
  EXPECT_FALSE(parse_version(json("v1")));
  EXPECT_FALSE(parse_version(json("")));
  EXPECT_FALSE(parse_version(json(nullptr)));

  // The empty piece after the last bar is dropped; otherwise an empty name would count as a
  // capability.
  EXPECT_EQ(caps(json("NativeOcoOrders|OrderChange|")), (std::set<std::string>{"nativeocoorders", "orderchange"}));
  EXPECT_TRUE(caps(json("")).empty());
  EXPECT_TRUE(caps(json(nullptr)).empty());

  struct QtyCase {
    json value;
    int64_t qty;
    std::string error;
  };
  // A quantity is taken as it is or refused, never rounded: 2.0 and "3" are whole and pass, 2.7 is
  // turned down as a number and as text alike. A boolean is refused too, although it would convert
  // to 1. A refusal leaves `qty` at 0 and puts the sentence in `error`.
  const std::vector<QtyCase> qty_cases = {
      {2.7, 0, "Quantity '2.7' is not a whole number."},
      {2.0, 2, ""},
      {"3", 3, ""},
      {3, 3, ""},
      {"2.7", 0, "Quantity '2.7' is not a whole number."},
      {"abc", 0, "Quantity 'abc' is not a whole number."},
      {0, 0, "Quantity has to be at least 1 contract."},
      {-2, 0, "Quantity has to be at least 1 contract."},
      {true, 0, "Quantity 'True' is not a whole number."},
  };
  for (const auto& c : qty_cases) {
    auto q = as_qty(c.value);
    EXPECT_EQ(q.qty, c.qty) << c.value.dump();
    EXPECT_EQ(q.error, c.error) << c.value.dump();
  }
  EXPECT_EQ(as_price(json(-1.0), "Limit price").error, "Limit price has to be a positive number.");
  EXPECT_EQ(as_price(json("abc"), "Limit price").error, "Limit price 'abc' is not a number.");
  EXPECT_EQ(as_price(json(4500.25), "Limit price").price, 4500.25);
  // Empty text means no price was given, which must stay distinct from a price of 0.
  EXPECT_FALSE(as_price(json(""), "Stop price").price);

  // Above 10000 the reader returns 0, which looks the same as no protection. The sentence for the
  // user comes from `protect_error`, so an intent has to pass that check before its ticks are read
  // this way.
  EXPECT_EQ(ticks_of(json{{"sl", 10001}}, "sl"), 0);
  EXPECT_EQ(ticks_of(json{{"sl", "7"}}, "sl"), 7);
  EXPECT_EQ(ticks_of(json(nullptr), "sl"), 0);

  // Platform words are folded into the router's own few states. "unknown" becomes "stale" and not
  // a finished state, so the order keeps counting as risk.
  EXPECT_EQ(fold_state("Submitted"), "pending");
  EXPECT_EQ(fold_state("unknown"), "stale");
  EXPECT_EQ(fold_state("PartFilled"), "working");
  // A stale order may still be live at the platform, so it stays at risk until it is also marked
  // absent.
  RoutedOrder stale;
  stale.state = "stale";
  EXPECT_TRUE(stale.at_risk());
  stale.absent = true;
  EXPECT_FALSE(stale.at_risk());
}

TEST(BrokerVocabulary, ProtectiveNames) {
  EXPECT_EQ(protect_name("g1-123456", "sl"), "zq:g1-123456:sl");
  EXPECT_EQ(parse_protect_name(json("zq:g1-123456:tp")), (std::pair<std::string, std::string>{"g1-123456", "tp"}));
  // Spaces around the group and the role are trimmed and the role is folded to lower case, so a
  // name that came back slightly altered still finds its bracket.
  EXPECT_EQ(parse_protect_name(json("zq: g-7 : SL ")), (std::pair<std::string, std::string>{"g-7", "sl"}));
  // Each of these yields an empty pair instead of a partial match: an unknown role, a missing
  // part, an extra colon inside the group, an empty group, or a prefix without its colon.
  for (const char* bad : {"zq:g1:xx", "ZQ:", "", "zq:g:7:sl", "zq::sl", "zqg1:sl"})
    EXPECT_EQ(parse_protect_name(json(bad)), (std::pair<std::string, std::string>{})) << bad;
}

// ---- limits ----------------------------------------------------------------------------------

TEST_F(RouterTest, LimitsReadOnlyPositiveWholeNumbers) {
  // An unusable setting falls back to the default of 5. It neither switches the limit off nor
  // brings it down to 0.
  for (json bad : {json(true), json(0), json(-3), json("5x")}) {
    settings.set("max_order_qty", bad);
    EXPECT_EQ(r.limit("max_order_qty"), 5) << bad.dump();
  }
  settings.set("max_order_qty", 8);
  EXPECT_EQ(r.limit("max_order_qty"), 8);
  // `live_arm_seconds` wins when it is positive; otherwise `arm_minutes` counts, here 10 * 60 =
  // 600. With both at 0 the window is the default of 1800 seconds.
  settings.set("live_arm_seconds", 0);
  settings.set("arm_minutes", 10);
  EXPECT_EQ(r.arm_seconds(), 600);
  settings.set("arm_minutes", 0);
  EXPECT_EQ(r.arm_seconds(), 1800);
  settings.set("live_arm_seconds", 90);
  // The view shows whole minutes rounded down, so 90 seconds appear as 1 while `arm_seconds` keeps
  // the exact figure.
  EXPECT_EQ(r.limits()["armMinutes"], 1);
}

// ---- roster and classification ------------------------------------------------------------------

TEST_F(RouterTest, RosterClassification) {
  // An account counts as simulation only if the report's flag and its name agree. These two rows
  // test one half each: a padded name that must be trimmed before it matches, and a fitting name
  // whose flag says otherwise.
  roster({json{{"name", " Playback101 "}, {"sim", true}}, json{{"name", "sim202"}, {"sim", false}}});
  EXPECT_TRUE(r.is_sim("Sim101"));
  EXPECT_TRUE(r.is_sim("Playback101"));
  EXPECT_FALSE(r.is_sim("Apex1")) << "a sim flag with a name that is no simulation name";
  EXPECT_FALSE(r.is_sim("sim202")) << "a simulation name without the flag";
  EXPECT_FALSE(r.is_sim("Live1"));
  EXPECT_FALSE(r.is_sim("Nobody"));
  EXPECT_FALSE(r.is_sim(""));
  // Paper accounts count as simulation without being in the bridge's roster.
  EXPECT_TRUE(r.is_sim("SIM 1"));
  EXPECT_EQ(r.account_rec("Apex1")->connected, true) << "a missing connected field counts as connected";

  // Both kinds of ambiguity in one report: with two rows named Live1, and "SIM 1" claimed by paper
  // and bridge alike, nobody can tell which account a name means. The router then takes the
  // stricter class.
  roster({bridge_row("Live1", false), json{{"name", "SIM 1"}, {"sim", true}}});
  EXPECT_FALSE(r.is_sim("Live1"));
  EXPECT_EQ(r.name_conflict("Live1"),
            "Account 'Live1' appears 2 times in NinjaTrader's roster - it counts as real money.");
  EXPECT_FALSE(r.is_sim("SIM 1"));
  EXPECT_EQ(r.name_conflict("SIM 1"),
            "Account 'SIM 1' is both an internal paper account and a NinjaTrader account - it counts as real money.");
  EXPECT_EQ(r.name_conflict("Sim101"), "");
}

TEST_F(RouterTest, BlockRowsFollowThePaperRowInNameOrder) {
  roster();
  json rows = r.block()["accounts"];
  // One paper row plus the three reported ones. The report listed Sim101 first, so the order
  // checked below comes from sorting.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["name"], "SIM 1");
  EXPECT_EQ(rows[0]["paper"], true);
  std::vector<std::string> names;
  for (size_t i = 1; i < rows.size(); ++i) {
    names.push_back(rows[i]["name"]);
    EXPECT_EQ(rows[i]["paper"], false);
    EXPECT_EQ(rows[i]["route"], "nt");
    EXPECT_EQ(rows[i]["bridge"], "nt8");
    EXPECT_EQ(rows[i]["platform"], "NinjaTrader");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Apex1", "Live1", "Sim101"}));
  // Index 3 is Sim101 after sorting, and index 2 is Live1.
  EXPECT_EQ(rows[3]["features"], json::array({"nativeocoorders", "orderchange"}));
  EXPECT_EQ(rows[3]["tifs"], json::array({"day", "gtc"}));
  EXPECT_EQ(rows[3]["live"], false);
  EXPECT_EQ(rows[2]["live"], true);
}

// ---- arming ----------------------------------------------------------------------------------

TEST_F(RouterTest, ArmingRefusalsAreAudited) {
  roster();
  struct Case {
    std::function<void()> setup;
    std::string account, confirm, reason, sentence;
  };
  // The cases run in sequence on one router. The first two start with nothing selected and still
  // get the account sentences, so those checks come before the route check. The last one shows
  // that the typed confirmation is compared with case: "live1" does not arm "Live1".
  const std::vector<Case> cases = {
      {[] {}, "", "", "input", "Arming needs an account."},
      {[] {}, "Nobody", "Nobody", "account", "Account 'Nobody' is not available in NinjaTrader."},
      {[this] { on_nt("Sim101"); }, "Live1", "Live1", "route",
       "Select account 'Live1' on route 'nt' before arming it - the platform is on route 'nt' with 'Sim101' "
       "selected."},
      {[this] { on_nt("Live1"); }, "Live1", "live1", "input", "Type the account name 'Live1' to confirm."},
  };
  for (const auto& c : cases) {
    c.setup();
    json a = r.arm(c.account, c.confirm, clock);
    EXPECT_EQ(a, (json{{"ok", false}, {"armed", nullptr}, {"error", c.sentence}, {"reason", c.reason}}));
    json row = audit("arm").front();
    EXPECT_EQ(row["ok"], 0);
    EXPECT_EQ(row["reason"], c.reason);
    EXPECT_EQ(row["detail"], c.sentence);
  }
}

TEST_F(RouterTest, ArmingWindowExpiryClockStepAndEndings) {
  roster();
  on_nt("Live1");
  // The deadline is the start plus the default window: 1800 s * 1000 = 1,800,000 ms.
  json a = r.arm("Live1", "Live1", T);
  EXPECT_EQ(a, (json{{"ok", true}, {"armed", {{"account", "Live1"}, {"until", T + 1800000}}}, {"error", ""},
                     {"live", true}}));
  json row = audit("arm").front();
  EXPECT_EQ(row["ok"], 1);
  EXPECT_EQ(row["armed"], 1);
  EXPECT_EQ(row["detail"], "until=" + std::to_string(T + 1800000));

  // The deadline itself is already outside: the last armed millisecond is `until` - 1.
  clock = T + 1799999;
  ASSERT_TRUE(r.armed());
  EXPECT_EQ(r.armed()->until, T + 1800000);
  clock = T + 1800000;
  // Asking is what ends the arming. `armed()` compares the deadline with the clock, clears the
  // state and writes the "disarm" row read on the next line, so the call is not a pure getter.
  EXPECT_FALSE(r.armed());
  EXPECT_EQ(audit("disarm").front()["detail"], "expired");

  clock = T;
  r.arm("Live1", "Live1", T);
  clock = T - 2000;
  EXPECT_TRUE(r.armed()) << "a step of 2 s is tolerated";
  // Now 1,802,001 ms remain, more than the window of 1,800,000 plus the 2,000 tolerated. Without
  // this test, setting the clock back would stretch the time an account stays armed.
  clock = T - 2001;
  EXPECT_FALSE(r.armed());
  EXPECT_EQ(audit("disarm").front()["detail"], "the PC clock was set back - arm it again");

  clock = T;
  r.arm("Live1", "Live1", T);
  EXPECT_EQ(r.disarm(T), (json{{"ok", true}, {"armed", nullptr}}));
  EXPECT_EQ(audit("disarm").front()["detail"], "disarmed by user");

  r.arm("Live1", "Live1", T);
  on_nt("Live1");
  EXPECT_TRUE(r.armed()) << "selecting the armed account again keeps the arming";
  r.select("sim", "", "", T);
  EXPECT_FALSE(r.armed());
  EXPECT_EQ(audit("disarm").front()["detail"], "route changed");

  on_nt("Live1");
  r.arm("Live1", "Live1", T);
  roster({});  // Live1 still there
  EXPECT_TRUE(r.armed());
  // This report lacks Live1, and as a report replaces the roster, the armed account no longer
  // exists.
  r.apply_accounts(json{{"accounts", json::array({bridge_row("Sim101", true)})}});
  EXPECT_FALSE(r.armed());
  EXPECT_EQ(audit("disarm").front()["detail"], "account is gone");
}

TEST_F(RouterTest, ArmingEndsWhenTheWindowShrinksOrTheClassFlips) {
  roster();
  on_nt("Live1");
  r.arm("Live1", "Live1", T);
  // 1,800,000 ms remain while the new window allows 60,000 + 2,000 = 62,000. The router cannot
  // tell this from a clock that was set back, hence the same sentence in the audit row.
  settings.set("live_arm_seconds", 60);
  EXPECT_FALSE(r.armed()) << "the deadline now lies more than the window plus 2 s ahead";
  EXPECT_EQ(audit("disarm").front()["detail"], "the PC clock was set back - arm it again");
  settings.set("live_arm_seconds", 1800);
  on_nt("Sim101");
  // Simulation accounts can be armed as well. The arming is bound to the class the account had at
  // that moment, which the next report changes.
  r.arm("Sim101", "Sim101", T);
  EXPECT_EQ(r.armed()->account, "Sim101");
  // The same name now listed twice: real money, so the simulation arming ends.
  roster({bridge_row("Sim101", true)});
  EXPECT_FALSE(r.armed());
  EXPECT_EQ(audit("disarm").front()["detail"], "account switched between simulation and real money - arm it again");
}

TEST_F(RouterTest, PlatformNamesAndPerBridgeVersions) {
  roster({bridge_row("MT5-1", false)});
  // The `source` of a hello decides the platform name shown for these accounts; a hello without
  // one brings back NinjaTrader.
  r.apply_hello(json{{"version", "1.9"}, {"source", "bookmap"}});
  EXPECT_EQ(r.platform_of("Sim101"), "Bookmap");
  r.apply_hello(json{{"version", "1.9"}});
  EXPECT_EQ(r.platform_of("Sim101"), "NinjaTrader");
  EXPECT_EQ(r.platform_of("MT5-1"), "MetaTrader 5");
  EXPECT_EQ(r.bridge_version_for("MT5-1"), "") << "MetaTrader 5 has not greeted";
  EXPECT_FALSE(r.bridge_can_protect("MT5-1"));
  // An unreported version is judged by what is at stake: plain routing goes ahead, while holding a
  // bracket waits until the version is known. A version that is reported but too old blocks
  // routing, as the command checks show.
  EXPECT_TRUE(r.bridge_can_route("MT5-1"));
  EXPECT_EQ(r.bridge_protect_reason("MT5-1"),
            "the MetaTrader 5 bridge has not reported its version yet - v1.6 is needed before a bracket can be held "
            "there");
  EXPECT_TRUE(r.bridge_can_protect("Sim101"));
}

TEST_F(RouterTest, SelectRefusesOtherRouteWordsAndAuditsTheChoice) {
  // The route word is trimmed and folded to lower case before it is compared. No roster has been
  // applied yet, and selecting works all the same.
  json b = r.select(" NT ", "", "Sim101", T);
  EXPECT_EQ(b["ok"], true);
  EXPECT_EQ(b["route"], "nt");
  json row = audit("route").front();
  EXPECT_EQ(row["live"], 1) << "no roster record: in doubt real money";
  EXPECT_EQ(row["detail"], "broker=-");
  json bad = r.select("paper", "", "Other", T);
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["error"], "route has to be 'sim' or 'nt'.");
  EXPECT_EQ(r.route(), "nt");
  EXPECT_EQ(r.selected_account(), "Sim101");
  // The refused choice left no "route" row and did not touch the earlier selection.
  EXPECT_EQ(audit("route").size(), 1u);
}

// ---- connection watch ----------------------------------------------------------------------------

TEST_F(RouterTest, OneBridgeReconnectsAndTheOtherKeepsItsAccounts) {
  // The token is set before `w` is built, so the router starts out with MetaTrader 5 connected.
  // The later step from 1 to 2 is then a reconnect and not a first connection.
  token = {1, 1, std::nullopt};
  Router w{settings, [this] { return &store; }, {}, [this] { return up; }, [this] { return paper; },
           [this] { return token; }, [this] { return clock; }};
  w.bridge_names = [this] { return bridges; };
  w.connection_names = {"nt8", "mt5", "atas"};
  w.apply_accounts(json{{"accounts", json::array({bridge_row("Sim101", true), bridge_row("Live1", false), bridge_row("MT5-1", false)})}});
  w.positions()["MT5-1"][NQ] = PositionRec{NQ, 1, 4500.0};
  w.positions()["Live1"][NQ] = PositionRec{NQ, 2, 4500.0};
  RoutedOrder o;
  o.ref = "nt-x-o1";
  o.account = "MT5-1";
  o.symbol = NQ;
  o.state = "working";
  w.orders().push_back(o);
  w.select("nt", "", "Live1", T);
  w.arm("Live1", "Live1", T);
  w.polls = Polls{true, true, T};

  // Only the second slot changes, so only accounts carried by "mt5" may be dropped.
  token = {1, 2, std::nullopt};
  w.sync_connection(T);
  EXPECT_TRUE(w.account_rec("Sim101"));
  EXPECT_TRUE(w.account_rec("Live1"));
  EXPECT_FALSE(w.account_rec("MT5-1"));
  EXPECT_TRUE(w.position_known("Live1", NQ));
  EXPECT_FALSE(w.position_known("MT5-1", NQ));
  // The order stays in the table as stale instead of being removed: it may still be working at the
  // platform, and it has to keep counting as risk.
  EXPECT_EQ(w.orders().front().state, "stale");
  EXPECT_EQ(w.orders().front().msg, "connection to MetaTrader 5 lost - state unknown");
  // The arming ends although Live1 sits on the connection that stayed. Any reconnect requires a
  // new confirmation.
  EXPECT_FALSE(w.armed());
  EXPECT_EQ(store.recent_routes(1, "", "disarm").front()["detail"], "bridge disconnected");
  // The poll record is shared by the bridges, so one reconnect clears it as a whole.
  EXPECT_FALSE(w.polls.asked_accounts);
  EXPECT_FALSE(w.polls.asked_orders);
  EXPECT_EQ(w.polls.orders_asked, 0);
}

TEST_F(RouterTest, ConnectionWatchForgetsEverythingWhenTokensCannotBeCompared) {
  // Lists Live1 a second time, which matters for the step after next.
  roster({bridge_row("Live1", false)});
  // The same token: nothing changes, an unreadable token is no change either.
  r.sync_connection(T);
  // A failed read says nothing about the connection. Treating it as a change would throw away a
  // valid roster.
  token_throws = true;
  r.sync_connection(T);
  // Three and not four: the two Live1 rows share one record.
  EXPECT_EQ(r.accounts().size(), 3u);
  token_throws = false;
  // A duplicated name is never kept, even on a bridge whose socket stayed.
  token = {1, 5, std::nullopt};
  r.sync_connection(T);
  EXPECT_TRUE(r.account_rec("Sim101"));
  EXPECT_FALSE(r.account_rec("Live1"));
  // A token of another length: the whole roster goes.
  roster();
  // Two entries cannot be matched with the three of the earlier token, so no slot can be shown to
  // be unchanged.
  token = {1, 5};
  r.sync_connection(T);
  EXPECT_TRUE(r.accounts().empty());
  // No connection names at all: likewise.
  roster();
  // Without names a changed slot cannot be assigned to any account, so none can be kept.
  r.connection_names.clear();
  token = {1, 6};
  r.sync_connection(T);
  EXPECT_TRUE(r.accounts().empty());
}

// ---- pre-trade checks ------------------------------------------------------------------------------

TEST_F(RouterTest, PreTradeRefusalsWithReasonSentenceAndAuditRow) {
  roster();
  bridges["MT5-2"] = "mt5";
  // Replaces the roster with one that holds a MetaTrader 5 simulation account, needed because the
  // trailing-stop sentence differs by platform.
  r.apply_accounts(json{{"accounts", json::array({bridge_row("Sim101", true), bridge_row("Live1", false),
                                                  json{{"name", "Apex1"}, {"sim", true}}, bridge_row("MT5-2", true)})}});
  struct Case {
    std::string name;
    std::function<void()> setup;
    json order;
    std::string reason, sentence;
  };
  // Some cases work close to a limit: 6 contracts exceed 5 per order, and a position of 8 plus 3
  // makes 11 against 10. The "entry" case holds a position on Sim101 while the route is "sim":
  // held risk lets reducing commands through, but not a new order.
  const std::vector<Case> cases = {
      {"qty", [] {}, {{"qty", 6}}, "max_order_qty",
       "Quantity 6 exceeds the limit of 5 contracts per order - the order is rejected, not reduced."},
      {"position", [this] { position("Sim101", NQ, 8); }, {{"qty", 3}}, "max_position_qty",
       "Position would reach 11 contracts in NQ 09-26, the limit is 10."},
      {"not armed", [this] { on_nt("Live1"); }, {}, "not_armed",
       "Live account 'Live1' is not armed - confirm the account name to arm it."},
      {"entry", [this] { r.select("sim", "", "", clock); position("Sim101", NQ, 1); }, {{"account", "Sim101"}},
       "route",
       "The platform is on route 'sim' - select account 'Sim101' on route 'nt' before an order goes to NinjaTrader."},
      {"type", [] {}, {{"type", "foo"}}, "input",
       "Order type 'foo' is not available on the NinjaTrader route - allowed: market, limit, stop, stoplimit."},
      {"tif", [] {}, {{"tif", "ioc"}}, "input", "Time in force 'ioc' is not available - allowed: day, gtc."},
      {"label", [] {}, {{"label", "ZQ:x"}}, "input",
       "Order label must not start with 'zq:' - that namespace belongs to the bracket."},
      {"stop loss", [] {}, {{"stopLoss", 4490.0}}, "input",
       "Stop loss and take profit are not routed - place them as separate stop/limit orders on the NinjaTrader "
       "route."},
      {"trail nt", [] {}, {{"trailTicks", 8}}, "input",
       "Trailing stop automation is a paper feature and is not routed - use a NinjaTrader ATM strategy instead."},
      {"trail mt5", [this] { on_nt("MT5-2"); }, {{"trailTicks", 8}}, "input",
       "Trailing stop automation is a paper feature and is not routed to MetaTrader 5."},
      {"fraction", [] {}, {{"qty", 2.7}}, "input", "Quantity '2.7' is not a whole number."},
      {"stoplimit", [] {}, {{"type", "stoplimit"}}, "input", "A stoplimit order needs a limit price."},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left behind. The position of 8 would otherwise push later
    // orders over the position limit and hide the refusal they are meant to show.
    r.positions().clear();
    on_nt("Sim101");
    c.setup();
    const size_t before = audit("reject").size();
    Admission a = r.admit_order(order(c.order));
    ASSERT_TRUE(a.refusal) << c.name;
    EXPECT_FALSE(a.order);
    const json& j = *a.refusal;
    EXPECT_EQ(j["ok"], false) << c.name;
    EXPECT_EQ(j["reason"], c.reason) << c.name;
    EXPECT_EQ(j["error"], c.sentence) << c.name;
    EXPECT_TRUE(j.contains("live") && j.contains("armed") && j.contains("route")) << c.name;
    auto rows = audit("reject");
    ASSERT_EQ(rows.size(), before + 1) << c.name;
    EXPECT_EQ(rows.front()["reason"], c.reason);
    EXPECT_EQ(rows.front()["detail"], c.sentence);
  }
  // A refused order leaves only its audit row. If it entered the table it would count towards the
  // exposure of later orders.
  EXPECT_TRUE(r.orders().empty());

  // On route "sim" the paper path refuses a bridge account instead of trading it on paper.
  r.select("sim", "", "", clock);
  auto wrong = r.refuse_wrong_route("", "Sim101", NQ);
  ASSERT_TRUE(wrong);
  EXPECT_EQ((*wrong)["reason"], "route");
  EXPECT_EQ((*wrong)["route"], "sim");
  EXPECT_EQ((*wrong)["error"],
            "Account 'Sim101' belongs to NinjaTrader - the platform is on route 'sim'. Select it on route 'nt' to "
            "trade it.");
  // Only names that belong to a bridge are stopped here; a paper account and an unknown name pass
  // on to the paper path.
  EXPECT_FALSE(r.refuse_wrong_route("", "SIM 1", NQ));
  EXPECT_FALSE(r.refuse_wrong_route("", "Nobody", NQ));
}

TEST_F(RouterTest, WholeQuantitiesPassAndDecisionsSeeEachOther) {
  roster();
  on_nt("Sim101");
  Admission a = r.admit_order(order({{"qty", 2.0}}));
  ASSERT_TRUE(a.order);
  EXPECT_EQ(a.order->qty, 2);
  EXPECT_EQ(a.order->state, "pending");
  // The row is written before the command goes out, so an order is on record even if sending
  // fails. Without a `tif` in the request, "day" applies.
  EXPECT_EQ(audit("submit").front()["detail"], "about to send tif=day");
  Admission b = r.admit_order(order({{"qty", "3"}}));
  ASSERT_TRUE(b.order);
  EXPECT_EQ(b.order->qty, 3);
  // Two pending buys of 5 in all: a third of 5 would make 10 and passes, a fourth not.
  Admission c = r.admit_order(order({{"qty", 5}}));
  ASSERT_TRUE(c.order);
  Admission d = r.admit_order(order({{"qty", 1}}));
  ASSERT_TRUE(d.refusal);
  EXPECT_EQ((*d.refusal)["reason"], "max_position_qty");
  // Ten pending buys and three more sells give 10 and not 7. The sides are not netted, because
  // either could fill without the other.
  EXPECT_EQ(r.exposure("Sim101", NQ, 0, 3), 10) << "sells count against the other side";
  // A stale order that is not absent still counts; an absent one does not.
  r.orders().front().state = "stale";
  EXPECT_EQ(r.exposure("Sim101", NQ, 0, 0), 10);
  // The first order was for 2 contracts, so 10 drops to 8.
  r.orders().front().absent = true;
  EXPECT_EQ(r.exposure("Sim101", NQ, 0, 0), 8);
}

TEST_F(RouterTest, RateWindowOfSixtySeconds) {
  roster();
  on_nt("Sim101");
  for (int i = 0; i < 20; ++i) {
    clock = T + i * 1000;
    Admission a = r.admit_order(order({{"qty", 1}}));
    ASSERT_TRUE(a.order) << i;
    // `a.order` points at the router's own record, so this changes its table. Left pending, the
    // eleventh order would fail on the position limit of 10 before the rate limit of 20 was ever
    // reached.
    a.order->state = "filled";  // out of the exposure, still in the rate
  }
  clock = T + 59999;
  Admission late = r.admit_order(order({{"qty", 1}}));
  ASSERT_TRUE(late.refusal);
  EXPECT_EQ((*late.refusal)["reason"], "max_orders_per_min");
  EXPECT_EQ((*late.refusal)["error"], "Order rate limit reached (20 orders per minute).");
  // The first send time lies exactly 60 s back at T + 60000 and still counts.
  clock = T + 60000;
  EXPECT_TRUE(r.admit_order(order({{"qty", 1}})).refusal);
  // The send at T has now left the window and 19 remain, so one more fits. It also shows that the
  // two refusals just before were not counted as orders.
  clock = T + 60001;
  EXPECT_TRUE(r.admit_order(order({{"qty", 1}})).order);
}

TEST_F(RouterTest, NativeOcoLegsOfOneGroupCountOnce) {
  roster();
  on_nt("Sim101");
  // A stop loss and a take profit of 3 contracts each, tied together by the same `group`.
  for (const char* role : {"sl", "tp"}) {
    RoutedOrder leg;
    leg.ref = std::string("nt-x-p") + role;
    leg.account = "Sim101";
    leg.symbol = NQ;
    leg.side = "sell";
    leg.qty = 3;
    leg.state = "working";
    leg.group = "g1";
    leg.role = role;
    r.orders().push_back(leg);
  }
  // With native OCO the platform cancels one leg when the other fills, so at most 3 contracts can
  // trade and not 6.
  EXPECT_EQ(r.exposure("Sim101", NQ, 0, 0), 3);
  EXPECT_EQ(r.exposure("Apex1", NQ, 0, 0), 0);
  r.apply_accounts(json{{"accounts", json::array({json{{"name", "Sim101"}, {"sim", true}}})}});
  EXPECT_EQ(r.exposure("Sim101", NQ, 0, 0), 6) << "without native OCO both legs count";
}

TEST_F(RouterTest, CommandChecksReadTheBridgeOfTheCommandsAccount) {
  roster({bridge_row("MT5-1", false)});
  on_nt("Sim101");
  r.apply_hello(json{{"type", "hello"}, {"version", "1.1"}});
  Check c = r.check_command("Sim101");
  EXPECT_EQ(c.reason, "bridge_version");
  EXPECT_EQ(c.error, "the NinjaTrader AddOn is v1.1 - recompile nt8/OstrelBridge.cs for account routing");
  // This hello comes from the other bridge and must not overwrite the 1.1 stored for NinjaTrader.
  r.apply_hello(json{{"type", "hello"}, {"version", "1.9"}, {"source", "mt5"}});
  position("MT5-1", "NQ MT5", 1);
  // The flatten of a MetaTrader 5 position passes although the selected
  // NinjaTrader account's add-on is too old.
  EXPECT_TRUE(r.check_command("MT5-1").ok);
  // Live1 is also behind the old 1.1 add-on, yet the answer is "route": that check comes before
  // the one for the version.
  EXPECT_EQ(r.check_command("Live1").reason, "route");
  // Risk held on a bridge account lets risk-reducing commands through on route "sim".
  r.apply_hello(json{{"type", "hello"}, {"version", "1.9"}});
  r.select("sim", "", "", clock);
  position("Sim101", NQ, 2);
  EXPECT_TRUE(r.check_command("Sim101").ok);
  // Held risk does not help when the connection is down, as nothing could be delivered.
  up = false;
  EXPECT_EQ(r.check_command("Sim101").error, "NinjaTrader is not connected.");
}

// ---- capabilities and records ----------------------------------------------------------------------

TEST_F(RouterTest, CapabilitiesAreThreeValued) {
  // `feat` is present but empty: the account has said nothing, which is not the same as saying it
  // lacks a feature.
  roster({json{{"name", "SimX"}, {"sim", true}, {"feat", ""}, {"tifs", "Day|Gtc"}}});
  bridges["SimX"] = "nt8";
  r.apply_hello(json{{"version", "1.9"}});
  on_nt("SimX");
  json c = r.capabilities();
  // Null stands for unknown, false for reported without native OCO. Unknown locks the bracket,
  // while a plain false can still be handled by local OCO.
  EXPECT_TRUE(c["nativeOco"].is_null());
  EXPECT_EQ(c["bracket"], false);
  EXPECT_EQ(c["reason"],
            "account 'SimX' does not report what its connection can do - a bracket stays locked until it does");
  json s = r.capabilities("Sim101");
  EXPECT_EQ(s["bracket"], true);
  EXPECT_EQ(s["trail"], true);
  EXPECT_EQ(s["stopOnly"], true);
  EXPECT_EQ(s["reason"], "");

  // Version 1.8 is enough for a full bracket but not for a stop on its own, so the two answers and
  // their reasons are kept in separate fields.
  r.apply_hello(json{{"version", "1.8"}});
  json old = r.capabilities("Sim101");
  EXPECT_EQ(old["stopOnly"], false);
  EXPECT_EQ(old["bracket"], true);
  EXPECT_EQ(old["stopReason"],
            "the NinjaTrader AddOn (1.8) cannot cancel a single protective order again - it would stay at the market "
            "after the exit. Install OstrelBridge.dll v1.9 and restart NinjaTrader.");
  r.apply_hello(json{{"version", ""}});
  EXPECT_EQ(r.capabilities("Sim101")["bridgeOk"], false) << "an unreported version keeps brackets locked";
}

TEST_F(RouterTest, LocalOcoWithoutNativeOco) {
  bridges["SimNo"] = "nt8";
  bridges["LiveNo"] = "nt8";
  // Both accounts do report a feature list, just without native OCO, so the answer is a definite
  // false.
  r.apply_accounts(json{{"accounts", json::array({json{{"name", "SimNo"}, {"sim", true}, {"feat", "OrderChange"},
                                                       {"tifs", "Gtc"}},
                                                  json{{"name", "LiveNo"}, {"sim", false}, {"feat", "OrderChange"},
                                                       {"tifs", "Gtc"}}})}});
  r.apply_hello(json{{"version", "1.9"}});
  on_nt("SimNo");
  EXPECT_EQ(r.capabilities("SimNo")["nativeOco"], false);
  EXPECT_EQ(r.capabilities("SimNo")["localOco"], true);
  EXPECT_EQ(r.capabilities("SimNo")["bracket"], true);
  EXPECT_EQ(r.capabilities("LiveNo")["bracket"], true) << "require_native_oco is off";
  // The setting tightens the rule for real money only: LiveNo loses its bracket while SimNo keeps
  // using local OCO.
  settings.set("require_native_oco", true);
  json live = r.capabilities("LiveNo");
  EXPECT_EQ(live["bracket"], false);
  EXPECT_EQ(live["reason"], "account 'LiveNo' does not report native OCO orders - a bracket cannot be held there");
  EXPECT_EQ(r.capabilities("SimNo")["bracket"], true);
}

TEST(BrokerVocabulary, RoutedOrderPayloads) {
  RoutedOrder o;
  o.ref = "nt-1-o7";
  o.account = "Sim101";
  o.symbol = "NQ 09-26";
  o.side = "buy";
  o.otype = "limit";
  o.qty = 2;
  o.limit = 21800.0;
  o.msg = "receipt text";
  o.origin = "bid";
  json p = o.payload();
  // Until the platform has assigned an id, the router's own reference stands in for it. A view
  // that remembers ids must expect the change to "B-77" below.
  EXPECT_EQ(p["id"], "nt-1-o7");
  EXPECT_EQ(p["origin"], "bid");
  EXPECT_EQ(p["reason"], "receipt text");
  EXPECT_TRUE(p["stopPrice"].is_null());
  EXPECT_TRUE(p["stopLoss"].is_null());
  // `note` takes precedence over `msg` in the reason, although the receipt text is still set.
  o.note = "exit ended short";
  o.id = "B-77";
  o.state = "unconfirmed";
  p = o.payload();
  EXPECT_EQ(p["id"], "B-77");
  EXPECT_EQ(p["reason"], "exit ended short");
  EXPECT_EQ(p["unconfirmed"], true);
  // Compared as text, so the order of the keys and the form of the numbers (21800.0, not 21800)
  // are part of what is fixed here. `role` is written only when it is set.
  EXPECT_EQ(json_out::compact(o.compact()),
            R"({"id":"B-77","symbol":"NQ 09-26","side":"buy","type":"limit","qty":2,"price":21800.0,"stopPrice":null,"oco":"","parent":"","reduceOnly":false,"status":"unconfirmed","route":"nt"})");
  o.role = "sl";
  EXPECT_EQ(o.compact()["role"], "sl");
}

TEST_F(RouterTest, PositionAndAccountRecords) {
  struct Case {
    int64_t qty;
    json quote;
    double mark, ticks, pnl;
  };
  // A position is marked at the price it could be closed at: a long one at the bid, a short one at
  // the ask. For 2 contracts, 4501.0 - 4500.0 is 4 ticks of 0.25, and at 12.50 per tick that makes
  // 100. `ticks` follows the price and not the side, so a winning short shows a negative number. A
  // zero ask falls back to `last`, then to the bid; with no quote at all the platform's own 33.5
  // is used.
  const std::vector<Case> cases = {
      {2, {{"bid", 4501.0}, {"ask", 4501.25}, {"last", 4501.0}}, 4501.0, 4.0, 100.0},
      {-2, {{"bid", 4499.0}, {"ask", 4499.5}, {"last", 4499.25}}, 4499.5, -2.0, 50.0},
      {-2, {{"bid", 4499.0}, {"ask", 0}, {"last", 4499.25}}, 4499.25, -3.0, 75.0},
      {-2, {{"bid", 4499.0}}, 4499.0, -4.0, 100.0},
      {2, json::object(), 0.0, 0.0, 33.5},
  };
  for (const auto& c : cases) {
    quote = c.quote;
    position("Sim101", ES, c.qty, 4500.0, 33.5);
    auto p = r.position_payload("Sim101", ES);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)["mark"], c.mark) << c.quote.dump();
    EXPECT_EQ((*p)["ticks"], c.ticks) << c.quote.dump();
    EXPECT_EQ((*p)["openPnl"], c.pnl) << c.quote.dump();
    EXPECT_EQ((*p)["route"], "nt");
  }
  // A flat position has no payload, even though its entry is still in the table.
  position("Sim101", ES, 0);
  EXPECT_FALSE(r.position_payload("Sim101", ES));

  // An account nobody reported still gets a complete record, with a zero balance, not connected,
  // and counted as real money.
  json a = r.account_payload("Ghost");
  EXPECT_EQ(a["broker"], "NT");
  EXPECT_EQ(a["key"], "NT/Ghost");
  EXPECT_EQ(a["balance"], 0.0);
  EXPECT_EQ(a["connected"], false);
  EXPECT_EQ(a["live"], true);
}

TEST_F(RouterTest, ProtectiveIntentCheck) {
  roster();
  on_nt("Sim101");
  r.apply_hello(json{{"version", "1.9"}});
  EXPECT_EQ(r.protect_error("Sim101", json{{"sl", 10001}}), "Protective 'sl' has to be between 0 and 10000 ticks.");
  EXPECT_EQ(r.protect_error("Sim101", json{{"sl", -1}}), "Protective 'sl' has to be between 0 and 10000 ticks.");
  EXPECT_EQ(r.protect_error("Sim101", json{{"sl", "7.5"}}), "Protective 'sl' has to be a whole number of ticks.");
  // 10000 is still inside the range, and digits in text are accepted. An empty string means there
  // is no objection.
  EXPECT_EQ(r.protect_error("Sim101", json{{"sl", 10000}, {"tp", "7"}}), "");
  // An offset alone asks for no break-even move, so it does not need a stop.
  EXPECT_EQ(r.protect_error("Sim101", json{{"be_offset", 2}}), "");
  EXPECT_EQ(r.protect_error("Sim101", json{{"tp", 8}}),
            "A target without a stop is not a bracket - set a stop loss or a trailing stop as well.");
  EXPECT_EQ(r.protect_error("Sim101", json{{"be", 8}}),
            "Break even needs a stop to move - set a stop loss or a trailing stop as well.");
  // The intent is valid in itself; it fails on what the account reports, so the sentence is the
  // same one `capabilities` gives.
  EXPECT_EQ(r.protect_error("Apex1", json{{"sl", 8}, {"tp", 8}}),
            "account 'Apex1' does not report what its connection can do - a bracket stays locked until it does");
  // The order submit tests the intent before the entry goes out.
  Admission a = r.admit_order(order({{"protect", {{"sl", 10001}}}}));
  ASSERT_TRUE(a.refusal);
  EXPECT_EQ((*a.refusal)["reason"], "input");
}

TEST_F(RouterTest, QuoteOfProtectiveStepsAndTheTrailGuard) {
  RoutedOrder stop;
  stop.symbol = NQ;
  stop.side = "sell";
  stop.otype = "stop";
  stop.stop = 4490.0;
  // Without the fresh-book callback the quote callback counts while its stamp is fresh.
  quote = json{{"bid", 4500.0}, {"ask", 4500.25}, {"last", 4500.0}, {"ts", T - 15000}};
  // The stamp is exactly 15,000 ms old, which still counts as fresh; one millisecond later it no
  // longer does.
  ASSERT_TRUE(r.book(NQ, T));
  EXPECT_EQ((*r.book(NQ, T))[1], 4500.25);
  EXPECT_FALSE(r.book(NQ, T + 1)) << "older than 15 s";
  // Without a stamp the age is unknown, and such a quote is treated like an old one.
  quote["ts"] = nullptr;
  EXPECT_FALSE(r.book(NQ, T));
  quote["ts"] = T;
  // A sell stop exactly at the bid is already too close, as it would trigger at once. The step is
  // skipped and the stop keeps its old price; one tick lower, at 4499.75, passes.
  EXPECT_EQ(r.book_skip(stop, 4500.0, T),
            "trail step skipped - a sell stop at 4500.0 would sit at or through the market (bid 4500.0); the stop "
            "stays at 4490.0");
  EXPECT_EQ(r.book_skip(stop, 4499.75, T), "");
  EXPECT_EQ(r.book_skip(stop, std::nan(""), T), "");
  // With the fresh-book callback only its answer counts, even when the hub has a quote.
  r.set_book([](const std::string&) { return std::optional<json>{}; });
  EXPECT_FALSE(r.book(NQ, T));
  EXPECT_EQ(r.book_skip(stop, 4500.0, T), "") << "no quote, no guard";
  // A callback that throws counts as having no quote. It must not fall back to the older quote
  // callback, which still holds a fresh one.
  r.set_book([](const std::string&) -> std::optional<json> { throw std::runtime_error("down"); });
  EXPECT_FALSE(r.book(NQ, T));
  // For a sell stop the bid alone decides, so the zero ask and last do not matter.
  r.set_book([](const std::string&) { return std::optional<json>(json{{"bid", 4501.0}, {"ask", 0}, {"last", 0}}); });
  EXPECT_EQ(r.book_skip(stop, 4501.0, T).substr(0, 40), "trail step skipped - a sell stop at 4501");
}

TEST_F(RouterTest, ThrowingCallbacksCountAsNothingThere) {
  // Each callback either throws or is left empty. The empty clock is part of the test: `select` is
  // called below without a time and has to cope.
  Router t{settings,
           [] () -> store::Store* { throw std::runtime_error("no store"); },
           {},
           [] () -> bool { throw std::runtime_error("down"); },
           [] () -> std::vector<std::pair<std::string, std::string>> { throw std::runtime_error("none"); },
           [] () -> Token { throw std::runtime_error("unreadable"); },
           {},
           [](const std::string&) -> json { throw std::runtime_error("no quote"); }};
  t.bridge_names = [] () -> std::map<std::string, std::string> { throw std::runtime_error("no names"); };
  t.apply_accounts(json{{"accounts", json::array({bridge_row("Sim101", true)})}});
  t.positions()["Sim101"][ES] = PositionRec{ES, 2, 4500.0, 12.5};
  EXPECT_FALSE(t.connected());
  EXPECT_TRUE(t.paper_names().empty());
  EXPECT_EQ(t.bridge_of("Sim101"), "");
  EXPECT_EQ((*t.position_payload("Sim101", ES))["openPnl"], 12.5) << "a failing quote leaves the platform's figure";
  json b = t.select("nt", "", "Sim101");
  EXPECT_EQ(b["ok"], true);
  EXPECT_EQ(b["bridge"], false);
  // The choice took effect although its audit row was lost; the counter is the only trace of that.
  EXPECT_EQ(t.store_errors(), 1) << "the audit row that could not be written";
  EXPECT_EQ(t.check_command("Sim101").reason, "bridge");
  EXPECT_NO_THROW(t.status_block());
  EXPECT_NO_THROW(t.trading_block(ES));
  EXPECT_NO_THROW(t.state(ES, "", ""));
}

TEST_F(RouterTest, PruningKeepsEveryOpenOrder) {
  // Finished orders come first in the table, but their `updated` falls as the index rises: index 0
  // has T + 100 and index 50 has T + 50. The oldest finished order is thus the last of its group,
  // so pruning by position would remove the wrong one.
  auto fill_table = [this](int open, int finished) {
    r.orders().clear();
    for (int i = 0; i < open + finished; ++i) {
      RoutedOrder o;
      o.ref = "nt-x-o" + std::to_string(i);
      o.account = "Sim101";
      o.state = i < finished ? "filled" : "working";
      o.updated = T + (i < finished ? 100 - i : i);
      r.orders().push_back(o);
    }
  };
  // 150 + 51 = 201 orders, one more than the 200 that are kept.
  fill_table(150, 51);
  r.prune();
  EXPECT_EQ(r.orders().size(), 200u);
  EXPECT_FALSE(r.find("nt-x-o50")) << "the oldest finished order goes";
  EXPECT_TRUE(r.find("nt-x-o0"));
  // With nothing finished to remove, the table stays above 200. Dropping an open order would lose
  // track of real risk.
  fill_table(250, 0);
  r.prune();
  EXPECT_EQ(r.orders().size(), 250u);
  r.orders().clear();
  // The table was emptied from outside the router, and a lookup must not return a record that is
  // gone.
  EXPECT_FALSE(r.find("nt-x-o0"));
}

// ---- views -----------------------------------------------------------------------------------------

TEST_F(RouterTest, ViewsOfTheRoutingState) {
  roster();
  on_nt("Sim101");
  up = false;
  json b = r.block(T);
  std::vector<std::string> keys;
  for (auto& [k, v] : b.items()) keys.push_back(k);
  // The keys are compared in sequence, so a new or moved key in the block has to be added here at
  // the same place.
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "route", "selected", "armed", "accounts", "limits", "reason",
                                            "bridge", "bridgeVersion", "bridgeVersions", "accountsTs", "orders",
                                            "storeErrors", "configErrors", "capabilities"}));
  EXPECT_EQ(b["reason"], "NinjaTrader is not connected.");
  up = true;
  on_nt("Live1");
  EXPECT_EQ(r.reason(T), "Live account 'Live1' is not armed.");
  r.apply_hello(json{{"version", "1.1"}});
  // Several reasons can hold at once. They are joined with " | ", the bridge's first and the
  // missing arming after it.
  EXPECT_EQ(r.reason(T),
            "the NinjaTrader AddOn is v1.1 - recompile nt8/OstrelBridge.cs for account routing | Live account 'Live1' "
            "is not armed.");

  // The comparison key moves with a stop price or an average price, never with a quote.
  r.apply_hello(json{{"version", "1.9"}});
  on_nt("Sim101");
  Admission a = r.admit_order(order({{"type", "stop"}, {"stopPrice", 4490.0}, {"side", "sell"}}));
  ASSERT_TRUE(a.order) << (a.refusal ? a.refusal->dump() : "");
  // The key is for noticing changes in the order view. If a quote moved it, each tick would look
  // like a change to the orders.
  const std::string k1 = json_out::compact(r.order_view_key());
  quote = json{{"bid", 4600.0}};
  EXPECT_EQ(json_out::compact(r.order_view_key()), k1);
  // Writes through the pointer into the router's own record, as a confirmed price change would.
  a.order->stop = 4491.0;
  EXPECT_NE(json_out::compact(r.order_view_key()), k1);

  json s = r.status_block(T);
  EXPECT_EQ(s["pending"], 1);
  EXPECT_EQ(s["account"], "Sim101");
  json t = r.trading_block(NQ, T);
  EXPECT_EQ(t["simOnly"], false);
  ASSERT_EQ(t["orders"].size(), 1u);
  EXPECT_EQ(t["orders"][0]["status"], "pending");
  EXPECT_FALSE(t["orders"][0].contains("role"));
}

TEST_F(RouterTest, AFailingAuditWriteIsCountedAndHoldsNothingBack) {
  roster();
  // The callback still returns a store, but one that is closed, so it is the write itself that
  // fails. In the test with throwing callbacks there is no store to write to.
  store.close();
  json b = r.select("nt", "", "Sim101", T);
  EXPECT_EQ(b["ok"], true);
  // The audit is written on a best-effort basis: a lost row raises the counter but does not undo
  // or block the selection.
  EXPECT_EQ(r.route(), "nt");
  EXPECT_GE(r.store_errors(), 1);
}

}  // namespace
}  // namespace qzv::broker
