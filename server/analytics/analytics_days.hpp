#pragma once
// The analytics window's market side: whether the station's own price of a market
// is live now (the one verdict the window's footer, the builder, the auto mode and
// the AI level alerts share, so that nothing rings on the simulator or on a
// stalled bridge), the window's live answer with the price path since its last
// poll, and small value readers the builder and the analytics services share.
//
// Everything here is pure: no network, no clock of its own (the caller passes
// now), no state. The feed verdict and the live answer run on the event loop and
// read a market state's print arrays through one snapshot, so the stamps and the
// prices they see come from one array generation.
#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sessions.hpp"
#include "market/analytics.hpp"
#include "platform/json_out.hpp"

namespace qzv::tvdata {
struct Candles;
}

namespace qzv::hub {
class SymbolState;
}

namespace qzv::analytics_days {

// The newest print may be at most this many seconds old.
inline constexpr int64_t LIVE_FRESH_S = 600;
// The measured feed lag corrects the stamp age only up to this many seconds either way.
inline constexpr int64_t LIVE_SKEW_MAX_S = 300;
// Prints looked at for one path.
inline constexpr size_t LIVE_PRINTS_MAX = 200000;

inline constexpr std::string_view NO_LIVE = "the station has no live %s feed right now";
inline constexpr std::string_view NO_SHARE_CONSENT = "no consent to the transfer to TradingView";
inline constexpr std::string_view NOT_A_ROOT = "%s is not an instrument of the station";

// (code, reason); both empty when the price is live.
struct FeedVerdict {
  std::string code;
  std::string reason;
  bool live() const { return code.empty(); }
};

// Whether the state's newest price is live now, and why not: "none", "off",
// "consent", "disconnected", "sim" or "stale" with the sentence the window shows.
// feed: the hub's feed status block; crypto: the stream's crypto block. A field
// that is missing or not exactly true counts as not so.
FeedVerdict feed_refusal(std::string_view root, const hub::SymbolState* state, const json& feed,
                         const json& crypto, int64_t now_ms);

// The live route's document: the verdict's refusal, or the newest price with the
// path since after_ms (0: a fresh start), followed by the share fields.
json live_answer(std::string_view root, const hub::SymbolState* state, int64_t after_ms, const json& feed,
                 const json& crypto, int64_t now_ms, const json& consent);

// {share: true} for a consent that is exactly true, else {share: false, shareReason}.
json share_fields(const json& consent);

// The price's way between two polls in at most four points: first, lowest,
// highest and last (each once, in the order they happened), non-finite prices
// skipped, a price equal to the one before left out.
std::vector<double> path(std::span<const double> prices, size_t start, size_t end);

// The state's measured feed lag in ms (positive when stamps lag), 0 without one.
int64_t lag_ms(const hub::SymbolState& state);
// Ms since the newest live print arrived, at least 0; empty when none arrived in
// this process.
std::optional<int64_t> seen_ms(const hub::SymbolState& state, int64_t now_ms);
// Age by the stamp with the lag (limited to LIVE_SKEW_MAX_S) taken out, at least 0.
int64_t stamp_age_ms(const hub::SymbolState& state, int64_t newest_stamp, int64_t now_ms);
// The age the verdict judges: the stamp age, raised to the arrival age when known.
int64_t arrival_age_ms(const hub::SymbolState& state, int64_t newest_stamp, int64_t now_ms);

// The first blank-separated word of the contract is a crypto pair's root.
bool crypto_contract(std::string_view symbol);

// A positive finite price, or empty: 0, negatives, NaN, infinities, booleans,
// null and text that is no number are unknown; text holding a number counts.
std::optional<double> builder_pos(const json& value);


// ---------------------------------------------------------------------------
// Markets and trading days of the analytics window.

inline constexpr int DEFAULT_DAYS = 30;
inline constexpr int MIN_DAYS = 5;
inline constexpr int MAX_DAYS = 45;
inline constexpr int64_t MAX_ROW_TICKS = 1000000;
inline constexpr int RETRY_AFTER_S = 20;

struct Timeframe {
  std::string_view name;
  int64_t step_s;  // 0: daily candles only
};
inline constexpr std::array<Timeframe, 5> TIMEFRAMES{
    {{"1d", 0}, {"4h", 14400}, {"1h", 3600}, {"15m", 900}, {"5m", 300}}};
inline constexpr std::string_view TF_ERROR = "tf must be one of 1d, 4h, 1h, 15m, 5m";
inline constexpr std::string_view SESSION_NOTE_CME =
    "CME trading day 17:00-16:00 CT - a holiday session is booked to the next trading day, as the exchange does";

// An error that carries the window's HTTP answer. what() is the message.
struct AnalyticsError : std::runtime_error {
  int status;
  std::string code;
  std::string message;
  std::string root;
  AnalyticsError(int status, std::string code, std::string message, std::string root = {});
  // {"ok":false,"code":..,"error":..,"root":..} compact, non-ASCII escaped, with
  // "retryAfterS" only for 503.
  std::string body() const;
};

struct DayRule {
  std::string_view tz;
  int roll_min;  // local minute at which the next trading day begins; 0: calendar day
  bool adjust;
  int delay_min;
  int close_min;
  std::string_view note;
};
// The day rule of a TradingView exchange prefix; nullptr for an unknown one.
const DayRule* day_rule(std::string_view exchange);

struct Spec {
  std::string root;
  std::string exchange;
  std::string symbol;
  double tick = 0.0;
  int decimals = 0;
  std::string label;
  std::string tz;
  int roll_min = 0;
  bool adjust = false;
  int delay_min = 0;
  std::string note;
  int close_min = 0;
  std::string tv() const { return exchange + ":" + symbol; }
};

// The market of a query: root trimmed, else the root of symbol; letters and digits,
// at most 12, upper case. 400 when empty, 404 when not a market of the window.
std::string resolve_root(std::string_view root, std::string_view symbol);
int64_t int_arg(std::string_view name, std::string_view raw, int64_t dflt);
void check_args(int64_t days, int64_t row_ticks);
std::string tf_arg(std::string_view raw);
// The market record of a root that passed resolve_root; throws std::out_of_range otherwise.
Spec spec_for(std::string_view root);

// The zone of a venue's trading day: UTC without any database, or a zone of the
// database (America/Chicago falling back to the station's rule-based zone).
class DayZone {
 public:
  static DayZone utc();
  explicit DayZone(sessions::Zone zone) : zone_(std::move(zone)) {}
  int32_t offset_s(int64_t utc_ms) const;
  // The zone's abbreviation at an instant ("CST"); "UTC" without a database zone.
  std::string abbrev(int64_t utc_ms) const;
  int64_t local_to_utc_ms(int64_t local_ms) const;
  bool is_utc() const { return !zone_.has_value(); }

 private:
  DayZone() = default;
  std::optional<sessions::Zone> zone_;
};

// Cached by name; 500 "timezone data missing (tzdata) for %s" when it cannot be had.
DayZone zone(std::string_view name);
// Test switch: act as if the time-zone database were missing (clears the cache).
void hide_zone_database(bool hidden);

// Trading day number (proleptic ordinal, 719163 = 1970-01-01) of each candle start.
std::vector<int64_t> trade_ordinals(std::span<const int64_t> starts_s, const DayZone& zone, int roll_min);
int64_t next_trade_ordinal(int64_t ordinal);
bool cme_halt_holiday(int64_t ordinal);
// Scheduled close of a trading day (epoch ms): local midnight plus close_min on the wall clock.
int64_t close_ms(const Spec& spec, const DayZone& zone, int64_t ordinal);
int64_t close_ms(const Spec& spec, const DayZone& zone, std::string_view iso_day);

// Calendar helpers over day ordinals; weekday 0 = Monday, n = -1 the last one.
int64_t ordinal_of(int year, int month, int day);
int weekday_of(int64_t ordinal);
int64_t nth_weekday(int year, int month, int weekday, int n);
int64_t observed(int64_t ordinal);
std::string iso(int64_t ordinal);
// "YYYY-MM-DD" to an ordinal; nullopt for anything else.
std::optional<int64_t> parse_iso(std::string_view text);

// ---------------------------------------------------------------------------
// Day profiles: prices as integer ticks, rows named by their bottom tick.

inline constexpr int PERIOD_MIN = 30;
inline constexpr int TARGET_ROWS = 80;
inline constexpr std::string_view LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
extern const std::array<int64_t, 59> NICE_STEPS;

int64_t nice_row_ticks(double median_range_ticks);
// POC, VAH, VAL as bottom ticks over weights of consecutive rows from first_row.
analytics::ValueArea poc_va(std::span<const double> weights, int64_t first_row, int64_t row_ticks, double pct,
                            double mid_tick);
// period number -> (low tick, high tick)
json tpo_profile(const std::map<int64_t, std::pair<int64_t, int64_t>>& periods, int64_t row_ticks, double pct,
                 double mid_tick);

// Unrounded row volumes of candles spread evenly over their ticks.
struct VolumeRows {
  int64_t first_row = 0;
  std::vector<double> weights;
  double total = 0.0;
};
VolumeRows vp_rows(std::span<const int64_t> lows, std::span<const int64_t> highs, std::span<const double> volumes,
                   int64_t row_ticks);
json vp_profile(std::span<const int64_t> lows, std::span<const int64_t> highs, std::span<const double> volumes,
                int64_t row_ticks, double pct, double mid_tick, std::string_view approx);

// ---------------------------------------------------------------------------
// The days answer: one market's shown days with their profiles, bars and levels.

inline constexpr int ROW_MEDIAN_DAYS = 30;
inline constexpr int64_t MAX_ROWS_TOTAL = 20000;
inline constexpr int64_t LIVE_GRACE_S = 1200;
inline constexpr int64_t BAR15_S = 900;
inline constexpr int64_t BAR15_MS = 900000;
inline constexpr int64_t PERIOD_S = 1800;

inline constexpr std::string_view NOTE_DELAY =
    "the public feed runs about %d minutes behind for this market - so does the running day";
inline constexpr std::string_view NOTE_ADJUSTED =
    "continuous contract, back-adjusted: days before a roll are shifted by the roll gap, so their levels match "
    "today's contract";
inline constexpr std::string_view NOTE_VOLUME =
    "daily volume is the exchange total incl. block and spread trades; the profiles use the intraday volume";
inline constexpr std::string_view NOTE_VP =
    "volume profile is an approximation: each bar spreads its volume evenly from its low to its high";
inline constexpr std::string_view NOTE_VP_EARLIER =
    "earlier days' volume profiles are an approximation: each bar spreads its volume evenly from its low to its "
    "high";
inline constexpr std::string_view NOTE_FEW_DAYS = "the feed holds only %d complete days for this market";
inline constexpr std::string_view NOTE_5M_NONE =
    "the feed sent no 5-minute bars for this market - the days show their profiles";
inline constexpr std::string_view NOTE_5M_SINCE =
    "the feed holds 5-minute bars only since %s - older days show their profiles";
inline constexpr std::string_view NOTE_5M_GAP =
    "the feed sent no 5-minute bars yet for %s - that day shows its profiles";
inline constexpr std::string_view NOTE_5M_GAPS =
    "the feed sent no 5-minute bars yet for %s - those days show their profiles";
inline constexpr std::string_view NOTE_STALE = "showing the last good data - ";

// One candle series: equal-length columns, ascending by ts (seconds), no repeats.
struct CandleSeries {
  std::vector<int64_t> ts;
  std::vector<double> open, high, low, close, volume;
  size_t size() const { return ts.size(); }
  void push(int64_t t, double o, double h, double l, double c, double v);
};
// Only candles with four finite prices; high/low ordered; a missing volume is 0.
CandleSeries clean_series(const tvdata::Candles& candles);

json build_payload(const Spec& spec, const CandleSeries& daily, const CandleSeries& m15, const CandleSeries& m5,
                   int days, int64_t row_ticks, double va_pct, int64_t now_s, int64_t fetched_ms,
                   std::string_view tf = "1d");

struct Rendered {
  bool live = false;
  std::string body;
  int64_t splice_from = 0;
};
// Builds, marks a stale answer (stale: the failure of the latest fetch) and
// encodes: compact, ASCII, no NaN or infinity (an encoding failure throws).
Rendered render(const Spec& spec, const CandleSeries& daily, const CandleSeries& m15, const CandleSeries& m5,
                int days, int64_t row_ticks, double va_pct, int64_t now_s, int64_t fetched_ms,
                const AnalyticsError* stale = nullptr, std::string_view tf = "1d");

struct ProfilePrices {
  std::optional<double> poc, vah, val;
};
// Rows in ticks to prices: the POC at its row's middle (halves up), VAH at the top
// edge, VAL at the bottom edge.
ProfilePrices profile_prices(const json& profile, int64_t row_ticks, double tick, int decimals);

// A candle or bar of the window (t in seconds); src 1 marks station data.
struct Bar {
  int64_t t = 0;
  double o = 0, h = 0, l = 0, c = 0, v = 0;
  int src = 0;
};
// Consecutive candles of one bucket (anchor_s + k x step_s) become one bar: first
// open, highest high, lowest low, last close, summed volume, largest src.
std::vector<Bar> aggregate(std::span<const Bar> candles, int64_t anchor_s, int64_t step_s);
// Bars as columns t (ms), o, h, l, c (on the tick grid), v (4 decimals), d (the
// day index per bar, only when days is given) and src.
json columns(std::span<const Bar> bars, double tick, int decimals, const std::vector<size_t>* days = nullptr);

// The 5-minute notes of an answer's days, given the indexes of days that have bars.
std::vector<std::string> five_minute_notes(const json& days, const std::vector<size_t>& with_bars);
// A value as a finite float, or nothing.
std::optional<double> num(const json& value);

// Start of the station print window an answer needs, 0 for none.
int64_t splice_from(const json& answer);

// ---------------------------------------------------------------------------
// Key levels of a finished answer, merged within two ticks, ascending by price.

inline constexpr std::array<std::string_view, 6> LEVEL_GROUPS{"prior", "overnight", "ib", "week", "naked", "node"};
inline constexpr size_t NPOC_MAX = 6;
inline constexpr size_t NODE_MAX = 3;
inline constexpr double NODE_SPAN = 3.0;
inline constexpr int64_t MERGE_TICKS = 2;
inline constexpr int IB_OPEN_MIN = 510;
inline constexpr int IB_END_MIN = 570;

// The levels in the order of adding, before merging.
json raw_levels(const json& answer);
json merge_levels(const json& levels, double tick);
json key_levels(const json& answer);

}  // namespace qzv::analytics_days
