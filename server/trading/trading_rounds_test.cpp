// The fill-row arithmetic over hand-made sim_fills rows.
#include <gtest/gtest.h>

#include "trading/trading.hpp"

namespace qzv::trading {
namespace {

struct RowSpec {
  int64_t id;
  std::string side;
  int64_t qty;
  double price;
  int64_t position = 0;
  json pos_known = nullptr;
  double commission = 0.0;
  std::string account = "SIM/SIM 1";
  std::string symbol = "MES 09-26";
};

std::vector<json> rows_of(const std::vector<RowSpec>& specs) {
  std::vector<json> rows;
  for (const auto& s : specs) {
    json r = json::object();
    r["id"] = s.id;
    r["ts"] = 1000 * s.id;
    r["account"] = s.account;
    r["symbol"] = s.symbol;
    r["side"] = s.side;
    r["qty"] = s.qty;
    r["price"] = s.price;
    r["order_id"] = "";
    r["order_type"] = "market";
    r["commission"] = s.commission;
    r["realized"] = 0.0;
    r["position"] = s.position;
    r["avg_price"] = 0.0;
    r["pos_known"] = s.pos_known;
    rows.push_back(r);
  }
  // The store answers newest first.
  std::reverse(rows.begin(), rows.end());
  return rows;
}

TEST(TradeRounds, OneEpisodeWithVolumeWeightedEntry) {
  auto rows = rows_of({{1, "buy", 1, 5000, 1}, {2, "buy", 2, 5003, 3}, {3, "sell", 3, 5006, 0}});
  auto tr = trade_rounds(rows);
  ASSERT_EQ(tr.rounds.size(), 1u);
  const json& r = tr.rounds[0];
  EXPECT_EQ(r["side"], "long");
  EXPECT_EQ(r["qty"], 3);
  EXPECT_EQ(r["entryPx"], 5002.0);
  EXPECT_EQ(r["exitPx"], 5006.0);
  EXPECT_EQ(r["pnl"], 60.0);
  EXPECT_EQ(r["entryTs"], 1000);
  EXPECT_EQ(r["exitTs"], 3000);
  EXPECT_EQ(r["durationMs"], 2000);
  EXPECT_EQ(r["priced"], true);
  EXPECT_EQ(tr.summary["open"], 0);
  EXPECT_EQ(tr.summary["winrate"], 100.0);
  EXPECT_EQ(tr.summary["curve"], json::parse("[[3000, 60.0]]"));
}

TEST(TradeRounds, AReversingRowClosesOneAndOpensTheNext) {
  auto rows = rows_of({{1, "buy", 2, 5000, 2}, {2, "sell", 3, 5001, -1}});
  auto tr = trade_rounds(rows);
  ASSERT_EQ(tr.rounds.size(), 1u);
  EXPECT_EQ(tr.rounds[0]["qty"], 2);
  EXPECT_EQ(tr.rounds[0]["pnl"], 10.0);
  EXPECT_EQ(tr.summary["open"], 1);
  auto fh = fills_history(rows);
  EXPECT_EQ(fh.rows[0]["pnl"], 10.0);  // the sell, newest first as given
  EXPECT_EQ(fh.rows[1]["pnl"], 0.0);
  EXPECT_EQ(fh.summary["closed"], 1);
  EXPECT_EQ(fh.summary["wins"], 1);
}

TEST(TradeRounds, FeesFromTheRowOrPerContract) {
  auto rows = rows_of({{1, "buy", 2, 5000, 2, nullptr, 0.0}, {2, "sell", 2, 5001, 0, nullptr, 4.2}});
  auto tr = trade_rounds(rows, 2.5);
  ASSERT_EQ(tr.rounds.size(), 1u);
  EXPECT_EQ(tr.rounds[0]["commission"], 9.2);
  EXPECT_EQ(tr.rounds[0]["pnlNet"], 0.8);
  EXPECT_EQ(trade_rounds(rows).rounds.size(), 1u);
}

TEST(TradeRounds, HalfEpisodesAndUnknownInstruments) {
  // A marked first row with a position before of 2: its exits end a half episode.
  auto rows = rows_of({{1, "sell", 1, 5000, 1, 1, 0, "Sim101"},
                       {2, "sell", 1, 5001, 0, 1, 0, "Sim101"},
                       {3, "buy", 1, 5000, 1, 1, 0, "Sim101"},
                       {4, "sell", 1, 5002, 0, 1, 0, "Sim101"}});
  auto tr = trade_rounds(rows);
  ASSERT_EQ(tr.rounds.size(), 1u);
  EXPECT_EQ(tr.rounds[0]["entryTs"], 3000);
  // A sell with position 0 first in a paper window never closes.
  auto open = trade_rounds(rows_of({{1, "sell", 1, 5000, 0}}));
  EXPECT_TRUE(open.rounds.empty());
  EXPECT_EQ(open.summary["open"], 1);
  auto unknown = rows_of({{1, "buy", 1, 10, 1, nullptr, 1.0, "SIM/SIM 1", "ZZZ 1"},
                          {2, "sell", 1, 11, 0, nullptr, 1.0, "SIM/SIM 1", "ZZZ 1"}});
  auto ur = trade_rounds(unknown);
  ASSERT_EQ(ur.rounds.size(), 1u);
  EXPECT_EQ(ur.rounds[0]["pnl"], 0.0);
  EXPECT_EQ(ur.rounds[0]["priced"], false);
  auto uh = fills_history(unknown);
  EXPECT_EQ(uh.summary["commission"], 2.0);
  EXPECT_EQ(uh.summary["closed"], 0);
}

TEST(TradeRounds, WriteOrderByIdElseByTime) {
  auto rows = rows_of({{1, "buy", 1, 5000, 1}, {2, "sell", 1, 5004, 0}});
  rows[0]["ts"] = 1;  // the sell's stamp before the buy's: ids still rule
  auto tr = trade_rounds(rows);
  ASSERT_EQ(tr.rounds.size(), 1u);
  EXPECT_EQ(tr.rounds[0]["side"], "long");
  for (auto& r : rows) r.erase("id");
  auto by_time = journal_order(rows);
  EXPECT_EQ(by_time[0]["side"], "sell");
}

TEST(FlatStart, CutsAtProvenFlatPoints) {
  // Unmarked bridge rows: the live position anchors the cut.
  auto bridge = rows_of({{1, "sell", 1, 5000, 0, nullptr, 0, "Sim101"},
                         {2, "buy", 1, 5000, 0, nullptr, 0, "Sim101"},
                         {3, "buy", 1, 5001, 0, nullptr, 0, "Sim101"},
                         {4, "sell", 1, 5002, 0, nullptr, 0, "Sim101"}});
  LiveLookup one = [](const std::string&, const std::string&) { return std::optional<int64_t>(1); };
  auto fs = flat_start_states(bridge, one);
  EXPECT_EQ(fs.states.at({"Sim101", "MES 09-26"}), "cut");
  ASSERT_EQ(fs.rows.size(), 3u);
  EXPECT_EQ(fs.rows.back()["id"], 2);  // input order kept: newest first
  // A live position that no suffix matches drops the key's rows.
  LiveLookup five = [](const std::string&, const std::string&) { return std::optional<int64_t>(5); };
  auto none = flat_start_states(bridge, five);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(none.states.at({"Sim101", "MES 09-26"}), "cut");
  // No lookup and no row that holds: unknown, nothing dropped.
  auto unknown = flat_start_states(bridge);
  EXPECT_EQ(unknown.states.at({"Sim101", "MES 09-26"}), "unknown");
  EXPECT_EQ(unknown.rows.size(), 4u);
  // Paper rows start flat.
  auto paper = flat_start_rows(rows_of({{1, "buy", 1, 5000, 1}, {2, "sell", 1, 5001, 0}}));
  EXPECT_TRUE(paper.second);
  EXPECT_EQ(paper.first.size(), 2u);
  // A paper window whose first row is a close: cut after it.
  auto cut = flat_start_states(rows_of({{1, "sell", 1, 5000, 0}, {2, "buy", 1, 5000, 1}, {3, "sell", 1, 5001, 0}}));
  EXPECT_EQ(cut.states.at({"SIM/SIM 1", "MES 09-26"}), "cut");
  EXPECT_EQ(cut.rows.size(), 2u);
}

}  // namespace
}  // namespace qzv::trading
