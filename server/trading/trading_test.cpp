// The paper engine against a scripted tape with an injected clock: readers and
// refusals, snapping, the fill rules, the pump's cursor, the protective
// automation, exits, panic, the day roll and the fill rows.
#include "trading/trading.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "core/store.hpp"
#include "platform/json_out.hpp"
#include "platform/json_writer.hpp"
#include "platform/pyfmt.hpp"
#include "testing/fault_vfs.hpp"
#include "testing/temp_dir.hpp"
#include "trading/trading_internal.hpp"

namespace qzv::trading {
namespace {

constexpr int64_t T0 = 1'750'000'000'000;  // 2025-06-15 15:06:40 UTC
// Both contracts move in ticks of 0.25. The worked sums for ES use 50 per point and contract, and
// a default commission of 2.5 per contract and fill.
const std::string ES = "ES 09-26";
const std::string NQ = "NQ 09-26";

// The prints of one contract as two parallel arrays, the shape Engine::pump takes. Entry i of t
// belongs to entry i of p, so prints go in through add, which grows both. Nothing here sorts:
// callers append in rising time.
struct Tape {
  std::vector<int64_t> t;
  std::vector<double> p;
  void add(int64_t ts, double px) {
    t.push_back(ts);
    p.push_back(px);
  }
};

// Turns a request body into submit arguments with defaults for absent keys: a buy of one ES
// contract, with a null type that the engine takes as a market order. Side, type, quantity, prices
// and ticks stay raw json, so a test can send true or "abc" through to the engine's own readers.
// Symbol, reduceOnly and account are typed here, so a wrong type there throws in this helper. The
// broker key is not read; TwinEngines::submit sets it itself.
SubmitArgs args_of(const json& b) {
  SubmitArgs a;
  a.symbol = b.value("symbol", ES);
  a.side = b.value("side", json("buy"));
  a.type = b.value("type", json(nullptr));
  a.qty = b.value("qty", json(1));
  a.price = b.value("price", json(nullptr));
  a.stop_price = b.value("stopPrice", json(nullptr));
  a.stop_loss = b.value("stopLoss", json(nullptr));
  a.take_profit = b.value("takeProfit", json(nullptr));
  a.oco = b.value("oco", json(nullptr));
  a.trail_ticks = b.value("trailTicks", json(nullptr));
  a.be_trigger_ticks = b.value("beTriggerTicks", json(nullptr));
  a.be_offset_ticks = b.value("beOffsetTicks", json(nullptr));
  a.reduce_only = b.value("reduceOnly", false);
  a.account = b.value("account", "");
  return a;
}

// One engine with a clock, tapes and quotes that the test controls. Time stands still unless a
// test changes now or calls print, so stamps can be compared exactly. The usual order in a test is
// quote, then pump to set the cursor, then submit, then print.
class EngineTest : public ::testing::Test {
 protected:
  // Must stay declared above eng: members are initialised in this order, and make() reads settings
  // while eng is being built.
  config::Settings settings;
  int64_t now = T0;
  std::unique_ptr<Engine> eng = make();
  // Tapes and quotes belong to the fixture, so they outlive eng = make(). A new engine has to be
  // given its quotes again through quote().
  std::map<std::string, Tape> tapes;
  std::map<std::string, Quote> quotes;

  std::unique_ptr<Engine> make(store::Store* store = nullptr) {
    // The clock captures this and reads now at the moment of the call, so a later change of now
    // reaches the engine without further steps.
    return std::make_unique<Engine>(settings, store, [this] { return now; });
  }
  // Sets the quote in two places: the engine, which prices market orders on submit from it, and
  // the map, from which pump passes it along. If only one were set, submit and pump would work
  // from different markets.
  void quote(const std::string& sym, double bid, double ask, double last = 0) {
    quotes[sym] = Quote{bid, ask, last};
    eng->set_quote(sym, quotes[sym]);
  }
  // Passes the whole tape on each call, not just the new prints; the engine's cursor has to pick
  // out what it has not tried yet. A contract without a tape gets an empty one here, and one
  // without a quote is pumped with no quote.
  std::vector<Fill> pump(const std::string& sym) {
    auto& tp = tapes[sym];
    std::optional<Quote> q;
    if (quotes.count(sym)) q = quotes[sym];
    return eng->pump(sym, tp.t, tp.p, q, now);
  }
  // One print on the tape at now + 1 ms, pumped.
  std::vector<Fill> print(const std::string& sym, double px) {
    // The clock moves before the print is added, so its stamp is later than a cursor set at the
    // old time. A print stamped in the same millisecond as the cursor would not be tried.
    now += 1;
    tapes[sym].add(now, px);
    return pump(sym);
  }
  json submit(json b) {
    // submit({}) arrives as a json null. Assigning the symbol turns it into an object, which
    // args_of needs because value() throws on null.
    if (!b.contains("symbol")) b["symbol"] = ES;
    return eng->submit(args_of(b));
  }
  // Gives the order as it stands at the moment of the call, or null for an unknown id. The json is
  // a snapshot, so tests call this again after each print. Filled and cancelled orders are found
  // too, with their status and reason.
  json order_by_id(const std::string& id) {
    auto [acct, o] = eng->find_order(id);
    return o ? o->payload() : json(nullptr);
  }
  // The empty broker and account select the default account. The result is json null when the
  // contract is flat.
  json position(const std::string& sym = ES) { return eng->state(sym, "", "")["position"]; }
};

// ---- readers and refusals ---------------------------------------------------------------------

TEST_F(EngineTest, RefusedSubmitsChangeNothing) {
  // Only NQ 09-26 is quoted. NQ 12-26 is a known contract without a quote, which the last two
  // cases need in order to reach their "no bid" and "no market data" refusals.
  quote(NQ, 21850.0, 21850.25);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string positive = "Quantity must be a positive whole number.";
  struct Case {
    json body;
    std::string error;
  };
  // Each body has one fault, except trailTicks -1.5, which is both negative and fractional: its
  // message shows that the whole-number check comes before the sign check. The buy stop at
  // 21850.00 is refused because it lies below the ask of 21850.25. Prices in messages carry a
  // decimal comma.
  const std::vector<Case> cases = {
      {{{"qty", 51}}, "Quantity 51 exceeds the limit of 50 contracts."},
      {{{"qty", 2.5}}, positive},
      {{{"qty", 0}}, positive},
      {{{"qty", -1}}, positive},
      {{{"qty", ""}}, positive},
      {{{"qty", "abc"}}, positive},
      {{{"qty", true}}, positive},
      {{{"qty", nan}}, positive},
      {{{"qty", inf}}, positive},
      {{{"qty", "nan"}}, positive},
      {{{"qty", "inf"}}, positive},
      {{{"side", "hold"}}, "Invalid side 'hold' - use 'buy' or 'sell'."},
      {{{"type", "foo"}}, "Unknown order type 'foo' - allowed: market, limit, stop, stoplimit, bid, ask."},
      {{{"type", "stop"}, {"stopPrice", 21850.0}}, "A buy stop must sit above the market (currently 21850,25)."},
      {{{"type", "limit"}, {"price", 21850.0}, {"stopLoss", 21851.0}}, "Stop loss must sit below the entry (21850,00)."},
      {{{"type", "limit"}, {"price", 21850.0}, {"trailTicks", -1}}, "Trailing distance cannot be negative."},
      {{{"type", "limit"}, {"price", 21850.0}, {"trailTicks", 1.5}}, "Trailing distance must be a whole number of ticks."},
      {{{"type", "limit"}, {"price", 21850.0}, {"trailTicks", -1.5}}, "Trailing distance must be a whole number of ticks."},
      {{{"type", "limit"}, {"price", 0}}, "Limit price must be above 0."},
      {{{"type", "stop"}, {"stopPrice", "inf"}}, "Stop price must be a finite number."},
      {{{"type", "limit"}, {"price", 21840.0}, {"takeProfit", true}}, "Take profit must be a number."},
      {{{"type", "limit"}}, "A limit order needs a limit price."},
      {{{"symbol", "ZZ 1"}}, "Unknown symbol 'ZZ 1'."},
      {{{"account", "SIM 9"}}, "Unknown account 'SIM 9'."},
      {{{"symbol", "NQ 12-26"}, {"type", "bid"}}, "No bid quoted for NQ 12-26."},
      {{{"symbol", "NQ 12-26"}}, "No market data for NQ 12-26 - cannot price a market order."},
  };
  // Taken before the refusals and compared after them, to show that no balance, commission or
  // other account figure moved.
  const json before = eng->state(NQ, "", "")["account"];
  for (const auto& c : cases) {
    json b = c.body;
    if (!b.contains("symbol")) b["symbol"] = NQ;
    json r = submit(b);
    // Compares the whole answer with refusal(), not just its error text, so an additional field in
    // a refused answer would fail here as well.
    EXPECT_EQ(r, refusal(c.error)) << b.dump();
  }
  EXPECT_FALSE(eng->touched());
  EXPECT_EQ(eng->state(NQ, "", "")["account"], before);
  EXPECT_TRUE(eng->active_symbols().empty());
  // The sequence did not move: the first order placed now is number 1.
  json ok = submit({{"symbol", NQ}, {"qty", "4"}});
  ASSERT_TRUE(ok["ok"].get<bool>()) << ok.dump();
  // Ids are "o", the engine's tag and the sequence number. Had a refusal above used up a number,
  // this order would end in something other than 1.
  EXPECT_EQ(ok["order"]["id"], "o" + eng->tag() + "-1");
  // Whole quantities are accepted in other forms too: the text "4" here and the floating 4.0 below
  // both become 4, while 2.5 and true were refused above.
  EXPECT_EQ(ok["order"]["qty"], 4);
  json ok2 = submit({{"symbol", NQ}, {"side", "sell"}, {"qty", 4.0}});
  EXPECT_EQ(ok2["order"]["qty"], 4);
}

// Calls the reader functions without an engine. A reader result has three forms: a value, an
// error, or neither, which means the field was not given.
TEST(TradingReaders, TicksPricesAndMarketSides) {
  EXPECT_EQ(as_ticks(0, "Trailing distance").value, 0);
  // Empty text counts as "not given": there is no value, yet ok() holds. This differs from 0 on
  // the line before, which is a real value.
  EXPECT_FALSE(as_ticks("", "Trailing distance").value.has_value());
  EXPECT_TRUE(as_ticks("", "Trailing distance").ok());
  // A json true is refused rather than read as 1. The label passed in becomes the start of the
  // message.
  EXPECT_EQ(as_ticks(true, "Break even trigger").error, "Break even trigger must be a whole number of ticks.");
  EXPECT_EQ(as_qty("3.0").value, 3);
  EXPECT_EQ(as_price("abc", "Stop loss").error, "Stop loss must be a number.");
  // A zero, negative or NaN number does not count as a price. The function takes what is usable:
  // 5000 when it stands last, 4999.75 when it stands first, and no value when none of the three
  // will do.
  EXPECT_EQ(market_ref("buy", 0, 0, 5000), 5000.0);
  EXPECT_EQ(market_ref("sell", 0, 0, 5000), 5000.0);
  EXPECT_EQ(market_ref("buy", 4999.75, 0, 0), 4999.75);
  EXPECT_FALSE(market_ref("buy", -1, std::nan(""), 0).has_value());
  // Touching is enough: a sell stop at 5000 with the market at 5000 is through, and so is a buy
  // limit at the market's price. A buy limit one tick below the market is not, and the "market"
  // type gives false.
  EXPECT_TRUE(through_market("sell", "stop", 5000.0, 5000.0));
  EXPECT_TRUE(through_market("buy", "limit", 5000.25, 5000.25));
  EXPECT_FALSE(through_market("buy", "limit", 5000.0, 5000.25));
  EXPECT_FALSE(through_market("buy", "market", 5000.0, 5000.25));
  const auto* es = config::find_instrument("ES");
  // A stop exactly at the market is refused, since it would trigger at once. One tick on the right
  // side is enough, and an empty string stands for no error.
  EXPECT_EQ(stop_side_error("buy", 5000.0, 5000.0, es), "A buy stop must sit above the market (currently 5000,00).");
  EXPECT_EQ(stop_side_error("sell", 4999.75, 5000.0, es), "");
  // Without an instrument the price is still written with two decimals and a comma.
  EXPECT_EQ(fmt(nullptr, 5012.25), "5012,25");

  // One case for fill_kind. The fields before and after are signed positions, long above zero and
  // short below.
  struct Kind {
    std::string side, type, origin;
    int64_t qty, before, after;
    std::string kind;
  };
  // A fill that opens, adds to or reverses a position is an "entry": selling 3 out of a long of 2
  // ends at -1 and counts as one, although 2 contracts were closed. When the position only
  // shrinks, the origin decides, so a limit that came from a stop-limit reports "stop" and one
  // from a bid order reports "target".
  for (const auto& k : std::vector<Kind>{
           {"sell", "market", "market", 3, 2, -1, "entry"},
           {"sell", "stop", "stop", 2, 2, 0, "stop"},
           {"sell", "limit", "limit", 2, 2, 0, "target"},
           {"sell", "market", "flatten", 2, 2, 0, "close"},
           {"buy", "limit", "stoplimit", 1, -1, 0, "stop"},
           {"buy", "limit", "bid", 1, -1, 0, "target"},
           {"buy", "market", "market", 1, 1, 2, "entry"},
       }) {
    Order o;
    o.side = k.side;
    o.type = k.type;
    o.origin = k.origin;
    o.qty = k.qty;
    EXPECT_EQ(fill_kind(o, k.before, k.after), k.kind) << k.origin;
  }
}

TEST_F(EngineTest, PricesSnapHalfToEven) {
  // Both markets lie well below the sell limits, so the orders rest and the answer shows the
  // snapped limit price.
  quote(NQ, 21800.0, 21800.25);
  quote(ES, 4990.0, 4990.25);
  const std::vector<std::tuple<std::string, double, double>> cases = {
      {NQ, 21850.125, 21850.0}, {NQ, 21850.375, 21850.5}, {ES, 5000.125, 5000.0}, {ES, 5000.375, 5000.5}};
  for (const auto& [sym, in, out] : cases) {
    json r = submit({{"symbol", sym}, {"side", "sell"}, {"type", "limit"}, {"price", in}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["order"]["price"].get<double>(), out) << in;
  }
}

TEST_F(EngineTest, PricesBeyondAnyContractAreRefusedAfterRounding) {
  quote(ES, 4999.75, 5000.0);
  // Beyond 2^53 ticks of 0.25 no price belongs to a contract; 1e308 rounds to
  // infinity on the grid, the others to tick counts a double cannot hold.
  const std::vector<double> beyond = {1e308, 9223372036854775808.0, 18446744073709551616.0,
                                      (9007199254740992.0 + 2.0) * 0.25};
  struct Field {
    const char* key;
    const char* label;
    json extra;
  };
  // Each row completes the order so that the huge price lies on the permitted side: a sell limit
  // and a buy stop above the market, a short's stop loss and a long's take profit above the entry.
  // The size of the number is therefore the only ground for refusal.
  const std::vector<Field> fields = {
      {"price", "Limit price", {{"type", "limit"}, {"side", "sell"}}},
      {"stopPrice", "Stop price", {{"type", "stop"}}},
      {"stopLoss", "Stop loss", {{"type", "limit"}, {"side", "sell"}, {"price", 5001.0}}},
      {"takeProfit", "Take profit", {{"type", "limit"}, {"price", 4990.0}}},
  };
  for (const Field& f : fields)
    for (double v : beyond) {
      json b = f.extra;
      b[f.key] = v;
      EXPECT_EQ(submit(b), refusal(std::string(f.label) + " must be a finite number.")) << f.key << " " << v;
    }
  EXPECT_FALSE(eng->touched());
  // The last tick count a double holds exactly still reads as a price.
  json edge = submit({{"type", "limit"}, {"side", "sell"}, {"price", 9007199254740992.0 * 0.25}});
  ASSERT_TRUE(edge["ok"].get<bool>()) << edge.dump();
  // A change of a working order reads its prices the same way.
  json m = eng->modify(edge["order"]["id"], 1e308, nullptr, nullptr);
  EXPECT_EQ(m, refusal("Limit price must be a finite number."));
  // A refused modify leaves the working order at its old price.
  EXPECT_EQ(order_by_id(edge["order"]["id"])["price"], 9007199254740992.0 * 0.25);
  // JSON has no form for infinity or NaN, so writing the state and reading it back fails if such a
  // number got into it.
  EXPECT_NO_THROW((void)json_out::parse(json_out::compact(eng->state(ES, "", ""))));
}

TEST_F(EngineTest, AShortRoundTripRealisesItsGainAndItsLoss) {
  // Realised = (fill - average) x closed x point value x -1 for a short (ES: 50).
  quote(ES, 5000.0, 5000.25);
  pump(ES);
  // A market sell fills at the bid, 5000.00; the buys that close the short below fill at the ask.
  json open = submit({{"side", "sell"}, {"qty", 3}});
  ASSERT_EQ(open["fills"][0]["price"], 5000.0);
  quote(ES, 4989.75, 4990.0);
  json part = submit({{"qty", 1}});
  EXPECT_EQ(part["fills"][0]["realized"], 500.0);  // (4990 - 5000) x 1 x 50 x -1
  EXPECT_EQ(part["fills"][0]["position"], -2);
  // Closing part of a position keeps its average price. Only the contract count changes, from -3
  // to -2.
  EXPECT_EQ(part["fills"][0]["avgPrice"], 5000.0);
  EXPECT_EQ(part["fills"][0]["kind"], "close");
  quote(ES, 5001.75, 5002.0);
  json rest = submit({{"qty", 2}});
  EXPECT_EQ(rest["fills"][0]["realized"], -200.0);  // (5002 - 5000) x 2 x 50 x -1
  EXPECT_EQ(rest["fills"][0]["position"], 0);
  // 500 - 200 = 300, before costs. Commission is kept apart: 3 + 1 + 2 = 6 contracts x 2.5 = 15.
  EXPECT_EQ(rest["account"]["realized"], 300.0);
  EXPECT_EQ(rest["account"]["commission"], 15.0);
}

// Compares the fast snap with the slower decimal rounding over 7 base prices and 81 offsets per
// instrument. Steps of 0.37 tick put prices at varied places between two ticks, up to 14.8 ticks
// either side of the base. With a tick of 0.25, the base 0.5 reaches down to -3.2, so negative
// prices are covered as well.
TEST(TradingSnap, TheQuickFormAgreesWithTheExactDecimalRounding) {
  for (const auto& spec : config::INSTRUMENTS()) {
    const double tick = spec.tick_size;
    for (double base : {0.5, 1.0, 97.3, 1234.5678, 5000.0, 21850.0, 105000.0}) {
      for (int k = -40; k <= 40; ++k) {
        const double price = base + k * tick * 0.37;
        // The outer rounding to 10 decimals removes the binary noise of the multiplication. The
        // comparison below is exact, so snap has to end on the same double.
        const double exact =
            pyfmt::round_to(pyfmt::round_half_even(price / tick) * tick, 10);
        EXPECT_EQ(detail::snap(&spec, price), exact) << spec.root << " " << price;
      }
    }
  }
}

// ---- fill rules ---------------------------------------------------------------------------------

TEST_F(EngineTest, RestingLimitFillsAtItsLimit) {
  // Two rounds: a print at the limit and a print one tick through it. Both fill at 5000.00, so the
  // better print does not improve the price.
  for (double px : {5000.0, 4999.75}) {
    // A new engine and an empty tape keep the first round's position and cursor out of the second.
    eng = make();
    tapes.clear();
    quote(ES, 5000.5, 5000.75);
    pump(ES);
    json r = submit({{"type", "limit"}, {"price", 5000.0}});
    ASSERT_TRUE(r["ok"].get<bool>());
    // A print one tick above the buy limit does not reach it, and the order keeps resting.
    EXPECT_TRUE(print(ES, 5000.25).empty());
    auto fills = print(ES, px);
    ASSERT_EQ(fills.size(), 1u) << px;
    EXPECT_EQ(fills[0].price, 5000.0);
    EXPECT_EQ(fills[0].ts, now);
    EXPECT_EQ(fills[0].kind, "entry");
  }
}

// A print triggers the stop, but the fill uses the quote if that is worse for the order. The buy
// stop is touched at 5001.00 with the ask at 5001.50 and pays 5001.50; the sell stop is touched at
// 4999.00 with the bid at 4998.50 and gets 4998.50.
TEST_F(EngineTest, StopFillsAtTheWorseOfPrintAndMarket) {
  quote(ES, 5000.5, 5000.75);
  pump(ES);
  submit({{"type", "stop"}, {"stopPrice", 5001.0}});
  submit({{"side", "sell"}, {"type", "stop"}, {"stopPrice", 4999.0}});
  quote(ES, 5001.25, 5001.5);
  auto fills = print(ES, 5001.0);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].price, 5001.5);
  quote(ES, 4998.5, 4998.75);
  fills = print(ES, 4999.0);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].price, 4998.5);
  // The buy stop opened a long of 1, so this sell closes it and is reported as a "stop" rather
  // than an "entry".
  EXPECT_EQ(fills[0].kind, "stop");
}

TEST_F(EngineTest, StopLimitTurnsIntoALimitAndWaits) {
  quote(ES, 5000.5, 5000.75);
  pump(ES);
  json r = submit({{"type", "stoplimit"}, {"stopPrice", 5001.0}, {"price", 5001.25}});
  const std::string id = r["order"]["id"];
  EXPECT_EQ(r["order"]["origin"], "stoplimit");
  // The print at 5001.50 is past the stop of 5001.00 but above the limit of 5001.25, so the order
  // triggers without filling. It changes its type in place and keeps its id; a later print at
  // 5001.25 fills it.
  quote(ES, 5001.25, 5001.5);
  EXPECT_TRUE(print(ES, 5001.5).empty());
  json o = order_by_id(id);
  EXPECT_EQ(o["type"], "limit");
  EXPECT_EQ(o["price"], 5001.25);
  EXPECT_EQ(o["status"], "working");
  EXPECT_EQ(o["updated"], now);
  auto fills = print(ES, 5001.25);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].price, 5001.25);
  // Closing a short with it later still reports a stop.
  Order closing;
  // Built as a stop-limit looks after it has triggered: the type is already "limit", and only the
  // origin still tells that it began as a stop.
  closing.side = "buy";
  closing.type = "limit";
  closing.origin = "stoplimit";
  closing.qty = 1;
  EXPECT_EQ(fill_kind(closing, -1, 0), "stop");
}

TEST_F(EngineTest, OneOcoMemberFillsTheOtherIsCancelled) {
  quote(ES, 5000.5, 5000.75);
  pump(ES);
  // The group name is trimmed, so "  pair  " and "pair" are the same group.
  json older = submit({{"type", "limit"}, {"price", 5000.0}, {"oco", "  pair  "}});
  json newer = submit({{"type", "limit"}, {"price", 5000.25}, {"oco", "pair"}});
  EXPECT_EQ(older["order"]["oco"], "pair");
  // This one print goes through both limits, 5000.00 and 5000.25. The older order fills although
  // the newer one has the higher bid, and the newer one is cancelled within the same pump, before
  // it can fill too.
  auto fills = print(ES, 4999.75);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].order_id, older["order"]["id"]);
  json other = order_by_id(newer["order"]["id"]);
  EXPECT_EQ(other["status"], "cancelled");
  EXPECT_EQ(other["reason"], "OCO");
}

// Selling 3 out of a long of 2 closes 2 and opens a short of 1. Realised is (5002 - 5000) x 2 x 50
// = 200, and the short's average is the fill price of 5002. Commission counts every contract
// traded: (2 + 3) x 2.5 = 12.5. The old long's stop is cancelled in the same step, or it would
// stay behind as a sell order with nothing to protect.
TEST_F(EngineTest, ASellThroughALongReversesIt) {
  quote(ES, 4999.75, 5000.0);
  pump(ES);
  json entry = submit({{"qty", 2}, {"stopLoss", 4990.0}});
  ASSERT_EQ(entry["orders"].size(), 1u);  // the bracket stop
  const std::string stop_id = entry["orders"][0]["id"];
  quote(ES, 5002.0, 5002.25);
  json r = submit({{"side", "sell"}, {"qty", 3}, {"stopLoss", 5010.0}});
  ASSERT_EQ(r["fills"].size(), 1u);
  // The new position's own bracket stays: a buy stop of 1 (the new size).
  ASSERT_EQ(r["orders"].size(), 1u);
  EXPECT_EQ(r["orders"][0]["side"], "buy");
  EXPECT_EQ(r["orders"][0]["qty"], 1);
  EXPECT_EQ(r["orders"][0]["stopPrice"], 5010.0);
  EXPECT_EQ(r["fills"][0]["realized"], 200.0);
  EXPECT_EQ(r["fills"][0]["position"], -1);
  EXPECT_EQ(r["fills"][0]["avgPrice"], 5002.0);
  EXPECT_EQ(r["fills"][0]["kind"], "entry");
  EXPECT_EQ(order_by_id(stop_id)["reason"], "Position reversed");
  EXPECT_EQ(r["account"]["realized"], 200.0);
  EXPECT_EQ(r["account"]["commission"], 12.5);
}

// ---- pump and cursor ----------------------------------------------------------------------------

TEST_F(EngineTest, FirstPumpTriesNothingOnTheTape) {
  quote(ES, 5000.5, 5000.75);
  submit({{"type", "limit"}, {"price", 5000.0}});
  // All 10,000 prints lie between 4990.00 and 4991.75, where the buy limit at 5000 would fill. The
  // first pump only puts the cursor behind them, so an order cannot fill on prices from before the
  // engine began to follow the tape.
  for (int i = 0; i < 10'000; ++i) tapes[ES].add(T0 - 10'000 + i, 4990.0 + (i % 8) * 0.25);
  EXPECT_TRUE(pump(ES).empty());
  EXPECT_TRUE(print(ES, 5000.5).empty());
  auto fills = print(ES, 5000.0);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].ts, now);
}

TEST_F(EngineTest, FirstEmptyPumpSetsTheCursorAtTheCallTime) {
  quote(ES, 5000.5, 5000.75);
  EXPECT_TRUE(pump(ES).empty());  // empty arrays: cursor at now
  const int64_t at = now;
  submit({{"type", "limit"}, {"price", 5000.0}});
  // The three prints would all fill the limit at 5000. The first two, before and exactly at the
  // cursor, are passed over; only a stamp later than the cursor is tried, so the fill carries at +
  // 1.
  tapes[ES].add(at - 5, 4999.0);
  tapes[ES].add(at, 4999.0);
  tapes[ES].add(at + 1, 4999.5);
  now = at + 1;
  auto fills = pump(ES);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].ts, at + 1);
}

TEST_F(EngineTest, PrintsPutInFrontAreNotTriedAgain) {
  quote(ES, 5000.5, 5000.75);
  for (int i = 0; i < 10; ++i) tapes[ES].add(T0 - 100 + i, 5001.0);
  pump(ES);
  submit({{"type", "limit"}, {"price", 5000.0}});
  EXPECT_EQ(print(ES, 4999.75).size(), 1u);
  submit({{"type", "limit"}, {"price", 4990.0}});
  // A history load puts older prints (that would fill) in front.
  Tape merged;
  // Fifty older prints move the existing eleven to higher indexes. A cursor kept as the index 11
  // would take 39 of the old prints at 4980 for new ones and fill the limit at 4990. A cursor kept
  // as a time is not affected.
  for (int i = 0; i < 50; ++i) merged.add(T0 - 1000 + i, 4980.0);
  for (size_t i = 0; i < tapes[ES].t.size(); ++i) merged.add(tapes[ES].t[i], tapes[ES].p[i]);
  tapes[ES] = merged;
  EXPECT_TRUE(pump(ES).empty());
  auto fills = print(ES, 4990.0);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].price, 4990.0);
  EXPECT_EQ(eng->fills().size(), 2u);
}

TEST_F(EngineTest, ATradeTheTapeClockStampsImmediateFills) {
  tapes[ES].add(T0 - 500, 5000.0);
  quote(ES, 4999.75, 5000.0);
  pump(ES);
  // An immediate fill takes the stamp of the latest print, T0 - 500, which lines it up with the
  // tape, while created holds the clock's time of the call. The order's updated stamp follows the
  // fill, so here it is earlier than created.
  json r = submit({});
  EXPECT_EQ(r["fills"][0]["ts"], T0 - 500);
  EXPECT_EQ(r["order"]["updated"], T0 - 500);
  EXPECT_EQ(r["order"]["created"], T0);
  // Before any print the call's time.
  quote(NQ, 21850.0, 21850.25);
  json q = submit({{"symbol", NQ}});
  EXPECT_EQ(q["fills"][0]["ts"], T0);
}

// ---- automation ---------------------------------------------------------------------------------

TEST_F(EngineTest, TrailingStopFollowsTheBestPrint) {
  quote(ES, 4999.75, 5000.0);
  pump(ES);
  // 8 ticks x 0.25 = 2.00, so the entry at 5000 places its stop at 4998. The stop is a reduce-only
  // order of its own, with the entry's id as parent.
  json r = submit({{"trailTicks", 8}});
  ASSERT_EQ(r["orders"].size(), 1u);
  const std::string stop = r["orders"][0]["id"];
  EXPECT_EQ(r["orders"][0]["stopPrice"], 4998.0);
  EXPECT_EQ(r["orders"][0]["parent"], r["order"]["id"]);
  EXPECT_EQ(r["orders"][0]["reduceOnly"], true);
  EXPECT_EQ(r["position"]["trailTicks"], 8);
  // Pairs of a print and the stop expected after it. New highs of 5001 and 5003 pull the stop to
  // 2.00 below them. The fall back to 5002 leaves it at 5001, since a trailing stop does not
  // loosen again.
  const std::vector<std::pair<double, double>> steps = {{5001.0, 4999.0}, {5003.0, 5001.0}, {5002.0, 5001.0}};
  for (const auto& [px, want] : steps) {
    print(ES, px);
    EXPECT_EQ(order_by_id(stop)["stopPrice"], want) << px;
  }
}

TEST_F(EngineTest, BreakEvenMovesTheStopOnce) {
  quote(ES, 4999.75, 5000.0);
  pump(ES);
  // The trigger is 8 ticks, or 2.00, above the entry at 5002.00. The stop then goes to the entry
  // plus 4 ticks, 5001.00, and stays there when the price falls back.
  json r = submit({{"stopLoss", 4995.0}, {"beTriggerTicks", 8}, {"beOffsetTicks", 4}});
  const std::string stop = r["orders"][0]["id"];
  print(ES, 5001.75);  // 7 ticks: not yet
  EXPECT_EQ(order_by_id(stop)["stopPrice"], 4995.0);
  print(ES, 5002.0);
  EXPECT_EQ(order_by_id(stop)["stopPrice"], 5001.0);
  print(ES, 5001.75);
  EXPECT_EQ(order_by_id(stop)["stopPrice"], 5001.0);
}

TEST_F(EngineTest, BreakEvenTooCloseToThePrintWaits) {
  quote(ES, 4999.75, 5000.0);
  pump(ES);
  json r = submit({{"stopLoss", 4995.0}, {"beTriggerTicks", 2}, {"beOffsetTicks", 4}});
  const std::string stop = r["orders"][0]["id"];
  // The 2 ticks of the trigger are reached at 5000.50, but a sell stop at 5001.00 would lie above
  // that print and fire at once. The move waits until a print is beyond the level, here 5001.25.
  print(ES, 5000.5);  // trigger reached, level 5001.00 above the print
  EXPECT_EQ(order_by_id(stop)["stopPrice"], 4995.0);
  print(ES, 5001.25);
  EXPECT_EQ(order_by_id(stop)["stopPrice"], 5001.0);
}

TEST_F(EngineTest, AddOnWithoutAutomationKeepsTheArmedOne) {
  quote(ES, 4999.75, 5000.0);
  pump(ES);
  json r = submit({{"trailTicks", 8}});
  const std::string stop = r["orders"][0]["id"];
  print(ES, 5002.0);  // best 5002, stop 5000
  EXPECT_EQ(order_by_id(stop)["stopPrice"], 5000.0);
  quote(ES, 5003.75, 5004.0);
  // A trailing distance of 0 on an add-on means that nothing was asked for, not that trailing is
  // to be switched off, so the 8 ticks from the first entry stay armed.
  json add = submit({{"trailTicks", 0}});
  EXPECT_EQ(add["position"]["trailTicks"], 8);
  print(ES, 5003.0);  // best stays 5004 (the add's fill), so the stop trails to 5002
  EXPECT_EQ(order_by_id(stop)["stopPrice"], 5002.0);
}

TEST_F(EngineTest, BracketStopClosesAndCancelsItsTarget) {
  quote(ES, 4999.75, 5000.0);
  pump(ES);
  // With both levels given, the stop comes first in orders and the target second; this and other
  // tests rely on those indexes. The two legs share one generated group name, which is how a fill
  // of one cancels the other.
  json r = submit({{"stopLoss", 4995.0}, {"takeProfit", 5010.0}});
  ASSERT_EQ(r["orders"].size(), 2u);
  const std::string target = r["orders"][1]["id"];
  EXPECT_EQ(r["orders"][0]["oco"], r["orders"][1]["oco"]);
  EXPECT_EQ(r["orders"][0]["oco"].get<std::string>().substr(0, 1), "g");
  // One sequence: entry 1, fill 2, group 3, stop 4, target 5.
  EXPECT_EQ(r["orders"][0]["id"], "o" + eng->tag() + "-4");
  EXPECT_EQ(r["orders"][0]["oco"], "g" + eng->tag() + "-3");
  quote(ES, 4995.0, 4995.25);
  auto fills = print(ES, 4995.0);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].kind, "stop");
  EXPECT_EQ(fills[0].price, 4995.0);
  EXPECT_EQ(order_by_id(target)["reason"], "OCO");
  // No working order is left once the bracket stop has closed the position. A target left behind
  // would open a short when the price reached it.
  EXPECT_TRUE(eng->state(ES, "", "")["orders"].empty());
  EXPECT_TRUE(position().is_null());
}

TEST_F(EngineTest, AReduceOnlyFillTrimsTheProtectiveOrders) {
  quote(ES, 4999.75, 5000.0);
  pump(ES);
  json r = submit({{"qty", 2}, {"stopLoss", 4990.0}, {"takeProfit", 5010.0}});
  const std::string stop = r["orders"][0]["id"], target = r["orders"][1]["id"];
  // Together with the bracket these two reduce-only sells ask for more than the long of 2 holds;
  // they are still accepted. The sizes are put right when the position shrinks.
  json part = submit({{"side", "sell"}, {"type", "limit"}, {"price", 5005.0}, {"reduceOnly", true}});
  json extra = submit({{"side", "sell"}, {"type", "stop"}, {"stopPrice", 4985.0}, {"reduceOnly", true}});
  auto fills = print(ES, 5005.0);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].kind, "target");
  // One contract is left after the fill. The stop and the target are alternatives in one group, so
  // both may cover that same contract and are trimmed from 2 to 1. That leaves nothing for the
  // separate stop, which is cancelled.
  EXPECT_EQ(order_by_id(stop)["qty"], 1);
  EXPECT_EQ(order_by_id(target)["qty"], 1);
  EXPECT_EQ(order_by_id(extra["order"]["id"])["reason"], "Position reduced");
  EXPECT_EQ(position()["qty"], 1);
}

TEST_F(EngineTest, ModifyRefusesAProtectiveOrderBeyondTheRoom) {
  quote(ES, 4999.75, 5000.0);
  pump(ES);
  submit({{"qty", 2}});
  json a = submit({{"side", "sell"}, {"type", "stop"}, {"stopPrice", 4990.0}, {"reduceOnly", true}});
  submit({{"side", "sell"}, {"type", "stop"}, {"stopPrice", 4985.0}, {"reduceOnly", true}});
  const std::string id = a["order"]["id"];
  // The room is the position less what the other protective order covers: 2 - 1 = 1, so 3 is too
  // many.
  EXPECT_EQ(eng->modify(id, nullptr, nullptr, 3),
            refusal("A protective order cannot cover more than the open position (1 contract(s) left)."));
  // An empty quantity means "not given", so this call asks for no change at all. The general limit
  // of 50 on the next line is reported ahead of the room check.
  EXPECT_EQ(eng->modify(id, nullptr, nullptr, ""), refusal("A modify needs a new price or quantity."));
  EXPECT_EQ(eng->modify(id, nullptr, nullptr, 51), refusal("Quantity 51 exceeds the limit of 50 contracts."));
  // Only a price on a stop order moves its stop.
  json moved = eng->modify(id, 4991.125, nullptr, nullptr);
  ASSERT_TRUE(moved["ok"].get<bool>()) << moved.dump();
  EXPECT_EQ(moved["order"]["stopPrice"], 4991.0);
  EXPECT_EQ(eng->modify(id, nullptr, 5000.0, nullptr), refusal("A sell stop must sit below the market (currently 4999,75)."));
  json lim = submit({{"type", "limit"}, {"price", 4980.0}});
  EXPECT_EQ(eng->modify(lim["order"]["id"], nullptr, 4990.0, nullptr),
            refusal("Order " + lim["order"]["id"].get<std::string>() + " has no stop price."));
  EXPECT_EQ(eng->modify("o1-99", 1.0, nullptr, nullptr), refusal("Order o1-99 not found."));
  eng->cancel("", lim["order"]["id"], "", "");
  // A cancelled order is still known to the engine, so the answer names its status instead of "not
  // found".
  EXPECT_EQ(eng->modify(lim["order"]["id"], 4981.0, nullptr, nullptr),
            refusal("Order " + lim["order"]["id"].get<std::string>() + " is no longer working (cancelled)."));
}

// ---- exits --------------------------------------------------------------------------------------

TEST_F(EngineTest, CancelFlattenAndExitSlice) {
  quote(ES, 4999.75, 5000.0);
  pump(ES);
  EXPECT_EQ(eng->cancel("", "", "", ""), refusal("Cancel needs an order id or a symbol."));
  EXPECT_EQ(eng->cancel("", "o1-99", "", ""), refusal("Order o1-99 not found."));
  EXPECT_EQ(eng->cancel("ZZ", "", "", ""), refusal("Unknown symbol 'ZZ'."));
  submit({{"type", "limit"}, {"price", 4990.0}});
  submit({{"type", "limit"}, {"price", 4991.0}});
  // Given a symbol and no id, cancel takes the contract's working orders. The answer's order is
  // null because no single one was meant.
  json c = eng->cancel(ES, "", "", "");
  EXPECT_EQ(c["cancelled"], 2);
  EXPECT_TRUE(c["order"].is_null());

  json entry = submit({{"qty", 2}, {"stopLoss", 4990.0}, {"takeProfit", 5010.0}});
  const std::string stop = entry["orders"][0]["id"];
  // The requested 5 contracts are cut to the position of 2, so an exit cannot turn a long into a
  // short. It fills at the market, and the bracket goes with the position: the cancelled count of
  // 2 covers both legs.
  json ex = eng->exit_slice(stop, 5);
  ASSERT_TRUE(ex["ok"].get<bool>()) << ex.dump();
  EXPECT_EQ(ex["exitQty"], 2);
  EXPECT_EQ(ex["exited"], true);
  EXPECT_EQ(ex["via"], "slice");
  EXPECT_EQ(ex["cancelled"], 2);  // the stop and its target
  EXPECT_EQ(ex["order"]["origin"], "exit");
  EXPECT_EQ(ex["fills"][0]["kind"], "close");
  EXPECT_EQ(eng->exit_slice(stop, 1), refusal("Order " + stop + " is no longer working (cancelled)."));

  submit({{"qty", 1}});
  submit({{"type", "limit"}, {"price", 4980.0}});
  // A quote of zeros stands for a market without prices.
  quote(ES, 0, 0, 0);
  EXPECT_EQ(eng->flatten(ES, "", ""), refusal("No market data for ES 09-26 - cannot close the position."));
  // Flatten checks that it can price the exit before it cancels anything. Otherwise a refusal
  // would leave an open position stripped of its orders.
  EXPECT_EQ(eng->state(ES, "", "")["orders"].size(), 1u);  // nothing cancelled
  quote(ES, 5001.0, 5001.25);
  json f = eng->flatten(ES, "", "");
  EXPECT_EQ(f["cancelled"], 1);
  EXPECT_EQ(f["order"]["origin"], "flatten");
  EXPECT_EQ(f["order"]["reduceOnly"], true);
  EXPECT_EQ(f["fills"][0]["kind"], "close");
  EXPECT_EQ(f["fills"][0]["price"], 5001.0);
  EXPECT_TRUE(f["position"].is_null());
  // Flattening a flat contract is no error; the answer just has a null order.
  json flat = eng->flatten(ES, "", "");
  EXPECT_TRUE(flat["order"].is_null());
  EXPECT_EQ(eng->flatten("", "", ""), refusal("Unknown symbol ''."));
}

TEST_F(EngineTest, PanicOverTwoAccountsReportsThePositionLeftOpen) {
  // The text entry gets the broker SIM, and the object names its own. The number 7 and the empty
  // object give no account and are passed over, which leaves two.
  settings.set("sim_accounts", json::array({"SIM 1", json{{"broker", "APEX"}, {"name", "PA 2"}}, 7, json::object()}));
  eng = make();
  ASSERT_EQ(eng->accounts().size(), 2u);
  EXPECT_EQ(eng->accounts()[1].key(), "APEX/PA 2");
  quote(ES, 4999.75, 5000.0);
  quote(NQ, 21850.0, 21850.25);
  submit({{"symbol", ES}});
  // The account name alone, without its broker, is enough to find APEX/PA 2.
  submit({{"symbol", NQ}, {"account", "PA 2"}});
  submit({{"symbol", ES}, {"type", "limit"}, {"price", 4990.0}});
  submit({{"symbol", NQ}, {"type", "limit"}, {"price", 21800.0}, {"account", "PA 2"}});
  quote(NQ, 0, 0, 0);
  EXPECT_EQ(eng->panic("SIM 9", true), refusal("Unknown account 'SIM 9'."));
  // With flatten set and no account named, panic works through both accounts and does not stop at
  // the one it cannot price. Both limits are cancelled and ES is closed, so flattened is true; NQ
  // has no quote, so ok is false and the error names the position still open.
  json p = eng->panic("", true);
  EXPECT_EQ(p["ok"], false);
  EXPECT_EQ(p["cancelled"], 2);
  EXPECT_EQ(p["flattened"], true);
  EXPECT_EQ(p["error"], "No market data for NQ 09-26 - the position on PA 2 is still open.");
  EXPECT_TRUE(position(ES).is_null());
  json st = eng->state(NQ, "APEX", "PA 2");
  EXPECT_EQ(st["position"]["qty"], 1);
  EXPECT_EQ(eng->state(NQ, "X", "Y"), refusal("Unknown account 'X/Y'."));
  // The two calls treat an unknown account differently: state refuses it, while status_block falls
  // back to the default account.
  EXPECT_EQ(eng->status_block(NQ, "X", "Y", now)["account"]["key"], "SIM/SIM 1");
}

TEST_F(EngineTest, DayFiguresStartAgainAtTheSessionOpen) {
  // The clock is set before the engine gets its first quote, so everything in this test falls on
  // known trading days.
  now = 1'749'567'600'000;  // 2025-06-10 15:00 UTC, 10:00 in Chicago
  quote(ES, 4999.75, 5000.0);
  pump(ES);
  submit({});
  quote(ES, 5001.0, 5001.25);
  json r = submit({{"side", "sell"}});
  // (5001 - 5000) x 1 x 50 = 50 realised, and two fills at 2.5 make 5 in commission.
  EXPECT_EQ(r["account"]["dayRealized"], 50.0);
  EXPECT_EQ(r["account"]["dayCommission"], 5.0);
  now += 8 * 3'600'000;  // 18:00 in Chicago: the next trading day
  // No fill or pump lies between the clock change and this read, so the new trading day shows up
  // through state alone.
  json st = eng->state(ES, "", "");
  EXPECT_EQ(st["account"]["dayRealized"], 0.0);
  EXPECT_EQ(st["account"]["dayCommission"], 0.0);
  EXPECT_EQ(st["account"]["realized"], 50.0);
  // The balance is net of commission: 100000 + 50 - 5 = 100045. Realised stays at 50 because only
  // the day figures start again.
  EXPECT_EQ(st["account"]["balance"], 100045.0);
}

// ---- the mends ----------------------------------------------------------------------------------

TEST_F(EngineTest, AMarketableLimitFillsAtTheMarket) {
  quote(ES, 4999.75, 5000.0);
  pump(ES);
  // The limit is 10 points above the ask. It is accepted but not filled on submit; the next print
  // fills it at that moment's ask of 5000.25, not at 5010.
  submit({{"type", "limit"}, {"price", 5010.0}});
  quote(ES, 5000.0, 5000.25);
  auto fills = print(ES, 5000.25);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].price, 5000.25);
  // A sell limit placed through the bid fills no better than the bid.
  submit({{"side", "sell"}, {"type", "limit"}, {"price", 4990.0}});
  quote(ES, 4999.5, 4999.75);
  fills = print(ES, 5000.0);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].price, 4999.5);
}

TEST_F(EngineTest, AnOversizedReduceOnlyFillIsCutToThePosition) {
  // Declared before the store, so that the store is destroyed first and the directory after it.
  testing::TempDir dir("qzv-trading");
  store::Store st(dir / "ostrel.sqlite");
  eng = make(&st);
  quote(ES, 4999.75, 5000.0);
  pump(ES);
  json r = submit({{"qty", 2}, {"stopLoss", 4995.0}});
  const std::string stop = r["orders"][0]["id"];
  submit({{"side", "sell"}, {"qty", 1}});  // a plain order: the leg stays at 2
  EXPECT_EQ(order_by_id(stop)["qty"], 2);
  quote(ES, 4994.75, 4995.0);
  // The leg still asks for 2 while only 1 contract is held. The fill is cut to 1 and commission is
  // charged for that 1. The order's own quantity is lowered as well, so the order and its fill
  // agree.
  auto fills = print(ES, 4995.0);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].qty, 1);
  EXPECT_EQ(fills[0].commission, 2.5);
  EXPECT_EQ(fills[0].position, 0);
  EXPECT_EQ(order_by_id(stop)["qty"], 1);
  // Three fills were made: buy 2, sell 1, stop 1. The newest comes first, so rows[0] is the stop.
  auto rows = st.recent_fills(10);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["qty"], 1);
  EXPECT_EQ(rows[0]["position"], 0);
  EXPECT_EQ(rows[0]["order_type"], "stop");
  EXPECT_EQ(rows[0]["account"], "SIM/SIM 1");
  EXPECT_TRUE(rows[0]["pos_known"].is_null());
  // Run on the stored rows, the position goes 2, 1, 0, which makes one finished round of 2
  // contracts. A stop row written with 2 would have ended at -1 and left a round open.
  auto tr = trade_rounds(rows);
  EXPECT_EQ(tr.summary["open"], 0);
  ASSERT_EQ(tr.rounds.size(), 1u);
  EXPECT_EQ(tr.rounds[0]["qty"], 2);
}

TEST_F(EngineTest, AFailedFillRowIsCountedAndTheFillStands) {
  testing::TempDir dir("qzv-trading");
  store::Store st(dir / "ostrel.sqlite");
  eng = make(&st);
  // Closed before the first fill, so the row cannot be stored. The submit must still succeed and
  // the position stand; only the error counter shows the loss.
  st.close();
  quote(ES, 4999.75, 5000.0);
  pump(ES);
  json r = submit({});
  EXPECT_TRUE(r["ok"].get<bool>());
  EXPECT_EQ(r["position"]["qty"], 1);
  EXPECT_EQ(eng->store_errors(), 1);
}

// A disk that refuses the fill rows: the fills stand, their rows wait in order and
// are written once the disk takes them, each once and under the id it was given.
TEST_F(EngineTest, FillRowsTheStoreCannotWriteAreKeptAndWrittenLater) {
  testing::TempDir dir("qzv-trading");
  testing::FaultVfs vfs("qzv-fault-engine");
  store::Options options;
  options.vfs = vfs.name();
  store::Store st(dir / "ostrel.sqlite", options);
  eng = make(&st);
  quote(ES, 4999.75, 5000.0);
  pump(ES);
  // Set only after the store has been opened, so that creating the database is not hit by the full
  // disk.
  vfs.fail_from(testing::FaultVfs::Op::write, 1, SQLITE_FULL);
  std::vector<json> answers;
  answers.push_back(submit({}));
  // settle also makes the order of events certain: without waiting here, the next submit could be
  // answered before the writer had run into the error.
  EXPECT_FALSE(st.settle());  // the writer has met the full disk
  answers.push_back(submit({}));
  answers.push_back(submit({{"side", "sell"}}));
  for (const auto& a : answers) EXPECT_EQ(a["fills"].size(), 1u);
  // Answered while the store could not write: said so (the first one was made
  // before the store had met the disk).
  EXPECT_EQ(answers[1]["stored"], false);
  EXPECT_EQ(answers[2]["stored"], false);
  EXPECT_EQ(position()["qty"], 1);  // the fills stand
  st.settle();
  const std::string note = eng->status_block(ES, "", "", now).value("unstored", "");
  EXPECT_TRUE(note.starts_with("3 fill rows not stored yet: ")) << note;
  EXPECT_EQ(st.recent_fills(10).size(), 3u);  // the readers see them meanwhile

  vfs.clear();
  ASSERT_TRUE(st.settle());
  EXPECT_FALSE(eng->status_block(ES, "", "", now).contains("unstored"));
  // The stored key is present only while rows are waiting, so its absence means that the store has
  // caught up.
  EXPECT_FALSE(submit({{"side", "sell"}}).contains("stored"));
  ASSERT_TRUE(st.settle());
  st.close();
  // A second connection reads the file itself after the store is closed, so rows held only in the
  // store's memory would not be counted.
  SQLite::Database db((dir / "ostrel.sqlite").string(), SQLite::OPEN_READONLY);
  SQLite::Statement rows(db, "SELECT side, position FROM sim_fills ORDER BY id");
  std::vector<std::string> got;
  while (rows.executeStep()) got.push_back(rows.getColumn(0).getString() + std::to_string(rows.getColumn(1).getInt()));
  EXPECT_EQ(got, (std::vector<std::string>{"buy1", "buy2", "sell1", "sell0"}));  // in fill order, once each
}

TEST_F(EngineTest, StatusBlockAndStateForms) {
  quote(ES, 4999.75, 5000.0);
  pump(ES);
  submit({});
  submit({{"type", "limit"}, {"price", 4990.0}});
  json b = eng->status_block(ES, "", "", now);
  std::vector<std::string> keys;
  for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
  // The comparison includes the order of the keys, which the json type keeps as they were
  // inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"account", "symbol", "position", "orders", "working", "events", "seqEpoch",
                                            "simOnly"}));
  EXPECT_EQ(b["working"], 1);
  EXPECT_EQ(b["orders"][0].size(), 10u);
  ASSERT_EQ(b["events"].size(), 1u);
  // Orders and fills draw on one sequence: the market order took 1, so its fill is 2.
  EXPECT_EQ(b["events"][0]["seq"], 2);
  EXPECT_EQ(eng->active_symbols(), std::vector<std::string>{ES});
  json st = eng->state("", "", "");
  // Without a symbol there is no single position to show, yet the positions list still holds the
  // account's open one.
  EXPECT_TRUE(st["position"].is_null());
  EXPECT_EQ(st["positions"].size(), 1u);
  EXPECT_EQ(st["history"].size(), 1u);
  EXPECT_EQ(st["fills"].size(), 1u);
}


// ---- answers written as text -----------------------------------------------------------------

// The text answers against the tree answers, byte for byte: two engines on one
// clock take the same steps, one answering trees (written by the station's compact
// writer, with the tail added as with_route would), the other text.
struct TwinEngines {
  config::Settings settings;
  int64_t now = T0;
  std::unique_ptr<Engine> tree;
  std::unique_ptr<Engine> text;
  // One tape without a symbol: printing a second contract would pass it the first one's prints
  // too.
  Tape tape;
  // Text to be added at the end of the answer's object, hence the leading comma. Its members and
  // their order must match what with_tail adds to the tree, or the bytes differ.
  static constexpr std::string_view TAIL = R"(,"route":"sim","live":false)";

  TwinEngines(store::Store* tree_store = nullptr, store::Store* text_store = nullptr) {
    settings.set("sim_accounts", json::array({"SIM 1", json{{"broker", "Apex"}, {"account", "PA-7"}}}));
    // 2.1 has no exact binary form, so the commission sums also test that both writers print such
    // numbers alike.
    settings.set("sim_commission", 2.1);
    // Both clocks capture this, so the struct must stay where it was created. One shared now keeps
    // the stamps of the two engines equal.
    tree = std::make_unique<Engine>(settings, tree_store, [this] { return now; });
    text = std::make_unique<Engine>(settings, text_store, [this] { return now; });
  }
  static std::string with_tail(const json& answer) {
    json j = answer;
    j["route"] = "sim";
    j["live"] = false;
    return json_out::compact(j);
  }
  void quote(const std::string& sym, double bid, double ask, double last) {
    tree->set_quote(sym, Quote{bid, ask, last});
    text->set_quote(sym, Quote{bid, ask, last});
  }
  void print(const std::string& sym, double px) {
    now += 1;
    tape.add(now, px);
    // Without a quote in the call, both engines work with the one set earlier through set_quote.
    tree->pump(sym, tape.t, tape.p, std::nullopt, now);
    text->pump(sym, tape.t, tape.p, std::nullopt, now);
  }
  // Both answers of one submit: (tree form, text form).
  std::pair<std::string, std::string> submit(json b) {
    if (!b.contains("symbol")) b["symbol"] = ES;
    SubmitArgs a = args_of(b);
    if (b.contains("broker")) a.broker = b["broker"].get<std::string>();
    // Both engines take the step from the same arguments. Running it on only one would shift its
    // sequence, and later ids would no longer match.
    return {with_tail(tree->submit(a)), text->submit_text(a, TAIL)};
  }
  std::pair<std::string, std::string> cancel(const std::string& symbol, const std::string& id,
                                             const std::string& account = "") {
    return {with_tail(tree->cancel(symbol, id, "", account, now)), text->cancel_text(symbol, id, "", account, now, TAIL)};
  }
};

TEST(TextAnswers, EveryStepAnswersTheBytesOfTheTreeForm) {
  TwinEngines twins;
  twins.quote(ES, 4999.75, 5000.0, 5000.0);
  twins.print(ES, 5000.0);  // the first pump only sets the cursor
  struct Step {
    std::string name;
    std::function<std::pair<std::string, std::string>()> run;
  };
  // Captures the body by value because the step runs later, when the argument is gone.
  auto sub = [&](json b) { return [&twins, b] { return twins.submit(b); }; };
  // The id of the n-th order both engines made (their sequences run in step).
  auto order_id = [&](int seq) { return "o" + twins.text->tag() + "-" + std::to_string(seq); };
  // The steps build on one another, so their order matters: bought 2, then 1 with a bracket, makes
  // a long of 3; the sell of 7 turns it into a short of 4. Moving a step changes what the later
  // ones answer.
  const std::vector<Step> steps = {
      {"a market buy that fills", sub({{"type", "market"}, {"qty", 2}})},
      {"a resting limit", sub({{"type", "limit"}, {"price", 4990.0}})},
      {"a second resting limit with a name to escape",
       sub({{"type", "limit"}, {"price", 4989.5}, {"oco", "grün \"a\\b\"\t\u00e9"}})},
      {"a stop above the market", sub({{"type", "stop"}, {"stopPrice", 5010.25}, {"side", "buy"}})},
      {"a stop-limit", sub({{"type", "stoplimit"}, {"stopPrice", 4980.0}, {"price", 4979.75}, {"side", "sell"}})},
      {"an order at the bid", sub({{"type", "bid"}})},
      {"a bracket entry with automation",
       sub({{"type", "market"}, {"stopLoss", 4990.0}, {"takeProfit", 5020.0}, {"trailTicks", 8},
            {"beTriggerTicks", 4}, {"beOffsetTicks", 1}})},
      {"a reduce-only sell", sub({{"type", "limit"}, {"side", "sell"}, {"price", 5030.0}, {"reduceOnly", true}})},
      {"a sell through the long: realised, reversed", sub({{"type", "market"}, {"side", "sell"}, {"qty", 7}})},
      {"a contract whose name needs escapes", sub({{"symbol", "NQ \"front\" \\ \u00fc\x01"}, {"type", "limit"},
                                                   {"price", 21000.0}})},
      {"the other account", sub({{"broker", "Apex"}, {"account", "PA-7"}, {"type", "limit"}, {"price", 4970.0}})},
      {"a refused submit", sub({{"symbol", "ZZ 1"}})},
      {"a refused quantity", sub({{"qty", 51}})},
      {"cancel one by id", [&] { return twins.cancel(ES, order_id(2)); }},
      {"cancel an order no longer working", [&] { return twins.cancel(ES, order_id(2)); }},
      {"cancel an unknown id", [&] { return twins.cancel(ES, "o-nope"); }},
      {"cancel without id or symbol", [&] { return twins.cancel("", ""); }},
      {"cancel every working order of the contract", [&] { return twins.cancel(ES, ""); }},
      {"cancel with nothing left", [&] { return twins.cancel(ES, ""); }},
      {"cancel on an unknown account", [&] { return twins.cancel(ES, "", "SIM 9"); }},
      {"a market order after the prints moved", [&] {
         // Both engines get the new market before the buy of 3, which closes part of the short at
         // the new ask of 5003.50.
         twins.quote(ES, 5003.25, 5003.5, 5003.25);
         twins.print(ES, 5003.25);
         return twins.submit({{"type", "market"}, {"side", "buy"}, {"qty", 3}});
       }},
  };
  std::map<std::string, json> answers;
  for (const auto& step : steps) {
    const auto [want, got] = step.run();
    // Compares the raw text first, since two texts can differ in key order, number form or escapes
    // and still parse to equal values.
    EXPECT_EQ(got, want) << step.name;
    answers[step.name] = json_out::parse(got);
    EXPECT_EQ(answers[step.name], json_out::parse(want)) << step.name;
  }
  // The steps reached the forms they name.
  const json& many = answers["a reduce-only sell"];
  EXPECT_GE(many["orders"].size(), 7u) << many.dump();  // the bracket's legs among them
  EXPECT_EQ(many["position"]["qty"], 3);
  const json& reversed = answers["a sell through the long: realised, reversed"];
  EXPECT_EQ(reversed["position"]["qty"], -4);
  EXPECT_NE(reversed["account"]["commission"], 0.0);
  EXPECT_GE(reversed["cancelled"], 0);
  const json& all = answers["cancel every working order of the contract"];
  EXPECT_TRUE(all["order"].is_null());
  EXPECT_GE(all["cancelled"], 2);
  // An empty list has to be written as an array, not as null or a missing key.
  EXPECT_EQ(all["orders"], json::array());
  EXPECT_EQ(answers["a contract whose name needs escapes"]["ok"], true);
  EXPECT_EQ(answers["a refused submit"]["ok"], false);
  EXPECT_EQ(answers["cancel an unknown id"]["ok"], false);
  EXPECT_NE(answers["a market order after the prints moved"]["account"]["realized"], 0.0);
}

// The full form of an order is kept as text and used again while its fields stay
// the same: every change of a field, and a copy changed apart, is written anew.
TEST(TextAnswers, AnOrderWrittenAgainAfterAChangeWritesTheChange) {
  auto text_of = [](const Order& o) {
    std::string out;
    json_out::CompactWriter w(out);
    o.write_payload(w);
    return out;
  };
  Order o;
  o.id = "o1-1";
  o.account = "SIM 1";
  o.symbol = ES;
  o.side = "buy";
  o.type = "limit";
  o.qty = 1;
  o.price = 4990.0;
  o.created = 1;
  o.updated = 1;
  ASSERT_EQ(text_of(o), json_out::compact(o.payload()));
  ASSERT_EQ(text_of(o), json_out::compact(o.payload()));  // the kept text
  // The changes add up on one order. Minus zero followed by zero is the hard pair: the two compare
  // equal with ==, yet are written differently, so a plain comparison would wrongly keep the old
  // text.
  const std::vector<std::pair<std::string, std::function<void(Order&)>>> changes = {
      {"id", [](Order& x) { x.id = "o1-2"; }},
      {"account", [](Order& x) { x.account = "Apex:PA-7"; }},
      {"symbol", [](Order& x) { x.symbol = "NQ 09-26"; }},
      {"side", [](Order& x) { x.side = "sell"; }},
      {"type", [](Order& x) { x.type = "stop"; }},
      {"origin", [](Order& x) { x.origin = "bid"; }},
      {"qty", [](Order& x) { x.qty = 3; }},
      {"price", [](Order& x) { x.price = 4990.25; }},
      {"price to minus zero", [](Order& x) { x.price = -0.0; }},
      {"price back to zero", [](Order& x) { x.price = 0.0; }},
      {"price gone", [](Order& x) { x.price.reset(); }},
      {"stop price", [](Order& x) { x.stop_price = 5010.0; }},
      {"status", [](Order& x) { x.status = "filled"; }},
      {"created", [](Order& x) { x.created = 2; }},
      {"updated", [](Order& x) { x.updated = 3; }},
      {"fill price", [](Order& x) { x.fill_price = 4990.5; }},
      {"oco with escapes", [](Order& x) { x.oco = "gr\u00fcn \"a\""; }},
      {"parent", [](Order& x) { x.parent = "o1-0"; }},
      {"stop loss", [](Order& x) { x.stop_loss = 4980.0; }},
      {"take profit", [](Order& x) { x.take_profit = 5020.0; }},
      {"trail", [](Order& x) { x.trail_ticks = 8; }},
      {"break-even trigger", [](Order& x) { x.be_trigger_ticks = 4; }},
      {"break-even offset", [](Order& x) { x.be_offset_ticks = 1; }},
      {"reduce only", [](Order& x) { x.reduce_only = true; }},
      {"reason", [](Order& x) { x.reason = std::string(REASON_USER); }},
  };
  for (const auto& [name, change] : changes) {
    change(o);
    EXPECT_EQ(text_of(o), json_out::compact(o.payload())) << name;
    // The second call finds the fields unchanged and can use the kept text, which must now be the
    // new one.
    EXPECT_EQ(text_of(o), json_out::compact(o.payload())) << name << ", written again";
  }
  // A copy shares the kept text until one of them changes.
  Order copy = o;
  // Changes the copy alone. The original must go on writing its quantity of 3, so a change in one
  // must not reach the text the other uses.
  copy.qty = 9;
  EXPECT_EQ(text_of(copy), json_out::compact(copy.payload()));
  EXPECT_EQ(text_of(o), json_out::compact(o.payload()));
  EXPECT_NE(text_of(o), text_of(copy));
}

// With fill rows the store cannot write yet, both forms say so alike.
TEST(TextAnswers, AnAnswerWhileTheStoreIsBehindSaysSoInBothForms) {
  testing::TempDir dir("qzv-trading");
  // One faulty file system per store, under different names, so both stores can be made to fail
  // alike. They are declared before the stores, which use them, and so are destroyed after them.
  testing::FaultVfs vfs_a("qzv-fault-text-a"), vfs_b("qzv-fault-text-b");
  store::Options oa, ob;
  oa.vfs = vfs_a.name();
  ob.vfs = vfs_b.name();
  store::Store sa(dir / "a.sqlite", oa), sb(dir / "b.sqlite", ob);
  // Declared after the stores, so the engines that hold pointers to them are destroyed first.
  TwinEngines twins(&sa, &sb);
  twins.quote(ES, 4999.75, 5000.0, 5000.0);
  twins.print(ES, 5000.0);
  vfs_a.fail_from(testing::FaultVfs::Op::write, 1, SQLITE_FULL);
  vfs_b.fail_from(testing::FaultVfs::Op::write, 1, SQLITE_FULL);
  twins.submit({});
  // Both stores must have met the full disk before the next submit; otherwise one answer might
  // carry the stored flag and the other not.
  EXPECT_FALSE(sa.settle());
  EXPECT_FALSE(sb.settle());
  const auto [want, got] = twins.submit({});
  EXPECT_EQ(got, want);
  EXPECT_EQ(json_out::parse(got)["stored"], false);
  vfs_a.clear();
  vfs_b.clear();
  EXPECT_TRUE(sa.settle());
  EXPECT_TRUE(sb.settle());
  const auto [want2, got2] = twins.submit({{"side", "sell"}});
  EXPECT_EQ(got2, want2);
  EXPECT_FALSE(json_out::parse(got2).contains("stored"));
}

}  // namespace
}  // namespace qzv::trading
