#pragma once
// The dashboard's computations: the connection rows of every source of the
// station with one overall verdict, the print rate of a contract, the
// per-account settings kept in the store's key-value table, the account side of
// a routing row, the statistics of a list of round trips, the round trips of a
// window of the fill journal, and the trades workbook (an .xlsx package written
// by hand: text parts in a deflated zip, no spreadsheet library).
//
// Everything here is a pure function of its inputs or a store read; nothing
// keeps state. The round-trip window reads the store and may run on a worker.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/store.hpp"
#include "platform/json_out.hpp"
#include "trading/trading.hpp"

namespace qzv::dashboard {

using json = qzv::json;

// Connection states: ok, off (counts for nothing), warn, down.
inline constexpr std::string_view ST_OK = "ok";
inline constexpr std::string_view ST_OFF = "off";
inline constexpr std::string_view ST_WARN = "warn";
inline constexpr std::string_view ST_DOWN = "down";

inline constexpr int64_t BOOKMAP_BEAT_STALE_MS = 5000;
inline constexpr int64_t BOOKMAP_CONFLICT_STALE_MS = 75000;
inline constexpr int64_t SPEED_WINDOW_MS = 60000;
inline constexpr size_t SPEED_MAX = 8;
inline constexpr std::array<std::string_view, 3> SKIP_ACCOUNTS = {"BACKTEST", "PLAYBACK", "DEMO"};
inline constexpr std::string_view ACCOUNT_KEY_PREFIX = "dash.account.";
inline constexpr size_t ACCOUNT_MAX = 60;       // code points of an account name
inline constexpr double COMMISSION_MAX = 1000.0;
inline constexpr int64_t DAYS_MIN = 1, DAYS_MAX = 3650;
inline constexpr int64_t STORE_ROW_LIMIT = 2000;  // the store's cap of one read
inline constexpr int64_t DAY_MS = 86400000;
inline constexpr size_t SAFE_MAX = 40;          // characters of a file name's account part
inline constexpr size_t SHEET_TITLE_MAX = 31;

// The economic calendar's state, when the station has a calendar service.
struct Calendar {
  bool enabled = false;
  bool consent = false;
  int64_t count = 0;
  std::optional<int64_t> fetched_at;
  std::string status;
};

// The connection rows in their fixed order. Missing blocks count as empty,
// missing numbers as 0; nothing here throws on what the blocks hold.
json connections(const json& feed, const json& crypto, const json& route_block, const config::Settings& settings,
                 int64_t now, const std::optional<Calendar>& calendar = std::nullopt);
// The highest-ranked state of the rows (the first row of it wins); "ok" for
// none. Off rows count for nothing.
std::string worst_state(const json& rows);
// "<name>: <detail>" for every row in state warn or down.
json warnings(const json& rows);
// Prints per second over the last window, 2 decimals; stamps ascending.
double print_rate(std::span<const int64_t> stamps, int64_t now, int64_t window = SPEED_WINDOW_MS);

// Per-account settings as read.
struct AccountSettings {
  std::string account;
  double commission = 0.0;
  double balance = 0.0;
  bool hidden = false;
  bool set = false;  // the key holds anything
  json to_json() const;
};
std::string account_key(std::string_view account);
AccountSettings account_settings(store::Store& store, const std::string& account);
// Reads the current record, takes each of commission, balance and hidden that
// the values hold, and writes the three to that account's key alone.
AccountSettings save_account_settings(store::Store& store, const std::string& account, const json& values);

// The name begins, trimmed and upper-cased, with one of SKIP_ACCOUNTS.
bool is_hidden_account(std::string_view name);
// "skip", "live" or "paper" for one row of the routing block.
std::string account_side(const json& row);

// The statistics record of a list of round trips.
json analytics(const std::vector<json>& rounds);

// The round trips of a window of the fill journal.
struct TradesWindow {
  std::vector<json> rounds;  // newest exit first
  json stats;
  bool cut = false;  // the store answered its full row limit
};
// Positions a bridge reports, looked up without touching loop state.
using LiveLookup = trading::LiveLookup;
// Whether the window's day boundary really cuts an episode of (account, contract):
// any doubt counts as a cut.
bool edge_cuts(store::Store& store, const std::string& account, const std::string& contract, int64_t since);
// `names` are the name forms of the account (a paper account's bare name and its
// key); with more than one, the rows of every form are read, as the history does.
TradesWindow trades_window(store::Store& store, const std::string& account, int64_t days, int64_t now,
                           const LiveLookup& live = {}, const std::set<std::string>& names = {});

// ---- the workbook --------------------------------------------------------------------------

struct Sheet {
  std::string title;
  std::vector<std::string> headers;
  std::vector<std::vector<json>> rows;  // null, booleans, whole and float numbers, texts
};

// Column letters in bijective base 26: 0 "A", 25 "Z", 26 "AA".
std::string col_letters(size_t index);
// "&" first, then "<", ">" and the double quote; the apostrophe stays.
std::string xml_escape(std::string_view text);
// A time as "%Y-%m-%d %H:%M:%S" in the server's local time; empty for 0.
std::string local_stamp(int64_t ms);
// The local date as "%Y-%m-%d".
std::string local_date(int64_t ms);
// The letters and digits of any script, "-" and "_", in order, the first 40.
std::string safe_name(std::string_view text);

// The package bytes; throws std::runtime_error when the archive cannot be built.
std::string xlsx_bytes(const std::vector<Sheet>& sheets);
// The two sheets "Trades" (oldest exit first) and "Summary".
std::string trades_workbook(const std::vector<json>& rounds, const json& stats);

inline constexpr std::string_view XLSX_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

}  // namespace qzv::dashboard
