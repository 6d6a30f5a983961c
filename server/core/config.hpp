#pragma once
// The station's settings and folders, the configuration file config.json, the
// update channel file, the fixed instrument table and the timeframe grammar.
//
// Folders and settings are fixed once at start, before any service exists; the
// composition root installs them as the process-wide instance and hands
// `Settings&` to the services. Run-time changes go through apply_settings (and the
// two setup routes), each of which writes the changed keys back to config.json.
#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_out.hpp"

namespace qzv::config {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Constants

inline constexpr std::string_view QZV_VERSION = "1.9.112";

// Default trading-day open in exchange time and the open times the windows offer.
inline constexpr std::string_view SESSION_OPEN = "17:00";
inline constexpr std::array<std::string_view, 7> SESSION_OPEN_PRESETS = {
    "17:00", "18:00", "08:30", "09:30", "07:20", "08:00", "00:00"};

// The one exchange time zone of the station; every instrument's trading hours are
// wall-clock times there.
inline constexpr std::string_view EXCHANGE_TZ = "America/Chicago";

inline constexpr std::array<std::string_view, 2> UPDATE_CHANNELS = {"latest", "stable"};
// Longest update_channel file, in bytes, whose content counts.
inline constexpr size_t UPDATE_CHANNEL_MAX = 64;

// Keys whose type is tested while loading, with the type word of the error texts
// ("str", "bool", "int", "dict").
struct SafetyType {
  std::string_view key;
  std::string_view type;
};
inline constexpr std::array<SafetyType, 32> SAFETY_TYPES = {{
    {"auth_token", "str"},
    {"speed_symbol", "str"},
    {"screenshot_dir", "str"},
    {"require_native_oco", "bool"},
    {"nt_protect_from_quote", "bool"},
    {"record_ticks", "bool"},
    {"record_depth", "bool"},
    {"options_enabled", "bool"},
    {"news_wiki_enabled", "bool"},
    {"news_wh_enabled", "bool"},
    {"builder_enabled", "bool"},
    {"builder_ai_auto_enabled", "bool"},
    {"analytics_auto_enabled", "bool"},
    {"max_order_qty", "int"},
    {"max_position_qty", "int"},
    {"max_orders_per_min", "int"},
    {"arm_minutes", "int"},
    {"live_arm_seconds", "int"},
    {"nt_quote_stale_ms", "int"},
    {"nt_protect_step_ticks", "int"},
    {"nt_protect_min_interval_ms", "int"},
    {"nt_protect_stale_ms", "int"},
    {"max_protect_moves_per_min", "int"},
    {"max_protect_slices", "int"},
    {"history_auto_reload_s", "int"},
    {"record_days", "int"},
    {"record_depth_days", "int"},
    {"record_min_free_gb", "int"},
    {"builder_ai_min_every_min", "int"},
    {"builder_ai_max_runs_per_day", "int"},
    {"analytics_auto_daily_cap", "int"},
    {"forecast_tf_by_root", "dict"},
}};
// The type word of a checked key, empty for a key whose type is not tested.
std::string_view safety_type(std::string_view key);

// Checked switches that fall back to off (not to their default) when mistyped.
// The listeners' ports: a value outside 1..65535 is a configuration error, and no
// listener opens on a port it was not given.
inline constexpr std::array<std::string_view, 5> PORT_KEYS = {"http_port", "bridge_port", "mt5_port", "atas_port",
                                                             "bookmap_port"};
inline constexpr int64_t MAX_PORT = 65535;
inline constexpr std::array<std::string_view, 3> FAIL_CLOSED_SWITCHES = {
    "options_enabled", "news_wiki_enabled", "news_wh_enabled"};
inline constexpr std::array<std::string_view, 2> BUILDER_FAIL_CLOSED = {
    "builder_enabled", "builder_ai_auto_enabled"};
inline constexpr std::array<std::string_view, 1> AUTO_FAIL_CLOSED = {"analytics_auto_enabled"};

// Local-model names (lower case) that the model server's maker retired, with the day.
struct RetiredModel {
  std::string_view name;
  std::string_view day;
};
inline constexpr std::array<RetiredModel, 2> RETIRED_OLLAMA_MODELS = {{
    {"qwen3.5:cloud", "2026-09-25"},
    {"qwen3.5:397b", "2026-09-25"},
}};
inline constexpr std::array<std::string_view, 2> OLLAMA_MODEL_KEYS = {"ollama_model",
                                                                      "ollama_text_model"};

// Settings that may change while the server runs. kind is one of "int", "float",
// "choice", "time", "symbol"; lo/hi are the inclusive bounds of int and float kinds.
struct TunableSetting {
  std::string_view key;
  std::string_view kind;
  double lo = 0;
  double hi = 0;
  std::span<const std::string_view> choices = {};
};
namespace detail {
inline constexpr std::string_view BIG_TRADE_MODES[] = {"auto", "manual"};
inline constexpr std::string_view BIG_TRADE_INTENSITIES[] = {"low", "medium", "strong"};
inline constexpr std::string_view NEWS_IMPACTS[] = {"low", "medium", "high"};
}  // namespace detail
inline constexpr std::array<TunableSetting, 25> TUNABLE_SETTINGS = {{
    {"tape_speed_seconds", "int", 1, 3600},
    {"tape_speed_bars", "int", 1, 20},
    {"speed_symbol", "symbol"},
    {"big_trade_mode", "choice", 0, 0, detail::BIG_TRADE_MODES},
    {"big_trade_min", "int", 1, 1000000},
    {"big_trade_max", "int", 0, 1000000},
    {"big_trade_intensity", "choice", 0, 0, detail::BIG_TRADE_INTENSITIES},
    {"m_effort_length", "int", 2, 500},
    {"m_effort_threshold", "float", 0.0, 10.0},
    {"depth_levels", "int", 1, 60},
    {"value_area_pct", "float", 10.0, 99.0},
    {"imbalance_ratio", "float", 1.1, 100.0},
    {"imbalance_min_diff", "int", 0, 100000},
    {"single_print_min", "int", 1, 100000},
    {"news_min_impact", "choice", 0, 0, detail::NEWS_IMPACTS},
    {"session_open", "time"},
    {"profile_open", "time"},
    {"vwap2_minutes", "int", 0, 1440},
    {"frame_hz", "int", 10, 240},
    {"dom_column_ms", "int", 100, 5000},
    {"dom_history_minutes", "int", 5, 480},
    {"history_days", "int", 1, 20},
    {"history_auto_reload_s", "int", 0, 600},
    {"max_protect_slices", "int", 1, 4},
    {"max_ticks_per_symbol", "int", 250000, 10000000},
}};
// The entry of a run-time key, nullptr for any other key.
const TunableSetting* find_tunable(std::string_view key);

// What the websocket's settings operation does after a change of these keys.
inline constexpr std::array<std::string_view, 1> SERIES_SETTINGS = {"vwap2_minutes"};
inline constexpr std::array<std::string_view, 4> BIG_TRADE_SETTINGS = {
    "big_trade_max", "big_trade_min", "big_trade_mode", "big_trade_intensity"};
inline constexpr std::array<std::string_view, 2> DOM_GRID_SETTINGS = {"dom_column_ms",
                                                                      "dom_history_minutes"};
inline constexpr std::array<std::string_view, 3> SHARED_SETTINGS = {
    "speed_symbol", "tape_speed_bars", "tape_speed_seconds"};

// Built-in defaults that the tables leave to us.
inline constexpr std::string_view DEFAULT_HUB_URL = "https://hub.morvane.example/qzv";
inline constexpr std::string_view DEFAULT_NEWS_URL =
    "https://calendar.morvane.example/ff_calendar_thisweek.json";

// ---------------------------------------------------------------------------
// Settings record

// Every configuration key with its value as read (a key outside the checked set
// keeps a value of any type unchanged, so values are JSON). Keys are in table
// order. Reads and writes are guarded by an internal lock: a reader sees either
// the old or the new value of a key. Naming a key that is not in the tables is a
// programming error (std::out_of_range).
class Settings {
 public:
  Settings();  // every key at its built-in default
  Settings(const Settings& other);
  Settings& operator=(const Settings& other);

  json get(std::string_view key) const;
  void set(std::string_view key, json value);

  // Typed readers: the fallback when the held value is of another type.
  std::string str(std::string_view key, std::string fallback = {}) const;
  bool flag(std::string_view key) const;  // true only for JSON true
  int64_t integer(std::string_view key, int64_t fallback) const;  // JSON integers only
  double number(std::string_view key, double fallback) const;     // any JSON number

  // Keys of the file that are no configuration keys, with their values as read.
  json extra() const;
  // One text per problem found while loading, in the order found.
  std::vector<std::string> config_errors() const;
  // Every key the file held, unknown ones included.
  std::set<std::string> config_keys() const;

  // Every configuration key with its current value, in table order.
  json to_json() const;

  static const Settings& defaults();
  static json default_of(std::string_view key);
  static bool is_key(std::string_view key);
  static const std::vector<std::string>& keys();

 private:
  friend Settings settings_from_doc(const std::optional<json>& doc, bool shipped,
                                    const std::optional<std::string>& ostrel_token);
  mutable std::mutex mu_;
  std::vector<json> values_;  // by key index
  json extra_ = json::object();
  std::vector<std::string> config_errors_;
  std::set<std::string> config_keys_;
};

// ---------------------------------------------------------------------------
// Listener ports

// A port setting's value as a listener port: a whole number from 1 to 65535.
bool is_port(const json& value);
// The configuration error of a port key that holds something else (the text the
// loading lists among the configuration errors).
std::string port_error_text(std::string_view key, const json& value);
// The port a listener of `key` may open, or the configuration error. 0 (any free
// port) is taken only when config.json did not give it: code and tests ask for a
// free port so, a file never does.
struct ListenPort {
  std::optional<uint16_t> port;
  std::string error;
};
ListenPort listen_port(const Settings& settings, std::string_view key);

// ---------------------------------------------------------------------------
// Folders

struct Paths {
  fs::path root;                 // resource folder (pages, shipped defaults)
  fs::path web_dir;              // root/web
  fs::path state_dir;            // per-user state folder; empty on a development run
  fs::path data_dir;
  fs::path config_file;
  fs::path update_channel_file;
  fs::path shipped_config;       // qzv_dist_config.json in root; empty on a development run
  bool shipped = false;
};

// The folders for a given kind of run, root and environment values (pure).
Paths resolve_paths(bool shipped, const fs::path& root, const std::optional<std::string>& localappdata,
                    const std::optional<std::string>& qzv_data_dir);
// True on the installed station: a marker file `qzv_shipped` lies beside the executable.
bool is_shipped_build();
// Installed: the executable's folder. Development run: QZV_ROOT when it holds
// more than blanks (trimmed), else the source folder compiled in.
fs::path default_root(bool shipped);
// resolve_paths for this process (is_shipped_build, default_root, the environment).
Paths current_paths();
// Start-up folder work: on the installed station the first-start copy of the
// shipped defaults to config.json, and DATA_DIR created with its parents. Throws
// std::runtime_error with a sentence when a folder cannot be made or the copy fails.
void prepare_folders(const Paths& paths);

// ---------------------------------------------------------------------------
// Loading and writing back

// config.json cannot be read or parsed, or its top level is no object; what() is
// the description that goes after "config.json is not readable: ".
struct ConfigUnreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};
inline constexpr std::string_view CONFIG_UNREADABLE_MESSAGE = "config.json is not readable: %s";

// A new record from config_file (missing: every default). shipped applies the
// installed station's sign-in rule; ostrel_token is the OSTREL_TOKEN environment
// value. Throws ConfigUnreadable.
Settings load_settings(const fs::path& config_file, bool shipped,
                       const std::optional<std::string>& ostrel_token);
// The same for paths.config_file, paths.shipped and the real OSTREL_TOKEN.
Settings load_settings(const Paths& paths);
// The record of a config.json text (what load_settings does once it has read the
// file). Throws ConfigUnreadable when the text does not parse or is no object.
Settings settings_from_text(std::string_view text, bool shipped, std::optional<std::string> ostrel_token);

// Writes the given keys into config_file, keeping every other key and the order;
// true when the file holds the values afterwards (or held them already), false
// when it could not be read or written (the old file stays).
bool save_tunables(const json& changes, const fs::path& config_file);
bool save_tunables(const json& changes);  // PATHS().config_file

// The retirement day of a local-model name (trimmed, any case), empty otherwise.
std::string retired_ollama_model(const json& name);

// ---------------------------------------------------------------------------
// Run-time settings

struct CoerceResult {
  bool ok = false;
  json value;          // the checked, converted value when ok
  std::string error;   // the reason text when !ok
};
CoerceResult coerce_setting(std::string_view key, const json& value);

struct ApplyResult {
  std::vector<std::string> applied;   // keys, in the order given
  std::vector<std::string> rejected;  // reason texts
};
// Coerces every key of `changes` in order, sets the good ones at once and writes
// them back to config_file; a failed write-back is silent.
ApplyResult apply_settings(Settings& settings, const json& changes, const fs::path& config_file);
ApplyResult apply_settings(const json& changes);  // SETTINGS(), PATHS().config_file

// The current value of an int-kind run-time key as a whole number within its
// bounds; the fallback (clamped too) when the value cannot be converted.
int64_t tunable_int(const Settings& settings, std::string_view key, int64_t fallback);

// ---------------------------------------------------------------------------
// Update channel file

// The reading rule, shared with the desktop shell: "stable" or "latest".
std::string parse_update_channel(std::string_view bytes);
// Never fails: a missing or unreadable file is "latest".
std::string read_update_channel(const fs::path& path);
std::string read_update_channel();  // PATHS().update_channel_file
// Writes "stable" or "latest" (side file "<name>.part", then replace). Throws
// std::invalid_argument("channel must be 'stable' or 'latest'") for any other
// channel and std::runtime_error when the write fails. Answers the channel.
std::string write_update_channel(std::string_view channel, const fs::path& path);
std::string write_update_channel(std::string_view channel);  // PATHS().update_channel_file

// ---------------------------------------------------------------------------
// The process-wide instance (the composition root installs it once at start)

Settings& SETTINGS();       // defaults until install() runs
const Paths& PATHS();       // throws std::logic_error before install()
void install(Paths paths, Settings settings);

// ---------------------------------------------------------------------------
// Instruments

struct InstrumentSpec {
  std::string root;        // first word of every contract name, upper case
  std::string label;
  double tick_size = 0;
  double point_value = 0;  // money per full point per contract (crypto: coins per contract)
  int price_decimals = 0;
  std::string exchange;    // "BINANCE": crypto pairs, "EUREX": European index contracts
  std::string rth_start;   // "HH:MM" exchange time
  std::string rth_end;     // not after the start: on the next day
  int default_range_ticks = 0;
  std::string group;       // empty when not given
  double tick_value() const { return tick_size * point_value; }
};

// The 30 known roots in display order.
const std::vector<InstrumentSpec>& INSTRUMENTS();
// nullptr when the root is not known (exact, upper-case match).
const InstrumentSpec* find_instrument(std::string_view root);

// ---------------------------------------------------------------------------
// Timeframes

struct TimeframeLimit {
  char unit;               // 's', 'm', 'h', 'R', 'V'
  int64_t lo;
  int64_t hi;
  std::string_view name;   // the unit's name in error texts
};
inline constexpr std::array<TimeframeLimit, 5> TIMEFRAME_LIMITS = {{
    {'s', 1, 3600, "seconds"},
    {'m', 1, 1440, "minutes"},
    {'h', 1, 24, "hours"},
    {'R', 1, 2000, "range ticks"},
    {'V', 10, 200000, "volume contracts"},
}};
inline constexpr std::array<std::string_view, 13> TIMEFRAME_PRESETS = {
    "10s", "30s", "1m", "2m", "5m", "15m", "60m", "R8", "R12", "R24", "R40", "V250", "V500"};
// The help text of every timeframe error, bounds filled in from TIMEFRAME_LIMITS.
inline constexpr std::string_view TIMEFRAME_SYNTAX =
    "use <n>s, <n>m or <n>h for time bars, R<n> for range bars and V<n> for volume bars "
    "(seconds 1-3600, minutes 1-1440, hours 1-24, range 1-2000 ticks, volume 10-200000 contracts)";

struct TimeframeError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct Timeframe {
  std::string key;   // canonical: "5m", "90s", "R16", "V250"
  std::string kind;  // "time", "range", "volume"
  int64_t param = 0; // seconds, ticks or contracts
  bool operator==(const Timeframe&) const = default;
};

// Any value: a text is read as written, null as the empty text, anything else as
// its literal. Throws TimeframeError.
Timeframe parse_timeframe(const json& value);
Timeframe parse_timeframe(std::string_view text);
inline Timeframe parse_timeframe(const std::string& text) { return parse_timeframe(std::string_view(text)); }
inline Timeframe parse_timeframe(const char* text) { return parse_timeframe(std::string_view(text)); }
std::string canonical_timeframe(const json& value);
std::string canonical_timeframe(std::string_view text);
inline std::string canonical_timeframe(const std::string& text) { return canonical_timeframe(std::string_view(text)); }
inline std::string canonical_timeframe(const char* text) { return canonical_timeframe(std::string_view(text)); }
// {"s": [1, 3600], "m": [1, 1440], "h": [1, 24], "R": [1, 2000], "V": [10, 200000]}
json timeframe_limits();

}  // namespace qzv::config
