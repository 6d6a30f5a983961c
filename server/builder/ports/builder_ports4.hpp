#pragma once
// The order-book port: the live book, the heatmap history and the tape read through
// price ladders; traded ladders and a zigzag of the tape; imbalance zones and the
// zones a bar close broke. Heavy seeds spend work units under a budget per payload
// object, so a burst of new strategies never stalls the one-second tick.
//
// Every price inside the port is a whole tick (price / tick size, half to even).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "builder/engine/builder_node.hpp"
#include "builder/engine/builder_payloads.hpp"
#include "builder/engine/builder_portarg.hpp"
#include "market/domhistory.hpp"

namespace qzv::series {
struct Bar;
}

namespace qzv::builder_ports4 {

using qzv::json;
using builder::PortArg;
using builder::PortCall;

inline constexpr int64_t SEED_BUDGET = 60000;
inline constexpr int64_t PRINTS_PER_UNIT = 10;
inline constexpr int64_t LOOP_PRINTS_PER_UNIT = 3;
inline constexpr int64_t THICK_UNITS = 16;
inline constexpr int64_t REPLAY_UNITS = 4;
inline constexpr size_t _SPENT_KEEP = 8;
inline constexpr double RATIO_CAP = 999.0;
inline constexpr double KNOWN_FRAC = 0.6;
inline constexpr double WALL_XFOLD = 5.0;
inline constexpr int WALL_WIDTH = 3;
inline constexpr size_t ZIG_LEGS = 16;
inline constexpr size_t STRUCK_KEEP = 128;

using domhistory::C_ASK;
using domhistory::C_ASKS;
using domhistory::C_BID;
using domhistory::C_BIDS;
using domhistory::C_LAST;
using domhistory::C_TS;
using domhistory::C_VBUY;
using domhistory::C_VOL;
using domhistory::C_VSELL;

// A size: empty means out of view, 0 means in view and empty.
using Size = std::optional<double>;

// ---------------------------------------------------------------------------
// Payloads (immutable, shared by identity within a tick)

using builder::DomPayload;
using builder::LiveBook;
using builder::TapeSlice;

// A traded ladder: tick -> [sold, bought, prints].
struct Cell {
  int64_t sold = 0, bought = 0, prints = 0;
  bool operator==(const Cell&) const = default;
};
using Cells = std::map<int64_t, Cell>;
struct TradedLadder : builder::Payload {
  Cells cells;
};

// The node timeframe's closed bars (the context's own list).
struct ClosedBars : builder::Payload {
  std::shared_ptr<const std::vector<series::Bar>> bars;
};

// ---------------------------------------------------------------------------
// Price ladders

struct Ladder {
  std::map<int64_t, double> bids, asks;
  std::optional<int64_t> bb, db, ba, da;
  std::map<int64_t, std::pair<double, int64_t>> extra;  // last-seen (size, column start)

  bool crossed() const { return bb && ba && *bb >= *ba; }
  Size size(int64_t t) const;
  Size side_size(bool below, int64_t t) const;
};
Ladder _book_ladder(const LiveBook& book, double tick);
Ladder _col_ladder(const domhistory::DomColumn& col);

struct RangeLadder {
  int64_t lo = 0, hi = 0;
  std::optional<std::vector<Size>> bids, asks;
  std::optional<int64_t> bb, ba;

  bool crossed() const { return bb && ba && *bb >= *ba; }
  Size size(int64_t t) const;
  Size side_size(bool below, int64_t t) const;
};
RangeLadder _range_ladder(const domhistory::DomColumn& col, int64_t lo, int64_t hi);

Size _flat_size(const domhistory::FlatBook& flat, int64_t t, bool descending);
Size _side_size_col(const domhistory::DomColumn& col, bool below, int64_t t);
std::optional<std::vector<Size>> _flat_range(const domhistory::FlatBook& flat, bool below, int64_t lo, int64_t hi);
size_t _first_after(const std::vector<domhistory::DomColumn>& cols, int64_t ts);
bool _snap(const domhistory::DomColumn& col);
const std::vector<domhistory::DomColumn>& _cols(const PortArg& src);
// a >= b within the tolerance of _eq.
bool _ge(double a, double b);
int64_t price_tick(double price, double tick);

// ---------------------------------------------------------------------------
// Tape operations

std::pair<int64_t, int64_t> split(int64_t qty, int side);  // (sold, bought)
int64_t tape_from(const TapeSlice* tape);
// Prints first .. end - 1 into (sign 1) or out of (sign -1) the cells; with `after`
// only prints later than it. Answers the number of prints in the clamped range.
int64_t add_prints(Cells& cells, const TapeSlice& tape, int64_t first, int64_t end, double tick, int sign = 1,
                   std::optional<int64_t> after = std::nullopt);
// (newest print time or nothing, prints at that time).
std::pair<std::optional<int64_t>, int64_t> tape_mark(const TapeSlice& tape);
size_t tape_after(const TapeSlice& tape, std::optional<int64_t> wm_ts, int64_t wm_n);
size_t first_at_or_after(const TapeSlice& tape, int64_t t);
size_t first_after(const TapeSlice& tape, int64_t t);

struct ZigLeg {
  int64_t start, end, startTs, endTs;
  int dir;
  bool operator==(const ZigLeg&) const = default;
};
struct PrintZigzag : builder::Payload {
  int64_t rev = 1;
  int dir = 0;
  std::optional<int64_t> hi, lo, start, ext;
  int64_t hiTs = 0, loTs = 0, startTs = 0, extTs = 0;
  std::shared_ptr<const std::vector<ZigLeg>> legs = std::make_shared<const std::vector<ZigLeg>>();
  json to_json() const;
};
PrintZigzag zig_new(double rev);
void zig_feed(PrintZigzag& z, int64_t t, int64_t ts);
std::pair<int64_t, int64_t> zig_run(PrintZigzag& z, const TapeSlice& tape, int64_t first, double tick);
// A copy with its own leg list.
std::shared_ptr<PrintZigzag> zig_copy(const PrintZigzag& z);

// ---------------------------------------------------------------------------
// Zones

using Zone = std::tuple<int, int64_t, int64_t>;  // (side, lo, hi)
int imbalance(double sold, double bought, double xfold, double min_vol);
std::vector<Zone> _zones_of(const std::map<int64_t, int>& imb, int stack, int gap);
bool overlaps_struck(const Zone& z, const std::vector<Zone>& struck);

// ---------------------------------------------------------------------------
// Walls and bands

// A named argument as a number (def when missing or not a number) or as a text.
double _kw_num(const PortCall& call, const char* key, double def);
std::string _kw_text(const PortCall& call, const char* key, const char* def);

// A span's surroundings by rule: the env (null when it cannot be measured) and the
// share of the surroundings that was in view.
struct Env {
  std::optional<double> env;
  double known = 0;
};
// The sizes of the ticks base .. base + v.size() - 1, read once from a ladder.
struct SizeRow {
  int64_t base = 0;
  std::vector<Size> v;
  Size size(int64_t t) const {
    const int64_t i = t - base;
    return i >= 0 && i < static_cast<int64_t>(v.size()) ? v[static_cast<size_t>(i)] : std::nullopt;
  }
};
// `below`: the span lies on the bid side (the price above it). `stop`: the last tick
// of "wallside"'s surroundings toward the price.
Env _env(const Ladder& L, const std::string& rule, int64_t lo, int64_t hi, int env_k, bool below,
         std::optional<int64_t> stop, std::optional<double> avg);
Env _env(const RangeLadder& L, const std::string& rule, int64_t lo, int64_t hi, int env_k, bool below,
         std::optional<int64_t> stop, std::optional<double> avg);
Env _env_of(const SizeRow& row, const std::string& rule, int64_t lo, int64_t hi, int env_k, bool below,
            std::optional<int64_t> stop, std::optional<double> avg);
bool _qualifies(Size v, double threshold, double min_size);
// Levels of a visible window (from the best level outward) that belong to a wall run.
std::vector<bool> _wall_mask_ext(const std::vector<double>& vals, Size left, Size right);
// Mean of the visible levels (walls left out); scope "both" or the scan side only.
std::optional<double> _visible_avg(const Ladder& L, int levels, const std::string& scope, bool below);
// The same for one heatmap column, read from its flat arrays.
std::optional<double> _col_avg(const domhistory::DomColumn& col, int levels, const std::string& scope, bool below);
// Fills the ladder's last-seen levels for the wanted ticks; answers the columns visited.
int64_t _last_seen(const DomPayload& dom, Ladder& L, std::vector<int64_t> wanted);
struct Liquid {
  std::optional<int64_t> tick;
  std::optional<bool> dark;
  std::optional<std::string> note;
};
Liquid _liquid(const Ladder& L, bool below, int64_t near, std::optional<double> dark_thr);

// ---------------------------------------------------------------------------
// History walks: band age and level presence

// A column test: true (holds), false (fails: part of a hole), null (out of view).
using ColTest = std::optional<bool>;
struct SinceWalk {
  std::optional<int64_t> since;
  bool complete = false;
  int64_t headBad = 0;
  std::optional<int64_t> cover;
  int64_t work = 0;
  bool bridged = false;
};
// Since when `test` held over the closed columns 0 .. end - 1 (the open column, index
// end, counts as good) without a hole longer than gap ms; one sample per `sample` ms,
// the ends of a hole found column by column. Each test runs once and costs `unit`.
SinceWalk _since_walk(const std::vector<domhistory::DomColumn>& cols, size_t end,
                      const std::function<ColTest(const domhistory::DomColumn&)>& test, int64_t gap, int64_t sample,
                      int64_t unit);
// Did a print trade at or beyond the near edge in the columns starting from .. upto?
std::optional<bool> _lid(const std::vector<domhistory::DomColumn>& cols, int64_t upto, int64_t from, bool below,
                         int64_t near_edge, double tick);

// Indices j >= first of the prints within the span lo..hi widened by pad ticks (and
// half a tick on each side, for prices rounded onto the edge ticks).
std::vector<size_t> span_prints(const TapeSlice& tape, size_t first, int64_t lo, int64_t hi, double pad, double tick);

// ---------------------------------------------------------------------------
// The port

// The answer of an op: a JSON map, and typed results a node continues (ladders,
// zigzags) beside it.
struct BookResult : builder::Payload {
  json data = json::object();
  std::shared_ptr<const TradedLadder> levels;  // tapeagg
  std::shared_ptr<const PrintZigzag> zig;      // tapepath
};

// The dispatcher: op, source and further arguments.
PortArg book_port(const PortCall& call);

// The seed budget's table (exposed for tests).
int64_t _estimate(const std::string& op, const PortCall& call);
std::optional<std::string> _sig(const PortArg& src);
int64_t _spent_of(uint64_t id, const std::string& sig);  // work spent on that payload and signature
void _charge(uint64_t id, const std::string& sig, int64_t work);
void _spent_reset();
size_t _spent_size();

}  // namespace qzv::builder_ports4
