/*
 * Holds the station's configuration: the built-in defaults, the folders, the reading of
 * config.json and the writing back of changes made at run time. At start, current_paths() picks
 * the folders, prepare_folders() creates them, load_settings() lays the file over the defaults,
 * and install() makes both available through SETTINGS() and PATHS(). A run-time change goes
 * through coerce_setting(), then into the live Settings, then through save_tunables() into the
 * file. Values are stored by their position in one fixed key table, so an unknown key throws in
 * the accessors and goes to a separate store when it comes from the file.
 */
#include "core/config.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

#include "platform/env.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "platform/u8path.hpp"

#ifndef QZV_SOURCE_ROOT
// Used by default_root() when QZV_ROOT is not set; without a build definition this is the current
// working directory.
#define QZV_SOURCE_ROOT "."
#endif

namespace qzv::config {

namespace {

// ---------------------------------------------------------------------------
// The key tables: every configuration key with its built-in default, in order.

struct KeyTable {
  // Runs parallel to `defaults`: position i in both is the same key, and Settings::values_ uses
  // the same positions.
  std::vector<std::string> keys;
  std::vector<json> defaults;
  std::unordered_map<std::string_view, size_t> index;  // views into `keys`
};

// Built once, on first use, and constant from then on, so lookups in it take no lock.
const KeyTable& key_table() {
  static const KeyTable table = [] {
    KeyTable t;
    // Both lists grow together here and nowhere else, which keeps their positions in step.
    auto add = [&t](const char* key, json value) {
      t.keys.emplace_back(key);
      t.defaults.push_back(std::move(value));
    };
    // Server and bridge listeners
    add("http_host", "127.0.0.1");
    add("http_port", 7020);
    add("bridge_host", "127.0.0.1");
    add("bridge_port", 8790);
    add("mt5_enabled", true);
    add("mt5_host", "127.0.0.1");
    add("mt5_port", 8792);
    add("atas_enabled", true);
    add("atas_host", "127.0.0.1");
    add("atas_port", 8794);
    add("bookmap_enabled", true);
    add("bookmap_host", "127.0.0.1");
    add("bookmap_port", 5678);
    add("contracts", json::array());
    // Market state, history and heatmap
    add("max_ticks_per_symbol", 4000000);
    add("max_bars_per_series", 4000);
    add("max_series_per_symbol", 6);
    add("max_footprint_bars", 1500);
    add("max_tape_rows", 20000);
    add("history_days", 9);
    add("history_auto_reload_s", 20);
    add("depth_levels", 51);
    add("frame_hz", 60);
    add("dom_column_ms", 500);
    add("dom_history_minutes", 60);
    // Sessions, profiles and studies
    add("session_open", std::string(SESSION_OPEN));
    add("profile_open", "");
    add("vwap2_minutes", 30);
    add("value_area_pct", 70.0);
    add("imbalance_ratio", 3.0);
    add("imbalance_min_diff", 10);
    add("single_print_min", 1);
    add("big_trade_mode", "auto");
    add("big_trade_min", 30);
    add("big_trade_max", 0);
    add("big_trade_intensity", "medium");
    add("tape_speed_seconds", 10);
    add("tape_speed_bars", 3);
    add("speed_symbol", "ES");
    add("m_effort_length", 21);
    add("m_effort_threshold", 0.75);
    // Order-flow engines
    add("flow_classify", true);
    add("flow_absorption_ticks", 2);
    add("flow_initiative_ticks", 3);
    add("flow_stoprun_ticks", 5);
    add("flow_stoprun_mult", 2.0);
    add("flow_delta_confirm", true);
    add("flow_iceberg_ms", 500);
    add("flow_iceberg_min_trades", 3);
    add("flow_iceberg_small_print", 25);
    add("flow_sweep_enabled", true);
    add("flow_sweep_ms", 8);
    add("flow_sweep_min_qty", 20);
    add("flow_sweep_min_trades", 3);
    add("flow_sweep_gap_ticks", 4);
    // Simulator and crypto feed
    add("simulator_enabled", true);
    add("simulator_autostart_delay_s", 6.0);
    add("crypto_enabled", true);
    add("crypto_history_hours", 24);
    add("crypto_print_hours", 24);
    add("crypto_print_max_requests", 900);
    // Sign-in and access
    add("qzv_login_required", false);
    add("qzv_hub_url", std::string(DEFAULT_HUB_URL));
    add("qzv_offline_grace_hours", 72);
    add("auth_token", "");
    // Forecasting and tape recorder
    add("forecast_enabled", true);
    add("forecast_tf_by_root", json::object());
    add("record_ticks", false);
    add("record_depth", false);
    add("record_days", 400);
    add("record_depth_days", 60);
    add("record_min_free_gb", 5);
    // AI providers
    add("ai_provider", "ollama");
    add("ollama_url", "http://127.0.0.1:11434");
    add("ollama_model", "kimi-k3:cloud");
    add("ollama_text_model", "kimi-k3:cloud");
    add("ollama_num_ctx", 16384);
    add("ollama_num_predict", 700);
    add("ai_context_chars", 22000);
    add("ollama_context_chars", 7000);
    add("claude_model", "");
    add("codex_model", "");
    add("claude_effort", "");
    add("codex_effort", "");
    add("ai_timeout_s", 300);
    add("analytics_ai_num_predict", 1800);
    // Calendar, news and option sources
    add("news_enabled", true);
    add("news_url", std::string(DEFAULT_NEWS_URL));
    add("news_currencies", json::array({"USD", "EUR"}));
    add("news_min_impact", "medium");
    add("news_alert_minutes", json::array({15, 5, 1}));
    add("news_refresh_minutes", 30);
    add("options_enabled", true);
    add("news_wiki_enabled", true);
    add("news_wh_enabled", true);
    // Surname(s) of the incumbent US president for the news scoring; empty: left out.
    add("news_president_names", json::array());
    add("gex_poll_minutes", 15);
    add("gex_max_dte", 90);
    add("gex_window_pct", 12.0);
    add("opt_big_premium_min", 1000000);
    add("options_keep_hours", 8);
    // Automatic analysis and strategy builder
    add("analytics_auto_enabled", true);
    add("analytics_auto_daily_cap", 480);
    add("builder_enabled", true);
    add("builder_ai_auto_enabled", true);
    add("builder_ai_min_every_min", 5);
    add("builder_ai_max_runs_per_day", 60);
    // Paper trading
    add("sim_accounts", json::array({json{{"broker", "SIM"}, {"account", "SIM 1"}}}));
    add("sim_start_balance", 100000.0);
    add("sim_commission", 2.5);
    add("sim_max_qty", 50);
    add("sim_trail_ticks", 0);
    add("sim_be_trigger_ticks", 0);
    add("sim_be_offset_ticks", 4);
    // Order routing and protection
    add("require_native_oco", false);
    add("nt_quote_stale_ms", 5000);
    add("nt_protect_step_ticks", 2);
    add("nt_protect_min_interval_ms", 750);
    add("nt_protect_stale_ms", 5000);
    add("nt_protect_from_quote", false);
    add("max_protect_moves_per_min", 30);
    add("max_protect_slices", 1);
    add("max_order_qty", 5);
    add("max_position_qty", 10);
    add("max_orders_per_min", 20);
    add("arm_minutes", 30);
    add("live_arm_seconds", 1800);
    // Screenshots
    add("screenshot_dir", "");
    // Done after the last add(): a growing vector moves its strings, and views taken earlier could
    // point at freed memory. Returning the table is harmless, as moving a vector keeps its buffer.
    for (size_t i = 0; i < t.keys.size(); ++i) t.index.emplace(t.keys[i], i);
    return t;
  }();
  return table;
}

std::optional<size_t> key_index(std::string_view key) {
  const auto& t = key_table();
  auto it = t.index.find(key);
  if (it == t.index.end()) return std::nullopt;
  return it->second;
}

// For keys named in code: a misspelt one throws instead of quietly reading as a default. Keys from
// the file go through key_index(), where unknown is a normal result.
size_t require_index(std::string_view key) {
  auto i = key_index(key);
  if (!i) throw std::out_of_range("no such setting: " + std::string(key));
  return *i;
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view key) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

// The JSON type must match exactly: for "int", 5 passes, while 5.0, true and "5" do not. A type
// name not listed here accepts every value.
bool has_type(const json& v, std::string_view type) {
  if (type == "str") return v.is_string();
  if (type == "bool") return v.is_boolean();
  if (type == "int") return v.is_number_integer();  // switches are no numbers here
  if (type == "dict") return v.is_object();
  return true;
}

// nlohmann's parse errors start with an internal tag ("[json.exception.parse_error.101] ").
std::string parse_error_text(const std::exception& e) {
  std::string text = e.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    // Cuts through the first "] ", so "[json.exception.parse_error.101] parse error" becomes
    // "parse error". A text without that end mark is kept whole.
    auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

// A configuration text as an object; `name` is the file's name in the sentence.
json parse_config_object(std::string_view bytes, const std::string& name) {
  json doc;
  try {
    doc = json_out::parse(bytes, /*allow_nan=*/true, /*skip_bom=*/true);
  } catch (const std::exception& e) {
    throw ConfigUnreadable(parse_error_text(e));
  }
  // Valid JSON is not enough: for a file holding [1] the message reads "the top level of
  // config.json is array, not an object".
  if (!doc.is_object())
    throw ConfigUnreadable("the top level of " + name + " is " + std::string(doc.type_name()) + ", not an object");
  return doc;
}

// Reads a configuration file as an object. nullopt when it does not exist;
// throws ConfigUnreadable when it cannot be read, parsed or is no object.
std::optional<json> read_config_object(const fs::path& file) {
  std::error_code ec;
  bool exists = fs::exists(file, ec);
  // An error here means that the file's existence is unknown. Treating it as missing would start
  // the station on defaults and let save_tunables() write a new file over the user's settings.
  if (ec) throw ConfigUnreadable(ec.message() + ": '" + u8path::to_utf8(file) + "'");
  if (!exists) return std::nullopt;
  if (fs::is_directory(file, ec)) throw ConfigUnreadable("[Errno 21] Is a directory: '" + u8path::to_utf8(file) + "'");
  std::string error;
  auto bytes = fsutil::read_file(file, &error);
  if (!bytes) throw ConfigUnreadable(error);
  return parse_config_object(*bytes, u8path::to_utf8(file.filename()));
}

// Gives names like config.json.4711.tmp. The process id keeps two running processes from writing
// the same side file; within one process save_mutex() does that for config.json.
std::string side_file_name(const fs::path& file) {
  return u8path::to_utf8(file.filename()) + "." + std::to_string(fsutil::process_id()) + ".tmp";
}

// Two writers (the settings operation on the loop, a setup route in a worker)
// must not interleave their read-modify-write of config.json, or one change is lost.
std::mutex& save_mutex() {
  static std::mutex mu;
  return mu;
}

// Bounds are stored as doubles for both kinds; the cast lets an int setting show its limits as
// whole numbers in the refusal text.
std::string bound_text(const TunableSetting& t, double bound) {
  if (t.kind == "int") return pyfmt::int_repr(static_cast<int64_t>(bound));
  return pyfmt::float_repr(bound);
}

// Needs exactly five characters: "09:30" passes, "9:30" fails on length, "24:00" on the hour and
// "12:60" on the minute.
bool is_hhmm(const std::string& s) {
  if (s.size() != 5 || s[2] != ':') return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(s[0]) || !digit(s[1]) || !digit(s[3]) || !digit(s[4])) return false;
  int hh = (s[0] - '0') * 10 + (s[1] - '0');
  int mm = (s[3] - '0') * 10 + (s[4] - '0');
  return hh <= 23 && mm <= 59;
}

// A refusal carries a text and a null value; good() below is the reverse, so callers go by the
// flag.
CoerceResult fail(std::string text) { return CoerceResult{false, json(), std::move(text)}; }
CoerceResult good(json value) { return CoerceResult{true, std::move(value), {}}; }

// A whole number from text: blanks around, an optional sign, ASCII digits.
// Saturates far outside any bound.
std::optional<double> parse_whole_text(const std::string& raw) {
  std::string s = pyfmt::strip(raw);
  size_t i = 0;
  bool neg = false;
  // The index moves past the sign in either case, and only a minus sets the flag: "+12" gives 12,
  // "-12" gives -12.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Catches blank text and a sign with nothing after it.
  if (i >= s.size()) return std::nullopt;
  double v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Without the cap a very long run of digits would reach infinity; this way the result stays
    // finite and can be clamped by the caller.
    v = std::min(v * 10 + (s[i] - '0'), 1e300);
  }
  return neg ? -v : v;
}

// Process-wide instance.
struct Global {
  // Taken by install() and PATHS(). The settings object has its own lock for its values.
  std::mutex mu;
  Settings settings;
  std::unique_ptr<Paths> paths;
};
Global& global() {
  static Global g;
  return g;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lookups

std::string_view safety_type(std::string_view key) {
  // An empty result means that the key has no type to enforce, so the loader takes any JSON value
  // for it.
  for (const auto& s : SAFETY_TYPES)
    if (s.key == key) return s.type;
  return {};
}

// Null means that the key may not be changed at run time. Otherwise the pointer leads into the
// fixed table and is not owned by the caller.
const TunableSetting* find_tunable(std::string_view key) {
  for (const auto& t : TUNABLE_SETTINGS)
    if (t.key == key) return &t;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Settings

Settings::Settings() : values_(key_table().defaults) {}

// A mutex cannot be copied, so the new object gets its own. Holding the other's lock throughout
// makes the four fields belong to the same moment.
Settings::Settings(const Settings& other) {
  std::lock_guard lock(other.mu_);
  values_ = other.values_;
  extra_ = other.extra_;
  config_errors_ = other.config_errors_;
  config_keys_ = other.config_keys_;
}

Settings& Settings::operator=(const Settings& other) {
  if (this == &other) return *this;
  // Copies under the other object's lock and only then takes its own. The two are never held
  // together, so a = b and b = a on two threads cannot block each other.
  Settings copy(other);
  std::lock_guard lock(mu_);
  values_ = std::move(copy.values_);
  extra_ = std::move(copy.extra_);
  config_errors_ = std::move(copy.config_errors_);
  config_keys_ = std::move(copy.config_keys_);
  return *this;
}

// Returns a copy, so a later set() on another thread cannot change what the caller is reading.
json Settings::get(std::string_view key) const {
  size_t i = require_index(key);
  std::lock_guard lock(mu_);
  return values_[i];
}

// Stores the value without checking its type or range; input from outside has to pass
// coerce_setting() first.
void Settings::set(std::string_view key, json value) {
  size_t i = require_index(key);
  std::lock_guard lock(mu_);
  values_[i] = std::move(value);
}

std::string Settings::str(std::string_view key, std::string fallback) const {
  size_t i = require_index(key);
  std::lock_guard lock(mu_);
  const json& v = values_[i];
  return v.is_string() ? v.get<std::string>() : fallback;
}

// Only a real JSON true counts. The number 1 and the text "true" read as off.
bool Settings::flag(std::string_view key) const {
  size_t i = require_index(key);
  std::lock_guard lock(mu_);
  const json& v = values_[i];
  return v.is_boolean() && v.get<bool>();
}

int64_t Settings::integer(std::string_view key, int64_t fallback) const {
  size_t i = require_index(key);
  std::lock_guard lock(mu_);
  const json& v = values_[i];
  // Non-negative numbers from a parsed file are held as unsigned. Those above
  // 9,223,372,036,854,775,807 do not fit the result and give the fallback rather than a wrapped
  // negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : fallback;
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  // Floats end up here too, so a stored 5.0 gives the fallback, not 5.
  return fallback;
}

// Accepts whole numbers as well as floats; booleans and texts give the fallback.
double Settings::number(std::string_view key, double fallback) const {
  size_t i = require_index(key);
  std::lock_guard lock(mu_);
  const json& v = values_[i];
  return v.is_number() ? v.get<double>() : fallback;
}

json Settings::extra() const {
  std::lock_guard lock(mu_);
  return extra_;
}

std::vector<std::string> Settings::config_errors() const {
  std::lock_guard lock(mu_);
  return config_errors_;
}

// Names the keys present in the file, whether or not their values were accepted. listen_port()
// uses this to tell a port the user wrote from a default.
std::set<std::string> Settings::config_keys() const {
  std::lock_guard lock(mu_);
  return config_keys_;
}

json Settings::to_json() const {
  const auto& t = key_table();
  json out = json::object();
  std::lock_guard lock(mu_);
  // Covers the known keys in table order; entries the file had under unknown names are available
  // through extra() only.
  for (size_t i = 0; i < t.keys.size(); ++i) out[t.keys[i]] = values_[i];
  return out;
}

const Settings& Settings::defaults() {
  static const Settings d;
  return d;
}

json Settings::default_of(std::string_view key) { return key_table().defaults[require_index(key)]; }

bool Settings::is_key(std::string_view key) { return key_index(key).has_value(); }

const std::vector<std::string>& Settings::keys() { return key_table().keys; }

// ---------------------------------------------------------------------------
// Folders

Paths resolve_paths(bool shipped, const fs::path& root, const std::optional<std::string>& localappdata,
                    const std::optional<std::string>& qzv_data_dir) {
  // Works purely from its arguments and touches no disk; current_paths() supplies the environment
  // values.
  Paths p;
  p.shipped = shipped;
  p.root = root;
  p.web_dir = root / "web";
  if (shipped) {
    // Without a usable LOCALAPPDATA the state folder is placed under the program's own folder.
    fs::path base = (localappdata && !localappdata->empty()) ? u8path::from_utf8(*localappdata) : root;
    p.state_dir = base / "MorvaneTradingStation";
    p.data_dir = p.state_dir / "data";
    p.config_file = p.state_dir / "config.json";
    p.update_channel_file = p.state_dir / "update_channel";
    p.shipped_config = root / "qzv_dist_config.json";
  } else {
    // Moves the data folder, and with it the update channel file, but not config.json, which stays
    // in the root. Blank text counts as not set. A shipped build does not look at this value at
    // all.
    std::string moved = qzv_data_dir ? pyfmt::strip(*qzv_data_dir) : std::string();
    p.data_dir = moved.empty() ? root / "data" : u8path::from_utf8(moved);
    p.config_file = root / "config.json";
    p.update_channel_file = p.data_dir / "update_channel";
  }
  return p;
}

// Decided by a marker file beside the executable and remembered for the whole run. If the file
// cannot be checked, the build counts as a development one.
bool is_shipped_build() {
  static const bool shipped = [] {
    std::error_code ec;
    return fs::is_regular_file(env::executable_dir() / "qzv_shipped", ec);
  }();
  return shipped;
}

fs::path default_root(bool shipped) {
  // A shipped build ignores QZV_ROOT; its root is the folder of the executable.
  if (shipped) return env::executable_dir();
  if (auto v = env::get_nonblank("QZV_ROOT")) return u8path::from_utf8(pyfmt::strip(*v));
  return fs::path(QZV_SOURCE_ROOT);
}

Paths current_paths() {
  bool shipped = is_shipped_build();
  return resolve_paths(shipped, default_root(shipped), env::get("LOCALAPPDATA"), env::get("QZV_DATA_DIR"));
}

void prepare_folders(const Paths& paths) {
  std::error_code ec;
  // The shipped defaults are copied only while there is no config.json, so a later start does not
  // overwrite the user's changes.
  if (paths.shipped && !fs::exists(paths.config_file, ec)) {
    fs::create_directories(paths.state_dir, ec);
    if (ec)
      throw std::runtime_error("The state folder " + u8path::to_utf8(paths.state_dir) +
                               " cannot be created: " + ec.message() + ".");
    // Having no shipped defaults is no error: no config.json is written and loading falls back to
    // the built-in values.
    if (!paths.shipped_config.empty() && fs::is_regular_file(paths.shipped_config, ec)) {
      std::string error;
      auto bytes = fsutil::read_file(paths.shipped_config, &error);
      if (!bytes)
        throw std::runtime_error("The shipped defaults " + u8path::to_utf8(paths.shipped_config) +
                                 " cannot be read: " + error + ".");
      // Through a side file, so an interrupted copy never leaves a half config.json.
      auto res =
          fsutil::replace_file(paths.config_file, *bytes,
                               paths.config_file.parent_path() / u8path::from_utf8(side_file_name(paths.config_file)));
      if (!res.ok)
        throw std::runtime_error("The shipped defaults cannot be copied to " + u8path::to_utf8(paths.config_file) +
                                 ": " + res.error + ".");
    }
  }
  ec.clear();
  // Runs for both kinds of build and at each start; folders that already exist are left as they
  // are.
  fs::create_directories(paths.data_dir, ec);
  if (ec)
    throw std::runtime_error("The data folder " + u8path::to_utf8(paths.data_dir) +
                             " cannot be created: " + ec.message() + ".");
}

// ---------------------------------------------------------------------------
// Loading

std::string retired_ollama_model(const json& name) {
  // The given name is compared trimmed and in lower case, so the table's entries must be in lower
  // case as well. The result is the day of retirement, or empty for a model still in use or a
  // value that is no text.
  if (!name.is_string()) return {};
  std::string wanted = pyfmt::lower_ascii(pyfmt::strip(name.get<std::string>()));
  for (const auto& m : RETIRED_OLLAMA_MODELS)
    if (m.name == wanted) return std::string(m.day);
  return {};
}

bool is_port(const json& value) {
  // Unsigned values are compared as such, so a huge number is never narrowed first. 1 and 65535
  // pass; 0, 65536 and the float 8790.0 do not.
  if (value.is_number_unsigned()) return value.get<uint64_t>() >= 1 && value.get<uint64_t>() <= uint64_t{MAX_PORT};
  if (!value.is_number_integer()) return false;
  const int64_t port = value.get<int64_t>();
  return port >= 1 && port <= MAX_PORT;
}

// Shared by the loader and listen_port(), so both report a bad port in the same words.
std::string port_error_text(std::string_view key, const json& value) {
  return std::string(key) + " in config.json is " + json_out::literal(value) +
         ", not a port from 1 to 65535 - that listener does not open";
}

// Gives either a port or an error text. Callers must not put a default in place of a missing port,
// because the text promises that the listener stays closed.
ListenPort listen_port(const Settings& settings, std::string_view key) {
  const json value = settings.get(key);
  if (is_port(value)) return {static_cast<uint16_t>(value.get<int64_t>()), {}};
  // Port 0 asks the system for any free port. It is accepted only when set from code: a 0 written
  // in config.json gives the error.
  const bool any_free = value.is_number_integer() && value.get<int64_t>() == 0;
  if (any_free && !settings.config_keys().count(std::string(key))) return {uint16_t{0}, {}};
  return {std::nullopt, port_error_text(key, value)};
}

Settings settings_from_doc(const std::optional<json>& doc, bool shipped,
                           const std::optional<std::string>& ostrel_token) {
  // Starts from the defaults, lays the document over them, and then applies the checks that may
  // override it. The object is still local, so its fields are written without the lock.
  Settings s;
  if (doc) {
    for (const auto& [key, value] : doc->items()) {
      // Recorded before any check, so a key with a refused value still counts as given. The port
      // check below relies on that.
      s.config_keys_.insert(key);
      auto idx = key_index(key);
      if (!idx) {
        // Unknown keys are kept with their values and raise no error.
        s.extra_[key] = value;
        continue;
      }
      std::string_view type = safety_type(key);
      if (type.empty() || has_type(value, type)) {
        s.values_[*idx] = value;
        continue;
      }
      // A token of the wrong type, such as a bare number, may still be the real one, so neither it
      // nor the default is shown in the message.
      bool hidden = key == "auth_token";
      std::string shown = hidden ? "<hidden>" : json_out::literal(value);
      std::string head = key + " in config.json is " + shown + ", not " + std::string(type);
      // For these switches the default is no fallback: if it were true, a mistyped "false" in
      // quotes would turn on what the user meant to turn off. They go to false instead.
      if (contains(FAIL_CLOSED_SWITCHES, key)) {
        s.values_[*idx] = false;
        s.config_errors_.push_back(head + " - the source stays OFF");
      } else if (contains(BUILDER_FAIL_CLOSED, key) || contains(AUTO_FAIL_CLOSED, key)) {
        s.values_[*idx] = false;
        s.config_errors_.push_back(head + " - the switch stays OFF");
      } else {
        std::string def = hidden ? "<hidden>" : json_out::literal(key_table().defaults[*idx]);
        s.config_errors_.push_back(head + " - the built-in default " + def + " stays");
      }
    }
  }
  // Any value the file gives a port key that is no port (a text, a float, a
  // number out of range) is an error; the value stays as given, so that no
  // listener opens on a port it was not given.
  for (std::string_view key : PORT_KEYS) {
    const json& value = s.values_[require_index(key)];
    // Looks only at ports the file names, so an untouched default does not produce an error about
    // config.json.
    if (s.config_keys_.count(std::string(key)) && !is_port(value))
      s.config_errors_.push_back(port_error_text(key, value));
  }
  for (std::string_view key : OLLAMA_MODEL_KEYS) {
    size_t idx = require_index(key);
    const json& value = s.values_[idx];
    std::string day = retired_ollama_model(value);
    // A day is only returned for a text value, so reading the value as a string below cannot
    // throw.
    if (day.empty()) continue;
    const json& def = key_table().defaults[idx];
    s.config_errors_.push_back(std::string(key) + " in config.json is " + pyfmt::quote(value.get<std::string>()) +
                               ", which Ollama retired on " + day + " - the built-in default " +
                               pyfmt::quote(def.get<std::string>()) + " is used");
    s.values_[idx] = def;
  }
  if (shipped) {
    size_t idx = require_index("qzv_login_required");
    const json& v = s.values_[idx];
    // Anything but a real true is overridden. The message appears only when the file named the
    // key; a plain default is switched on silently.
    if (!(v.is_boolean() && v.get<bool>())) {
      if (s.config_keys_.count("qzv_login_required"))
        s.config_errors_.push_back(
            "qzv_login_required in config.json is ignored - the installed station always asks for a sign-in");
      s.values_[idx] = true;
    }
  }
  // Applied last, so the token from the environment wins over the one in the file. An empty
  // variable leaves the file's value in place.
  if (ostrel_token && !ostrel_token->empty()) s.values_[require_index("auth_token")] = *ostrel_token;
  return s;
}

Settings load_settings(const fs::path& config_file, bool shipped,
                       const std::optional<std::string>& ostrel_token) {
  // A missing file gives the plain defaults, while one that cannot be read or parsed throws
  // ConfigUnreadable. The two must stay apart, or a typing error would silently reset the station.
  return settings_from_doc(read_config_object(config_file), shipped, ostrel_token);
}

Settings settings_from_text(std::string_view text, bool shipped, std::optional<std::string> ostrel_token) {
  return settings_from_doc(parse_config_object(text, "config.json"), shipped, ostrel_token);
}

Settings load_settings(const Paths& paths) {
  return load_settings(paths.config_file, paths.shipped, env::get("OSTREL_TOKEN"));
}

// ---------------------------------------------------------------------------
// Writing back

bool save_tunables(const json& changes, const fs::path& config_file) {
  // A failed write-back is the caller's to report (the settings operation stays
  // silent), so the reason goes to the debug log only.
  static auto logger = log::get("qzv.config");
  if (!changes.is_object()) return false;
  // Held from reading to writing, because a second writer in between would have its change
  // overwritten by this older copy.
  std::lock_guard lock(save_mutex());
  json data;
  try {
    auto doc = read_config_object(config_file);
    // With no file yet, the new one holds just the changes; the defaults are not written out.
    data = doc ? std::move(*doc) : json::object();
  } catch (const std::exception& e) {
    logger->debug("config.json is left untouched, it cannot be read: {}", e.what());
    // Going on with an empty object would replace a file that merely has a typing error, and all
    // its other settings with it.
    return false;
  }
  bool changed = false;
  for (const auto& [key, value] : changes.items()) {
    auto it = data.find(key);
    // Values that already match do not count as a change, so setting the same thing twice leaves
    // the file untouched.
    if (it != data.end() && json_out::same_value(*it, value)) continue;
    data[key] = value;  // an existing key keeps its place, a new one goes last
    changed = true;
  }
  // Nothing to write is a success: the file already says what was asked for.
  if (!changed) return true;
  try {
    std::string text = json_out::config_file(data);
    auto res = fsutil::replace_file(config_file, text,
                                    config_file.parent_path() / u8path::from_utf8(side_file_name(config_file)));
    if (!res.ok) {
      logger->debug("writing config.json failed: {}", res.error);
      return false;
    }
  } catch (const std::exception& e) {
    logger->debug("writing config.json failed: {}", e.what());
    return false;
  }
  return true;
}

// Needs install() to have run, since PATHS() throws before that.
bool save_tunables(const json& changes) { return save_tunables(changes, PATHS().config_file); }

// ---------------------------------------------------------------------------
// Run-time settings

CoerceResult coerce_setting(std::string_view key_view, const json& value) {
  // Returns the value in the form to be stored, or a sentence saying why it is refused. It changes
  // nothing itself; apply_settings() does the storing.
  const TunableSetting* t = find_tunable(key_view);
  std::string key(key_view);
  if (!t) return fail("setting '" + key + "' cannot be changed at runtime");

  if (t->kind == "choice") {
    if (value.is_string()) {
      const auto& s = value.get_ref<const std::string&>();
      // An exact match is needed, so a different case or a blank around the word is refused with
      // the list of choices.
      for (auto c : t->choices)
        if (c == s) return good(value);
    }
    std::string joined;
    for (auto c : t->choices) {
      if (!joined.empty()) joined += ", ";
      joined += c;
    }
    return fail("'" + key + "' must be one of " + joined);
  }

  if (t->kind == "time") {
    // Only this time may be left empty; null and blank text are both stored as "".
    if (key == "profile_open" &&
        (value.is_null() || (value.is_string() && pyfmt::strip(value.get<std::string>()).empty())))
      return good("");
    // Nothing is trimmed here: " 09:30" has six characters and is refused.
    if (value.is_string() && is_hhmm(value.get<std::string>())) return good(value);
    return fail("'" + key + "' must be an exchange local time HH:MM");
  }

  if (t->kind == "symbol") {
    if (value.is_null()) return good("");
    if (!value.is_string()) return fail("'" + key + "' must be a symbol or empty");
    std::string sym = pyfmt::upper_ascii(pyfmt::strip(value.get<std::string>()));
    if (sym.empty()) return good("");
    // Only the part before the first blank must be a known instrument, but the whole text is kept:
    // " es 12-26 " is checked as "ES" and stored as "ES 12-26".
    std::string root = sym.substr(0, sym.find(' '));
    if (!find_instrument(root)) return fail("'" + key + "': " + (root.empty() ? "?" : root) + " is not a known instrument");
    return good(sym);
  }

  // int and float
  if (!value.is_number()) return fail("'" + key + "' must be a number");
  double v = value.get<double>();
  // Must come before the range check: NaN compares false against both bounds and would pass it.
  if (!std::isfinite(v)) return fail("'" + key + "' must be a finite number");
  // Checked before the fraction is cut off, so with an upper bound of 50 the value 50.5 is
  // refused, not stored as 50.
  if (v < t->lo || v > t->hi)
    return fail("'" + key + "' must be between " + bound_text(*t, t->lo) + " and " + bound_text(*t, t->hi));
  if (t->kind == "int") {
    if (value.is_number_integer()) return good(value);  // exact, whatever its size
    // A float for a whole-number setting loses its fraction: 3.9 becomes 3.
    return good(static_cast<int64_t>(std::trunc(v)));
  }
  return good(v);
}

ApplyResult apply_settings(Settings& settings, const json& changes, const fs::path& config_file) {
  ApplyResult out;
  if (!changes.is_object()) return out;
  json written = json::object();
  // Each change stands alone: a refused one adds its text to the list and the others still take
  // effect.
  for (const auto& [key, value] : changes.items()) {
    CoerceResult r = coerce_setting(key, value);
    if (!r.ok) {
      out.rejected.push_back(std::move(r.error));
      continue;
    }
    // Live before it is saved, and the save result is dropped below. If the file cannot be
    // written, the change holds for this run and is gone after a restart.
    settings.set(key, r.value);
    written[key] = std::move(r.value);
    out.applied.push_back(key);
  }
  if (!out.applied.empty()) (void)save_tunables(written, config_file);
  return out;
}

ApplyResult apply_settings(const json& changes) {
  return apply_settings(SETTINGS(), changes, PATHS().config_file);
}

// Always gives a usable number, also for a value of the wrong type from the file: " 12 " reads as
// 12, while "12.5" as text gives the fallback.
int64_t tunable_int(const Settings& settings, std::string_view key, int64_t fallback) {
  json v = settings.get(key);
  std::optional<double> n;  // cut toward zero
  if (v.is_number()) {
    double d = v.get<double>();
    // NaN and infinity leave the number empty, so the fallback is used.
    if (std::isfinite(d)) n = std::trunc(d);
  } else if (v.is_string()) {
    n = parse_whole_text(v.get<std::string>());
  }
  const TunableSetting* t = find_tunable(key);
  if (!t || (t->kind != "int" && t->kind != "float")) {
    // No bounds to clamp into: the value itself when it fits.
    if (v.is_number_integer()) return settings.integer(key, fallback);
    // The limit lies just under the largest int64, about 9.22e18; converting a larger double would
    // be undefined.
    if (n && std::fabs(*n) < 9.2e18) return static_cast<int64_t>(*n);
    return fallback;
  }
  // The fallback is clamped too, so the result can differ from what the caller passed in.
  double r = n ? *n : static_cast<double>(fallback);
  return static_cast<int64_t>(std::clamp(r, t->lo, t->hi));
}

// ---------------------------------------------------------------------------
// Update channel

std::string parse_update_channel(std::string_view bytes) {
  // Only the word "stable" selects that channel. Anything else, from an oversized file to a
  // misspelt word, ends up as "latest", and no error is raised.
  if (bytes.size() > UPDATE_CHANNEL_MAX) return "latest";
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  std::string text = pyfmt::utf8_sanitize(bytes);
  auto is_trim = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0, e = text.size();
  while (b < e && is_trim(text[b])) ++b;
  while (e > b && is_trim(text[e - 1])) --e;
  std::string_view word(text.data() + b, e - b);
  // Both channel names have six characters, so any other length is settled here.
  if (word.size() != 6) return "latest";
  for (char c : word)
    if (static_cast<unsigned char>(c) >= 0x80) return "latest";
  return pyfmt::lower_ascii(word) == "stable" ? "stable" : "latest";
}

std::string read_update_channel(const fs::path& path) {
  // The limit is one byte above what parse_update_channel() accepts, so a file that is too long
  // cannot pass as a shorter, valid one.
  auto bytes = fsutil::read_file(path, nullptr, UPDATE_CHANNEL_MAX + 1);
  if (!bytes) return "latest";
  return parse_update_channel(*bytes);
}

std::string read_update_channel() { return read_update_channel(PATHS().update_channel_file); }

std::string write_update_channel(std::string_view channel, const fs::path& path) {
  // Stricter than the reader: "Stable" is understood in the file but refused here, so the file
  // only ever receives the two exact words.
  if (channel != "stable" && channel != "latest")
    throw std::invalid_argument("channel must be 'stable' or 'latest'");
  fs::path side = path;
  // Appends to the file name itself, giving update_channel.part in the same folder; the / operator
  // would make it a path below the file.
  side += ".part";
  auto res = fsutil::replace_file(path, channel, side);
  if (!res.ok) throw std::runtime_error(res.error);
  return std::string(channel);
}

std::string write_update_channel(std::string_view channel) {
  return write_update_channel(channel, PATHS().update_channel_file);
}

// ---------------------------------------------------------------------------
// Process-wide instance

Settings& SETTINGS() { return global().settings; }

// The reference is used after the lock is released. That works because install() never replaces
// the Paths object, only its contents.
const Paths& PATHS() {
  auto& g = global();
  std::lock_guard lock(g.mu);
  if (!g.paths) throw std::logic_error("the station's folders are not fixed yet (config::install has not run)");
  return *g.paths;
}

// Assigning the settings takes their own lock while g.mu is held. Settings methods never take
// g.mu, so the two locks cannot be requested in opposite order.
void install(Paths paths, Settings settings) {
  auto& g = global();
  std::lock_guard lock(g.mu);
  g.settings = settings;
  // In place, so references handed out earlier stay valid.
  if (g.paths)
    *g.paths = std::move(paths);
  else
    g.paths = std::make_unique<Paths>(std::move(paths));
}

}  // namespace qzv::config
