#pragma once
// Option levels of the analytics window, the computing half: the New York market
// clock, the reading of Cboe's delayed index option chains, the dealer gamma
// exposure levels and the big option trades found from the growth of each
// contract's day volume. Everything here is pure computation in memory; the option
// service downloads, schedules and stores around it.
//
// Everything about options runs on New York time, apart from the station's exchange
// time (America/Chicago, core/sessions), which this module never uses.
#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/json_out.hpp"

namespace qzv::options_flow {

// ===========================================================================
// The New York clock

// Minutes after New York midnight.
constexpr int WINDOW_OPEN_MIN = 480;    // the fetch window opens at 08:00
constexpr int WINDOW_CLOSE_MIN = 1050;  // and closes at 17:30 (that minute is outside)
constexpr int CASH_CLOSE_MIN = 960;     // regular cash close 16:00
constexpr int EARLY_CLOSE_MIN = 780;    // early close 13:00
constexpr int64_t CLOSE_LEAD_MS = 1000;  // the basis time lies one second before the close
constexpr int64_t DAY_MS = 86'400'000;

// A calendar date (proleptic Gregorian).
struct Date {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  friend bool operator==(const Date&, const Date&) = default;
};

// A New York wall time with the offset that holds there.
struct NyLocal {
  Date date;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int weekday = 0;           // Monday 0 .. Sunday 6
  int32_t utc_offset_s = 0;  // local minus UTC: -18000 (EST) or -14400 (EDT)
  bool dst = false;
};

// Whether America/New_York came from the time-zone database (false: the rule-based
// US Eastern zone took its place because the database lacks the zone or failed).
bool ny_zone_is_database();
// Test switch: every New York conversion uses the rule-based zone while it is on.
void force_fallback_zone(bool on);

// Epoch ms of a New York wall time. Every New York time of day goes through here, so
// the instant follows daylight saving. A time that occurs twice is its first
// (daylight) occurrence; the skipped spring hour keeps the offset before the change
// (the rule-based zone reads it as daylight time).
int64_t ny_ms(const Date& date, int hour, int minute);

// Cboe's answer time (UTC text such as "2026-03-02 15:15:02"): null when empty or
// unreadable; an offset in the text is honoured.
std::optional<int64_t> utc_text_ms(std::string_view text);
// A New York wall time without zone ("2026-03-02T10:00:00"): null when empty or
// unreadable; an offset in the text is honoured.
std::optional<int64_t> ny_text_ms(std::string_view text);

NyLocal ny_local(int64_t ms);
std::string ny_day(int64_t ms);  // the New York date as YYYY-MM-DD: the session key

bool in_window(int64_t ms);
int64_t last_window_open(int64_t ms);  // the latest window start at or before ms
int64_t next_window_open(int64_t ms);  // the first window start after ms

bool us_market_holiday(const Date& d);
bool early_close(const Date& d);
// Exchange days strictly between two ISO dates; null when a date is unreadable.
std::optional<int> sessions_between(std::string_view day0, std::string_view day1);

// The time whose futures price forms the basis: the quote time, pulled back to one
// second before the close of its New York day when stamped after it.
int64_t basis_time(int64_t quote_ts);

// "16:14 ET" on now's New York date, else "Fri 27 Feb 16:14 ET".
std::string et_text(int64_t ms, int64_t now);

// ISO dates: YYYY-MM-DD (or YYYYMMDD) read strictly; written as YYYY-MM-DD.
std::optional<Date> parse_iso_date(std::string_view text);
std::string iso_date(const Date& d);
int weekday_of(const Date& d);     // Monday 0 .. Sunday 6
int64_t day_number(const Date& d);  // days since 1970-01-01

// ===========================================================================
// The pacer of long loops in worker threads

constexpr double PACE_S = 0.002;         // pause once this long has passed
constexpr double PACE_SLEEP_S = 0.0001;  // for this long

// Records the calling thread as the one that runs the event loop; pacers made there
// never pause.
void mark_loop_thread();

// Made at the start of a long loop; each call sleeps 0.1 ms once 2 ms have passed
// since the last pause (or since it was made), so that the event loop keeps getting
// the processor while a chain is worked on. It only paces.
class Pacer {
 public:
  Pacer();
  void operator()();
  bool active() const { return active_; }

 private:
  bool active_;
  int64_t last_ns_;
};

// Test hook: pauses taken by all pacers since the program started.
uint64_t pacer_pauses();

// ===========================================================================
// Underlyings and chain reading

struct Underlying {
  std::string_view key;    // Cboe's symbol of the index chain
  std::string_view label;
  std::array<std::string_view, 2> roots;  // the futures roots
  double mult;             // index points to futures points
};

// In the order in which the service visits them.
inline constexpr std::array<Underlying, 4> UNDERLYINGS{{
    {"_SPX", "SPX", {"ES", "MES"}, 1.0},
    {"_NDX", "NDX", {"NQ", "MNQ"}, 1.0},
    {"_RUT", "RUT", {"RTY", "M2K"}, 1.0},
    {"_DJX", "DJX", {"YM", "MYM"}, 100.0},
}};

// Each futures root to its underlying's key.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> ROOT_KEY{{
    {"ES", "_SPX"}, {"MES", "_SPX"}, {"NQ", "_NDX"}, {"MNQ", "_NDX"},
    {"RTY", "_RUT"}, {"M2K", "_RUT"}, {"YM", "_DJX"}, {"MYM", "_DJX"},
}};
std::optional<std::string_view> root_key(std::string_view root);
const Underlying* underlying(std::string_view key);

// Option roots that settle at 09:30 New York on their expiry date; all others at 16:00.
inline constexpr std::array<std::string_view, 4> AM_ROOTS{"SPX", "NDX", "RUT", "DJX"};

constexpr int64_t DELAY_MIN = 15;  // Cboe's delay: the quote time when the index has none
constexpr double MIN_YEAR_FRACTION = 0.5 / 365.0;
constexpr int DEFAULT_MAX_DTE = 90;
constexpr double DEFAULT_WINDOW_PCT = 12.0;

// An answer that does not have the expected form.
struct OptionsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Head {
  std::string key;
  std::string label;
  double spot = 0;
  int64_t quote_ts = 0;  // the time of the index value
  int64_t cboe_ts = 0;   // the answer time
  std::string day;       // New York date of quote_ts
  size_t start = 0;      // first byte after the list's opening bracket
  size_t end = 0;        // position of its closing bracket
};

// The kept contracts of one underlying in columns, in the order of the answer.
struct Chain {
  std::string key;
  std::string label;
  double spot = 0;
  int64_t quote_ts = 0;
  int64_t cboe_ts = 0;
  std::string day;

  std::vector<std::string> symbols;
  std::vector<std::string> expiry;                    // ISO date
  std::vector<std::optional<std::string>> last_time;  // as sent; null when missing or empty
  std::vector<int> dte;
  std::vector<double> years;  // at least MIN_YEAR_FRACTION
  std::vector<double> strike;
  std::vector<char> is_call;
  std::vector<double> oi, volume, iv, delta, bid, ask, last;

  int64_t raw_count = 0;  // option objects in the list
  int64_t skipped = 0;    // well-formed contracts left out by the filter or settled
  int64_t unparsed = 0;   // objects that were not readable

  size_t size() const { return symbols.size(); }
  // Appends one contract to every column (readers, tests and benchmarks build chains).
  void add(std::string symbol, std::string expiry_iso, std::optional<std::string> last_trade_time,
           int days, double year_fraction, double strike_pts, bool call, double open_interest,
           double day_volume, double implied_vol, double delta_v, double bid_v, double ask_v,
           double last_price);
};

// Both throw OptionsError with the English message of the fault.
Head read_head(std::string_view raw, std::string_view key);
Chain parse_chain(std::string_view raw, std::string_view key, int max_dte = DEFAULT_MAX_DTE,
                  double window_pct = DEFAULT_WINDOW_PCT,
                  const std::unordered_set<std::string>* keep = nullptr,
                  const Head* head = nullptr);

// ===========================================================================
// Gamma exposure levels

constexpr double CONTRACT_SIZE = 100;
constexpr double RISK_FREE_RATE = 0.042;
constexpr double DIVIDEND_YIELD = 0.012;
constexpr double MIN_OI = 1;
constexpr double FLIP_GRID_PCT = 8.0;
constexpr int FLIP_GRID_STEPS = 161;
constexpr double ZONE_WINDOW_PCT = 5.0;
constexpr size_t ZONE_TOP = 5;
constexpr double HIST_WINDOW_PCT = 6.0;
constexpr size_t HIST_MAX = 60;

// Black-Scholes gamma with a continuous dividend yield; 0 where sigma, the strike or
// the spot is not positive or the result is not finite.
double bs_gamma(double spot, double strike, double sigma, double years,
                double rate = RISK_FREE_RATE, double dividend = DIVIDEND_YIELD);
// Element by element: one spot against equal-length columns.
std::vector<double> bs_gamma(double spot, std::span<const double> strike,
                             std::span<const double> sigma, std::span<const double> years,
                             double rate = RISK_FREE_RATE, double dividend = DIVIDEND_YIELD);

// The index level where the total GEX changes sign, searched on a grid of spot +/-
// grid_pct with max(11, steps) points; weight is +OI for calls, -OI for puts.
std::optional<double> find_flip(double spot, std::span<const double> strike,
                                std::span<const double> iv, std::span<const double> years,
                                std::span<const double> weight, double grid_pct = FLIP_GRID_PCT,
                                int steps = FLIP_GRID_STEPS);

struct GexSummary {
  double spot = 0;
  double totalGex = 0;
  double callGex = 0;
  double putGex = 0;
  std::optional<double> callWall, callWallGex;
  std::optional<double> putWall, putWallGex;
  std::optional<double> flip;
  std::optional<std::string> regime;
  int64_t contracts = 0;
  double openInterest = 0;
  std::vector<std::pair<double, double>> zones;    // [strike, net GEX], strike ascending
  std::vector<std::pair<double, double>> strikes;  // the histogram, strike ascending
  std::vector<std::string> notes;
};

GexSummary compute_gex(const Chain& chain, double window_pct = DEFAULT_WINDOW_PCT,
                       int max_dte = DEFAULT_MAX_DTE, double min_oi = MIN_OI);
// The summary as a JSON object with the fields in the order above.
json to_json(const GexSummary& gex);

// ===========================================================================
// Big option trades

constexpr int TRADES_PER_POLL = 40;
constexpr int64_t LAST_TRADE_SLACK_MS = 60'000;
constexpr double DEFAULT_BIG_PREMIUM = 1'000'000;

// The volume state of one underlying in one session.
struct VolState {
  std::string day;
  int64_t quote_ts = 0;
  std::unordered_map<std::string, double> vols;  // day volume at that chain
  std::unordered_map<std::string, double> oi0;   // open interest at the session's start
};

struct BigOptionTrade {
  int64_t ts = 0;        // middle of the window
  int64_t quote_ts = 0;  // t1
  std::string day;
  std::string symbol;
  std::string right;  // "C" or "P"
  double strike = 0;
  std::string expiry;
  int dte = 0;
  double dvol = 0;
  double premium = 0;
  double opt_price = 0;
  double iv = 0;
  double delta = 0;
  double oi0 = 0;
  double day_vol = 0;
  std::string status;  // "opening" or "unclear"; confirmation sets "opening" or "closing"
  std::string side;    // "ask", "bid" or "mid"
};

struct VolumeRow {
  std::string symbol;
  double volume = 0;
  double oi0 = 0;
  friend bool operator==(const VolumeRow&, const VolumeRow&) = default;
};

struct TradeScan {
  std::vector<BigOptionTrade> trades;
  VolState state;
  std::vector<VolumeRow> rows;  // the changed volume rows
};

TradeScan detect_trades(const VolState* prev, const Chain& chain,
                        double min_premium = DEFAULT_BIG_PREMIUM, int cap = TRADES_PER_POLL,
                        const std::unordered_map<std::string, double>* oi0_seed = nullptr,
                        std::optional<int64_t> max_window_ms = std::nullopt);

// An unconfirmed trade of the previous session.
struct PendingTrade {
  int64_t id = 0;
  std::string symbol;
  double dvol = 0;
  double oi0 = 0;
};
// (trade id, "opening" or "closing") for the trades that get a verdict.
std::vector<std::pair<int64_t, std::string>> confirm_trades(const std::vector<PendingTrade>& pending,
                                                            const Chain& chain);

// The aggressor side of a last price against the quote.
std::string_view side(double last, double bid, double ask);

// ===========================================================================
// The option store: options.sqlite in the data folder

constexpr int KEEP_DAYS = 60;        // snapshots and trades
constexpr int VOLS_KEEP_DAYS = 7;    // volume rows
constexpr int HISTORY_MAX_OUT = 3000;
constexpr int TRADES_MAX_OUT = 1500;

// A store operation after close, or a failure of SQLite inside the store.
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
inline constexpr const char* STORE_CLOSED = "the option store is closed";

struct SnapRow {
  int64_t id = 0;
  std::string underlying;
  int64_t quote_ts = 0;
  int64_t fetched_at = 0;
  std::string day;
  double spot = 0;
  double total_gex = 0, call_gex = 0, put_gex = 0;
  std::optional<double> call_wall, call_wall_gex, put_wall, put_wall_gex, flip;
  std::optional<std::string> regime;
  int64_t contracts = 0;
  std::vector<std::pair<double, double>> zones, strikes;
  std::vector<std::string> notes;
};

// The light columns of a snapshot, for histories.
struct LightSnap {
  int64_t id = 0;
  int64_t quote_ts = 0;
  int64_t fetched_at = 0;
  double spot = 0;
  std::optional<double> call_wall, put_wall, flip;
  std::optional<std::string> regime;
};

struct TradeRow {
  int64_t id = 0;
  BigOptionTrade trade;  // status as stored
  bool confirmed = false;
};

using Verdicts = std::vector<std::pair<int64_t, std::string>>;

// Two connections, a writer for the option worker and a reader for the payload, each
// under its own lock (always taken reader first, then writer). Both open on first use;
// after close every operation fails at once with STORE_CLOSED and nothing reopens the
// file. Failures of SQLite come out as StoreError.
class OptionsStore {
 public:
  explicit OptionsStore(std::string file);
  ~OptionsStore();
  OptionsStore(const OptionsStore&) = delete;
  OptionsStore& operator=(const OptionsStore&) = delete;

  // One transaction; the ids of the new trades in input order.
  std::vector<int64_t> save_poll(std::string_view key, const Chain& chain, const GexSummary& gex,
                                 int64_t fetched_at, const std::vector<VolumeRow>& rows,
                                 const std::vector<BigOptionTrade>& trades, const Verdicts& verdicts);
  int64_t sweep(int64_t now, int days = KEEP_DAYS, int vols_days = VOLS_KEEP_DAYS);
  std::unordered_map<std::string, double> load_oi0(std::string_view key, std::string_view day);
  std::vector<PendingTrade> pending_trades(std::string_view key, std::string_view day);
  std::string journal_mode();

  std::optional<SnapRow> latest_snap(std::string_view key);
  std::optional<int64_t> latest_fetched(std::string_view key);
  std::vector<LightSnap> snaps(std::string_view key, int64_t from, int limit = HISTORY_MAX_OUT);
  std::vector<TradeRow> trades(std::string_view key, int64_t from, int limit = TRADES_MAX_OUT);

  // Waits for an operation in progress, then closes the reader and the writer.
  void close();
  bool closed() const;
  const std::string& file() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qzv::options_flow
