// The routing vocabulary, the routed-order record, and the part of the router
// that decides where an order may go: construction, limits, bridge versions and
// capabilities, the merged roster with its classification, the platform names
// of the sentences, the route choice and the arming.
#include "trading/broker.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/log.hpp"
#include "trading/broker_internal.hpp"
#include "platform/pyfmt.hpp"
#include "trading/trading.hpp"

namespace qzv::broker {

namespace {

using detail::trim;

// The text of a value as a sentence shows it: a text itself, null empty, others
// their literal.
std::string text_of(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return pyfmt::float_repr(v.get<double>());
  return json_out::compact(v);
}

std::string str_field(const json& row, const char* key) {
  if (!row.is_object()) return "";
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return "";
  return trim(text_of(*it));
}

bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// A whole number spelled by a text: blanks, an optional sign, digits, blanks.
std::optional<int64_t> whole_text(std::string_view raw) {
  std::string s = trim(raw);
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Beyond any limit stays beyond it; the digits need not survive.
    if (v > (INT64_MAX - 9) / 10) v = INT64_MAX / 10;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

std::optional<double> float_text(std::string_view raw) {
  std::string s = trim(raw);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

int64_t clamp_to_int(double v) {
  if (v >= 9.0e18) return INT64_MAX;
  if (v <= -9.0e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}


std::string d(int64_t v) { return std::to_string(v); }

std::string version_text(Version v) { return "v" + d(v.first) + "." + d(v.second); }


}  // namespace

// ---------------------------------------------------------------------------
// Vocabulary

bool is_open_state(std::string_view s) { return s == ST_PENDING || s == ST_UNCONFIRMED || s == ST_WORKING; }
bool is_risk_state(std::string_view s) { return is_open_state(s) || s == ST_STALE; }

std::string fold_state(std::string_view platform_state) {
  const std::string s = pyfmt::lower_ascii(platform_state);
  if (s == "filled") return std::string(ST_FILLED);
  if (s == "cancelled") return std::string(ST_CANCELLED);
  if (s == "rejected") return std::string(ST_REJECTED);
  if (s == "unknown") return std::string(ST_STALE);
  if (s == "initialized" || s == "submitted") return std::string(ST_PENDING);
  return std::string(ST_WORKING);
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<Version> parse_version(const json& value) {
  std::string s;
  if (value.is_string()) s = value.get<std::string>();
  else if (value.is_number()) s = text_of(value);
  else return std::nullopt;
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  auto digits = [&](int& out) {
    const size_t from = i;
    int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (v < 100000000) v = v * 10 + (s[i] - '0');
      ++i;
    }
    out = static_cast<int>(v);
    return i > from;
  };
  int major = 0, minor = 0;
  if (!digits(major)) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    const size_t point = i++;
    if (!digits(minor)) {
      i = point;
      minor = 0;
    }
  }
  return Version{major, minor};
}

int64_t ticks_of(const json& intent, std::string_view key) {
  if (!intent.is_object()) return 0;
  auto it = intent.find(std::string(key));
  if (it == intent.end()) return 0;
  const json& v = *it;
  std::optional<int64_t> n;
  if (v.is_number_integer()) n = v.get<int64_t>();
  else if (v.is_number_float() && std::isfinite(v.get<double>())) n = clamp_to_int(std::trunc(v.get<double>()));
  else if (v.is_string()) n = whole_text(v.get<std::string>());
  if (!n || *n < 0 || *n > PROTECT_MAX_TICKS) return 0;
  return *n;
}

std::set<std::string> caps(const json& text) {
  std::set<std::string> out;
  if (!text.is_string()) return out;
  const std::string s = text.get<std::string>();
  size_t from = 0;
  while (from <= s.size()) {
    size_t bar = s.find('|', from);
    if (bar == std::string::npos) bar = s.size();
    std::string part = pyfmt::lower_ascii(trim(std::string_view(s).substr(from, bar - from)));
    if (!part.empty()) out.insert(part);
    from = bar + 1;
  }
  return out;
}

double num(const json& value, double fallback) {
  double v;
  if (value.is_number()) v = value.get<double>();
  else if (value.is_string()) {
    auto f = float_text(value.get<std::string>());
    if (!f) return fallback;
    v = *f;
  } else return fallback;
  return std::isfinite(v) ? v : fallback;
}

int64_t whole(const json& value) {
  if (value.is_boolean()) return 0;
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    return std::isfinite(v) ? clamp_to_int(std::trunc(v)) : 0;
  }
  if (value.is_string()) return whole_text(value.get<std::string>()).value_or(0);
  return 0;
}

bool sim_name(std::string_view name) {
  const std::string s = pyfmt::lower_ascii(trim(name));
  return s.starts_with("sim") || s.starts_with("playback");
}

QtyRead as_qty(const json& value) {
  const std::string bad = "Quantity '" + text_of(value) + "' is not a whole number.";
  std::optional<int64_t> n;
  if (value.is_number_integer()) n = value.get<int64_t>();
  else if (value.is_number_float()) {
    const double v = value.get<double>();
    // A fraction is refused: cutting 2.7 to 2 would send an order the trader
    // did not ask for.
    if (!std::isfinite(v) || std::trunc(v) != v) return {0, bad};
    n = clamp_to_int(v);
  } else if (value.is_string()) {
    n = whole_text(value.get<std::string>());
  }
  if (!n) return {0, bad};
  if (*n < 1) return {0, "Quantity has to be at least 1 contract."};
  return {*n, ""};
}

PriceRead as_price(const json& value, std::string_view label, std::string_view contract) {
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return {};
  std::optional<double> v;
  if (value.is_number()) v = value.get<double>();
  else if (value.is_string()) v = float_text(value.get<std::string>());
  if (!v) return {std::nullopt, std::string(label) + " '" + text_of(value) + "' is not a number."};
  if (!std::isfinite(*v) || *v <= 0) return {std::nullopt, std::string(label) + " has to be a positive number."};
  const config::InstrumentSpec* spec = trading::spec_for(contract);
  if (!trading::price_on_scale(*v, spec ? spec->tick_size : 0.0))
    return {std::nullopt, std::string(label) + " must be a finite number."};
  return {*v, ""};
}

std::string protect_name(std::string_view group, std::string_view role) {
  return std::string(PROTECT_PREFIX) + std::string(group) + ":" + std::string(role);
}

std::pair<std::string, std::string> parse_protect_name(const json& value) {
  if (!value.is_string()) return {};
  const std::string s = value.get<std::string>();
  if (!s.starts_with(PROTECT_PREFIX)) return {};
  const std::string rest = s.substr(PROTECT_PREFIX.size());
  const size_t colon = rest.find(':');
  if (colon == std::string::npos || rest.find(':', colon + 1) != std::string::npos) return {};
  std::string group = trim(rest.substr(0, colon));
  std::string role = pyfmt::lower_ascii(trim(rest.substr(colon + 1)));
  if (group.empty() || (role != "sl" && role != "tp")) return {};
  return {group, role};
}

// ---------------------------------------------------------------------------
// Records

AccountRec AccountRec::from_row(const json& row) {
  AccountRec a;
  a.name = str_field(row, "name");
  a.provider = str_field(row, "provider");
  a.sim = row.contains("sim") && truthy(row["sim"]);
  a.connected = !row.contains("connected") || truthy(row["connected"]);
  a.currency = str_field(row, "currency");
  a.cash = num(row.value("cash", json(nullptr)));
  a.realized = num(row.value("realized", json(nullptr)));
  a.unrealized = num(row.value("unrealized", json(nullptr)));
  a.buying_power = num(row.value("buyingPower", json(nullptr)));
  a.features = caps(row.value("feat", json(nullptr)));
  a.tifs = caps(row.value("tifs", json(nullptr)));
  a.otypes = caps(row.value("otypes", json(nullptr)));
  return a;
}

using detail::opt_price;

json RoutedOrder::payload() const {
  json j = json::object();
  j["id"] = id.empty() ? ref : id;
  j["ref"] = ref;
  j["account"] = account;
  j["symbol"] = symbol;
  j["side"] = side;
  j["type"] = otype;
  j["origin"] = origin.empty() ? otype : origin;
  j["qty"] = qty;
  j["price"] = opt_price(limit);
  j["stopPrice"] = opt_price(stop);
  j["status"] = state;
  j["created"] = created;
  j["updated"] = updated;
  j["fillPrice"] = opt_price(fill_price);
  j["oco"] = oco;
  j["parent"] = group;
  j["stopLoss"] = nullptr;
  j["takeProfit"] = nullptr;
  j["trailTicks"] = p_trail;
  j["beTriggerTicks"] = p_be;
  j["beOffsetTicks"] = p_be_off;
  j["reduceOnly"] = reduce_only;
  j["reason"] = note.empty() ? msg : note;
  j["protect"] = json{{"group", group}, {"role", role}, {"simStop", sim_stop}, {"name", oname}};
  j["route"] = ROUTE_NT;
  j["live"] = live;
  j["external"] = external;
  j["filled"] = filled;
  j["tif"] = tif;
  j["unconfirmed"] = state == ST_UNCONFIRMED;
  j["ntState"] = nt_state;
  j["cancelRequested"] = cancel_requested;
  return j;
}

json RoutedOrder::compact() const {
  json j = json::object();
  j["id"] = id.empty() ? ref : id;
  j["symbol"] = symbol;
  j["side"] = side;
  j["type"] = otype;
  j["qty"] = qty;
  j["price"] = opt_price(limit);
  j["stopPrice"] = opt_price(stop);
  j["oco"] = oco;
  j["parent"] = group;
  j["reduceOnly"] = reduce_only;
  j["status"] = state;
  j["route"] = ROUTE_NT;
  if (!role.empty()) j["role"] = role;
  return j;
}

// ---------------------------------------------------------------------------
// Construction, clock, limits

Router::Router(config::Settings& settings, StoreFn store, SendFn send, ConnectedFn connected, PaperFn paper_accounts,
               TokenFn connection, ClockFn clock, QuotesFn quotes)
    : settings_(settings),
      store_(std::move(store)),
      send_(std::move(send)),
      connected_(std::move(connected)),
      paper_accounts_(std::move(paper_accounts)),
      conn_(std::move(connection)),
      clock_(std::move(clock)),
      quotes_(std::move(quotes)) {
  seq_epoch_ = now();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>((seq_epoch_ / 1000) & 0xFFFFFF));
  tag_ = buf;
  if (conn_) {
    try {
      conn_token_ = conn_();
    } catch (const std::exception&) {
      conn_token_.reset();
    }
  }
}

int64_t Router::now() const {
  if (!clock_) return now_ms();
  try {
    return clock_();
  } catch (const std::exception&) {
    return now_ms();
  }
}

bool Router::connected() const {
  if (!connected_) return false;
  try {
    return connected_();
  } catch (const std::exception&) {
    return false;
  }
}

int64_t Router::limit(std::string_view key) const {
  int64_t fallback = 0;
  for (const auto& l : LIMIT_DEFAULTS)
    if (l.key == key) fallback = l.value;
  const json v = settings_.get(key);
  // Only a whole number counts: a boolean is 0 and "5x" is no number.
  int64_t n = 0;
  if (v.is_number_integer()) n = v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX
                                                                                                      : v.get<int64_t>();
  else if (v.is_number_float() && std::isfinite(v.get<double>()) && std::trunc(v.get<double>()) == v.get<double>())
    n = clamp_to_int(v.get<double>());
  return n > 0 ? n : fallback;
}

int64_t Router::arm_seconds() const {
  auto positive = [this](std::string_view key) -> int64_t {
    const json v = settings_.get(key);
    if (v.is_number_integer()) {
      const int64_t n = v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX : v.get<int64_t>();
      return n > 0 ? n : 0;
    }
    return 0;
  };
  if (int64_t s = positive("live_arm_seconds")) return s;
  if (int64_t m = positive("arm_minutes")) return m > INT64_MAX / 60 ? INT64_MAX / 1000 : m * 60;
  return 1800;
}

json Router::limits() const {
  const int64_t secs = arm_seconds();
  json j = json::object();
  j["maxQty"] = limit("max_order_qty");
  j["maxPosition"] = limit("max_position_qty");
  j["maxOrdersPerMin"] = limit("max_orders_per_min");
  j["armSeconds"] = secs;
  j["armMinutes"] = std::max<int64_t>(1, secs / 60);
  j["receiptTimeoutMs"] = static_cast<int64_t>(RECEIPT_TIMEOUT_S * 1000);
  return j;
}

// ---------------------------------------------------------------------------
// Versions and capabilities

void Router::apply_hello(const json& message) {
  if (!message.is_object()) return;
  const std::string version = str_field(message, "version");
  std::string source = pyfmt::lower_ascii(str_field(message, "source"));
  if (source.empty()) source = "nt8";
  bridge_versions_[source] = version;
  bridge_version_ = version;
  if (source == "nt8" || source == "bookmap") nt_port_source_ = source;
}

std::string Router::bridge_version_for(const std::string& account) const {
  std::string acct = trim(account);
  if (acct.empty()) acct = selected_account_;
  if (!acct.empty()) {
    const std::string bridge = bridge_of(acct);
    if (!bridge.empty()) {
      auto it = bridge_versions_.find(bridge);
      return it == bridge_versions_.end() ? "" : it->second;
    }
  }
  return bridge_version_;
}

bool Router::version_at_least(const std::string& account, Version gate, bool unreported) const {
  auto v = parse_version(json(bridge_version_for(account)));
  if (!v) return unreported;
  return *v >= gate;
}

bool Router::bridge_can_route(const std::string& account) const {
  return version_at_least(account, ORDER_MIN_VERSION, true);
}
bool Router::bridge_can_protect(const std::string& account) const {
  return version_at_least(account, PROTECT_MIN_VERSION, false);
}
bool Router::bridge_can_cancel_lone(const std::string& account) const {
  return version_at_least(account, LONE_LEG_MIN_VERSION, false);
}

std::string Router::other_of(const std::string& account) const {
  std::string acct = trim(account);
  if (acct.empty()) acct = selected_account_;
  const std::string p = named_platform(acct);
  return p == "NinjaTrader" ? "" : p;
}

std::string Router::bridge_version_reason(const std::string& account) const {
  if (bridge_can_route(account)) return "";
  const std::string v = bridge_version_for(account);
  const std::string other = other_of(account);
  if (!other.empty()) return detail::fill("the %s bridge is v%s - too old for account routing", {other, v});
  return detail::fill("the NinjaTrader AddOn is v%s - recompile nt8/OstrelBridge.cs for account routing", {v});
}

std::string Router::bridge_protect_reason(const std::string& account) const {
  if (bridge_can_protect(account)) return "";
  const std::string v = bridge_version_for(account);
  const std::string want = version_text(PROTECT_MIN_VERSION);
  const std::string other = other_of(account);
  if (!other.empty()) {
    if (v.empty())
      return detail::fill("the %s bridge has not reported its version yet - %s is needed before a bracket can be held there",
                   {other, want});
    return detail::fill("the %s bridge is v%s - %s is needed before a bracket can be held there", {other, v, want});
  }
  if (v.empty())
    return detail::fill("the NinjaTrader AddOn has not reported its version yet - %s is needed before a bracket can be held "
                 "there",
                 {want});
  return detail::fill("the NinjaTrader AddOn is v%s - install the new OstrelBridge.dll (%s) and restart NinjaTrader before a "
               "bracket can be held there",
               {v, want});
}

std::string Router::bridge_lone_reason(const std::string& account) const {
  if (bridge_can_cancel_lone(account)) return "";
  std::string v = bridge_version_for(account);
  if (v.empty()) v = "unknown";
  const std::string want = version_text(LONE_LEG_MIN_VERSION);
  const std::string other = other_of(account);
  if (!other.empty())
    return detail::fill("the %s bridge (%s) cannot cancel a single protective order again - it would stay at the market "
                 "after the exit.",
                 {other, v});
  return detail::fill("the NinjaTrader AddOn (%s) cannot cancel a single protective order again - it would stay at the "
               "market after the exit. Install OstrelBridge.dll %s and restart NinjaTrader.",
               {v, want});
}

std::optional<bool> Router::capability(const std::string& account, std::string_view feature) const {
  const AccountRec* rec = account_rec(account);
  if (!rec || rec->features.empty()) return std::nullopt;
  return rec->features.count(pyfmt::lower_ascii(feature)) > 0;
}

std::optional<bool> Router::supports_tif(const std::string& account, std::string_view tif) const {
  const AccountRec* rec = account_rec(account);
  if (!rec || rec->tifs.empty()) return std::nullopt;
  return rec->tifs.count(pyfmt::lower_ascii(tif)) > 0;
}

bool Router::require_native_oco() const {
  const json v = settings_.get("require_native_oco");
  return v.is_boolean() && v.get<bool>();
}

// ---------------------------------------------------------------------------
// Roster and classification

void Router::remember_bridges() {
  if (!bridge_names) return;
  try {
    const auto names = bridge_names();
    for (const auto& [account, bridge] : names) {
      std::string b = bridge;
      if (b == "nt8" && nt_port_source_ == "bookmap") b = "bookmap";
      bridges_seen_[trim(account)] = b;
    }
  } catch (const std::exception&) {
    // The memory stays as it was.
  }
}

void Router::apply_accounts(const json& message) {
  remember_bridges();
  if (!message.is_object()) return;
  auto list = message.find("accounts");
  if (list == message.end() || !list->is_array()) return;
  std::map<std::string, AccountRec> fresh;
  std::map<std::string, int64_t> seen;
  for (const json& row : *list) {
    if (!row.is_object()) continue;
    AccountRec rec = AccountRec::from_row(row);
    if (rec.name.empty()) continue;
    ++seen[rec.name];
    fresh[rec.name] = std::move(rec);
  }
  std::map<std::string, int64_t> dupes;
  for (const auto& [name, n] : seen)
    if (n > 1) dupes[name] = n;
  accounts_ = std::move(fresh);
  account_dupes_ = std::move(dupes);
  const json ts = message.value("ts", json(nullptr));
  const int64_t stamp = ts.is_number() && !ts.is_boolean() ? whole(ts) : 0;
  accounts_ts_ = stamp > 0 ? stamp : now();
  if (!armed_account_.empty() && !accounts_.count(armed_account_)) clear_arm("account is gone", now());
}

std::map<std::string, std::string> Router::paper_names() const {
  std::map<std::string, std::string> out;
  if (!paper_accounts_) return out;
  try {
    for (const auto& [house, name] : paper_accounts_()) {
      const std::string n = trim(name);
      if (n.empty()) continue;
      const std::string h = trim(house);
      out[n] = h.empty() ? "SIM" : h;
    }
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

bool Router::is_sim(const std::string& account) const {
  const std::string name = trim(account);
  if (name.empty()) return false;
  const auto paper = paper_names();
  auto rec = accounts_.find(name);
  if (rec == accounts_.end()) return paper.count(name) > 0;
  if (paper.count(name) || account_dupes_.count(name)) return false;
  return rec->second.sim && sim_name(name);
}

std::string Router::name_conflict(const std::string& account) const {
  const std::string name = trim(account);
  if (name.empty() || !accounts_.count(name)) return "";
  if (paper_names().count(name))
    return detail::fill("Account '%s' is both an internal paper account and a %s account - it counts as real money.",
                 {name, platform_of(name)});
  auto it = account_dupes_.find(name);
  if (it != account_dupes_.end())
    return detail::fill("Account '%s' appears %d times in %s's roster - it counts as real money.",
                 {name, d(it->second), platform_of(name)});
  return "";
}

const AccountRec* Router::account_rec(const std::string& account) const {
  auto it = accounts_.find(trim(account));
  return it == accounts_.end() ? nullptr : &it->second;
}

std::string Router::bridge_of(const std::string& account) const {
  const std::string name = trim(account);
  if (name.empty() || !bridge_names) return "";
  try {
    const auto names = bridge_names();
    auto it = names.find(name);
    return it == names.end() ? "" : it->second;
  } catch (const std::exception&) {
    return "";
  }
}

std::string Router::platform_name(const std::string& bridge) const {
  if (bridge == "nt8" || bridge.empty()) return nt_port_source_ == "bookmap" ? "Bookmap" : "NinjaTrader";
  if (bridge == "mt5") return "MetaTrader 5";
  if (bridge == "atas") return "ATAS";
  return "the broker platform";
}

std::string Router::platform_of(const std::string& account) const { return platform_name(bridge_of(account)); }

std::string Router::named_platform(const std::string& account) const {
  const std::string bridge = bridge_of(account);
  return bridge.empty() ? "NinjaTrader" : platform_name(bridge);
}

std::string Router::lost_platform(const std::string& account) const {
  const std::string name = trim(account);
  if (bridge_of(name).empty()) {
    auto it = bridges_seen_.find(name);
    if (it != bridges_seen_.end()) {
      if (it->second == "nt8") return "NinjaTrader";
      if (it->second == "bookmap") return "Bookmap";
      return platform_name(it->second);
    }
  }
  return named_platform(name);
}

std::string Router::other_platform(const std::string& account) const {
  const std::string p = lost_platform(account);
  return p == "MetaTrader 5" || p == "ATAS" || p == "Bookmap" ? p : "";
}

// ---------------------------------------------------------------------------
// Route choice and arming

std::string Router::route_for(const std::string& /*broker*/, const std::string& account) const {
  const std::string name = trim(account);
  if (name.empty()) return route_;
  if (!accounts_.count(name) && paper_names().count(name)) return ROUTE_SIM;
  if (name == selected_account_) return route_;
  return ROUTE_SIM;
}

std::string Router::account_of(const std::string& account) const {
  const std::string name = trim(account);
  return name.empty() ? selected_account_ : name;
}

json Router::select(const json& route, const std::string& broker, const std::string& account,
                    std::optional<int64_t> now) {
  const int64_t t = at(now);
  const std::string word = route.is_string() ? pyfmt::lower_ascii(trim(route.get<std::string>())) : "";
  if (word != ROUTE_SIM && word != ROUTE_NT) {
    json b = block(t);
    b["ok"] = false;
    b["error"] = "route has to be 'sim' or 'nt'.";
    return b;
  }
  const std::string name = trim(account);
  if (!armed_account_.empty() && (word != ROUTE_NT || name != armed_account_)) clear_arm("route changed", t);
  route_ = word;
  selected_broker_ = trim(broker);
  selected_account_ = name;
  AuditRow row;
  row.action = "route";
  row.ok = true;
  row.account = name;
  row.route = word;
  row.live = name.empty() ? false : is_live(name);
  row.detail = "broker=" + (selected_broker_.empty() ? std::string("-") : selected_broker_);
  audit(std::move(row), t);
  json b = block(t);
  b["ok"] = true;
  return b;
}

bool Router::clear_arm(const std::string& reason, int64_t now) {
  if (armed_account_.empty()) return false;
  const std::string account = armed_account_;
  const bool live = armed_live_;
  armed_account_.clear();
  armed_until_ = 0;
  armed_live_ = false;
  AuditRow row;
  row.action = "disarm";
  row.ok = true;
  row.account = account;
  row.live = live;
  row.detail = reason;
  audit(std::move(row), now);
  log::get("qzv.broker")->info("arming of {} ended: {}", account, reason);
  return true;
}

std::optional<Armed> Router::armed(std::optional<int64_t> now) {
  if (armed_account_.empty()) return std::nullopt;
  const int64_t t = at(now);
  const int64_t window_ms = arm_seconds() * 1000;
  if (armed_until_ - this->now() > window_ms + CLOCK_STEP_MS) {
    clear_arm("the PC clock was set back - arm it again", t);
    return std::nullopt;
  }
  if (t >= armed_until_) {
    clear_arm("expired", t);
    return std::nullopt;
  }
  if (is_live(armed_account_) != armed_live_) {
    clear_arm("account switched between simulation and real money - arm it again", t);
    return std::nullopt;
  }
  return Armed{armed_account_, armed_until_};
}

bool Router::is_armed(const std::string& account, std::optional<int64_t> now) {
  auto a = armed(now);
  return a && a->account == trim(account);
}

using detail::armed_json;

json Router::arm(const std::string& account, const std::string& confirm, std::optional<int64_t> now) {
  const int64_t t = at(now);
  const std::string name = account_of(account);
  auto refuse = [&](const char* reason, std::string sentence) {
    AuditRow row;
    row.action = "arm";
    row.ok = false;
    row.account = name;
    row.live = name.empty() ? true : is_live(name);
    row.reason = reason;
    row.detail = sentence;
    audit(std::move(row), t);
    json j = json::object();
    j["ok"] = false;
    j["armed"] = armed_json(armed(t));
    j["error"] = sentence;
    j["reason"] = reason;
    return j;
  };
  if (name.empty()) return refuse(R_INPUT, "Arming needs an account.");
  if (!accounts_.count(name))
    return refuse(R_ACCOUNT, detail::fill("Account '%s' is not available in %s.", {name, named_platform(name)}));
  if (route_ != ROUTE_NT || name != selected_account_) {
    const std::string with = selected_account_.empty() ? "" : " with '" + selected_account_ + "' selected";
    return refuse(R_ROUTE, detail::fill("Select account '%s' on route 'nt' before arming it - the platform is on route "
                                 "'%s'%s.",
                                 {name, route_, with}));
  }
  if (trim(confirm) != name) return refuse(R_INPUT, detail::fill("Type the account name '%s' to confirm.", {name}));
  const bool live = is_live(name);
  armed_account_ = name;
  armed_until_ = t + arm_seconds() * 1000;
  armed_live_ = live;
  AuditRow row;
  row.action = "arm";
  row.ok = true;
  row.account = name;
  row.live = live;
  row.detail = "until=" + d(armed_until_);
  audit(std::move(row), t);
  json j = json::object();
  j["ok"] = true;
  j["armed"] = json{{"account", name}, {"until", armed_until_}};
  j["error"] = "";
  j["live"] = live;
  return j;
}

json Router::disarm(std::optional<int64_t> now) {
  clear_arm("disarmed by user", at(now));
  return json{{"ok", true}, {"armed", nullptr}};
}

// ---------------------------------------------------------------------------
// Audit

void Router::audit(AuditRow row, std::optional<int64_t> ts) {
  store::Store* store = nullptr;
  try {
    store = store_ ? store_() : nullptr;
  } catch (const std::exception&) {
    ++store_errors_;
    return;
  }
  if (!store) return;
  const int64_t t = at(ts);
  store::RouteRecord r;
  r.ts = t;
  r.action = row.action;
  r.ok = row.ok;
  r.route = row.route ? *row.route : route_for("", row.account);
  r.account = row.account;
  r.live = row.live ? *row.live : is_live(row.account);
  r.armed = !armed_account_.empty() && armed_account_ == trim(row.account) && armed_until_ > t;
  r.symbol = row.symbol;
  r.side = row.side;
  r.otype = row.otype;
  r.qty = row.qty;
  r.limit_price = row.limit_price;
  r.stop_price = row.stop_price;
  r.ref = row.ref;
  r.order_id = row.order_id;
  r.reason = row.reason;
  r.detail = row.detail;
  try {
    store->log_route(r);
  } catch (const std::exception& e) {
    ++store_errors_;
    log::get("qzv.broker")->warn("route audit row '{}' not written: {}", r.action, e.what());
  }
}

}  // namespace qzv::broker
