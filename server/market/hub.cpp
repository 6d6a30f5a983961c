/*
 * Creates market states on demand and finds them again by contract name or root. ensure_symbol is
 * where a state enters states_ and takes over its root in by_root; resolve follows that map, and
 * drop_symbol repairs it, so the list and the map have to change together. The two check functions
 * scan the states, rewrite the warning keys of feed and return just the contracts that alarm for
 * the first time. status() copies feed and adds totals taken from the states. No locks are taken
 * here, so the calls must stay on the thread that owns the hub.
 */
#include "market/hub.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/pyfmt.hpp"

namespace qzv::hub {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  // The size test has to come first: with a longer tail the subtraction would wrap around and
  // substr would throw.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string upper_root(std::string_view key) { return pyfmt::upper_ascii(root_of(key)); }

// JSON truth in the bridge's sense: false, 0, "", null and empty containers are false.
bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  // Any text that is not empty counts as true, so "false" and "0" sent as text are true as well.
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

bool has_prints(const SymbolState& s) { return s.tick_count() > 0; }

// A number of the instrument line (a bridge may send it as text); none otherwise.
std::optional<double> number_of(const json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string text = pyfmt::strip(it->get<std::string>());
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it can't use, so "0.25 pts" leaves end on the space and
    // is refused. Empty text needs its own test, because end then sits on the terminator too. The
    // finite test refuses "inf" and "nan", which strtod accepts.
    if (!text.empty() && end && *end == '\0' && std::isfinite(v)) return v;
  }
  return std::nullopt;
}

}  // namespace

Hub::Hub(Settings& settings_, StateEnv env)
    : settings(settings_), env_(std::move(env)), in_use_(std::make_shared<SeriesInUseFn>()) {
  // Each key gets a start value here, so status() sends these keys even before a feed has written
  // anything.
  feed = json::object();
  feed["source"] = "none";
  feed["connected"] = false;
  feed["since"] = 0;
  feed["trades"] = 0;
  feed["quotes"] = 0;
  feed["message"] = FEED_WAITING;
  feed["histWarning"] = "";
  feed["histStalled"] = json::array();
  feed["metaWarning"] = "";
  feed["metaMissing"] = json::array();
  feed["applyErrors"] = 0;
  feed["applyError"] = "";
  feed["stampState"] = "";
  feed["stampMs"] = 0;
  feed["stampSymbol"] = "";
  feed["stampWarning"] = "";
  feed["stampShort"] = "";
  feed["feedLagMs"] = 0;
  feed["beatDelayMs"] = nullptr;
  feed["clockStepAt"] = 0;
  feed["clockStepMs"] = 0;
}

// Assigns into the shared function object and keeps the pointer. States hold weak pointers to that
// object, so a new pointer here would leave them with an expired one.
void Hub::set_series_in_use(SeriesInUseFn fn) { *in_use_ = std::move(fn); }

StatePtr Hub::find(std::string_view symbol) const {
  for (const auto& s : states_)
    if (s->symbol == symbol) return s;
  return nullptr;
}

StatePtr Hub::ensure_symbol(std::string_view symbol) {
  if (StatePtr s = find(symbol)) return s;
  const std::string root = upper_root(symbol);
  const config::InstrumentSpec* spec = config::find_instrument(root);
  if (!spec) return nullptr;
  // A weak pointer, so a state that outlives the hub gets an empty set from its callback instead
  // of calling into a destroyed function.
  std::weak_ptr<SeriesInUseFn> holder = in_use_;
  std::string name(symbol);
  SeriesInUse in_use = [holder, name]() -> std::set<std::string> {
    auto fn = holder.lock();
    if (!fn || !*fn) return {};
    return (*fn)(name);
  };
  StatePtr s = SymbolState::create(name, *spec, settings, std::move(in_use), env_);
  states_.push_back(s);
  // The newest contract takes over its root: once a second contract of the same root is created, a
  // lookup by bare root leads to the second one. The first stays in states_ and can still be found
  // by its full name.
  by_root[root] = name;
  return s;
}

StatePtr Hub::resolve(std::string_view key) const {
  StatePtr exact = find(key);
  if (exact && has_prints(*exact)) return exact;
  auto it = by_root.find(upper_root(key));
  if (it != by_root.end()) {
    StatePtr served = find(it->second);
    // With no exact state the root's contract is good enough even without prints. With an empty
    // exact state it must hold prints to win: 0 prints against 500 gives the root's contract, 0
    // against 0 gives the exact one.
    if (served && (!exact || has_prints(*served))) return served;
  }
  return exact;
}

void Hub::drop_symbol(std::string_view symbol_in) {
  // A copy: the caller may name the contract by the state's own text, which the
  // erase below can destroy.
  const std::string symbol(symbol_in);
  auto it = std::find_if(states_.begin(), states_.end(), [&](const StatePtr& s) { return s->symbol == symbol; });
  if (it == states_.end()) return;
  const std::string root = upper_root(symbol);
  states_.erase(it);
  auto r = by_root.find(root);
  // Repair is needed only if the dropped contract was serving the root. The earliest created
  // contract left with that root takes over, with or without prints; if there is none, the root
  // entry goes too.
  if (r != by_root.end() && r->second == symbol) {
    auto other = std::find_if(states_.begin(), states_.end(),
                              [&](const StatePtr& s) { return upper_root(s->symbol) == root; });
    if (other != states_.end())
      r->second = (*other)->symbol;
    else
      by_root.erase(r);
  }
}

StatePtr Hub::apply_instrument_meta(std::string_view symbol, const json& payload) {
  StatePtr s = ensure_symbol(symbol);
  if (!s) return nullptr;
  // Set before the payload is looked at, so even a line that is not an object stops
  // check_instrument_meta from listing this contract.
  s->meta_state.from_bridge = true;
  if (!payload.is_object()) return s;
  // The tick size is applied before the point value because tickValue is computed from it: a tick
  // of 0.25 and a point value of 50 give 12.5. Zero, missing or unreadable numbers leave the
  // present value alone.
  if (auto tick = number_of(payload, "tickSize"); tick && *tick != 0.0) s->set_tick_size(*tick);
  if (auto pvv = number_of(payload, "pointValue"); pvv && *pvv != 0.0) {
    const double pv = *pvv;
    s->set_point_value(pv);
    s->meta["pointValue"] = pv;
    s->meta["tickValue"] = pv * s->tick_size();
  }
  if (auto it = payload.find("depth"); it != payload.end() && !it->is_null()) s->set_has_depth(truthy(*it));
  for (const char* key : {"expiry", "description", "exchange", "currency"}) {
    auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) continue;
    // Empty text is skipped like null, so a later line with blank fields does not wipe what an
    // earlier one announced.
    if (it->is_string() && it->get<std::string>().empty()) continue;
    s->meta[key] = *it;
  }
  return s;
}

json Hub::roster(std::optional<int64_t> now_opt) const {
  const int64_t now = now_opt ? *now_opt : wall_now();
  json rows = json::array();
  for (const auto& inst : config::INSTRUMENTS()) {
    // The table root goes through resolve, so the row describes the contract now serving that
    // root. Without a state the row falls back to the table's own values.
    StatePtr s = resolve(inst.root);
    json row = json::object();
    row["root"] = inst.root;
    if (s) {
      row["symbol"] = s->symbol;
    } else if (auto it = by_root.find(inst.root); it != by_root.end()) {
      row["symbol"] = it->second;
    } else {
      row["symbol"] = inst.root;
    }
    row["label"] = inst.label;
    row["tickSize"] = s ? s->tick_size() : inst.tick_size;
    row["pointValue"] = s ? s->point_value() : inst.point_value;
    row["decimals"] = inst.price_decimals;
    row["exchange"] = inst.exchange;
    row["rth"] = json::array({inst.rth_start, inst.rth_end});
    row["defaultRange"] = inst.default_range_ticks;
    row["known"] = static_cast<bool>(s);
    const size_t ticks = s ? s->tick_count() : 0;
    bool live = false;
    if (s) {
      auto mh = s->minute_hist();
      // Minute candles alone make a root live, even while its tick count is 0.
      live = ticks > 0 || (mh && !mh->empty());
    }
    row["live"] = live;
    row["ticks"] = ticks;
    row["historyLoaded"] = s ? s->hist.loaded : false;
    row["histState"] = s ? s->hist_state(now) : std::string("none");
    row["histFailReason"] = s ? s->hist.fail_reason : std::string();
    json expiry = nullptr;
    if (s) {
      if (auto it = s->meta.find("expiry"); it != s->meta.end()) expiry = *it;
    }
    row["expiry"] = expiry;
    row["metaFromBridge"] = s ? s->meta_state.from_bridge : false;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string Hub::history_warning(const std::vector<const SymbolState*>& states, int64_t now) {
  if (states.empty()) return {};
  std::vector<std::string> failed, silent, partial;
  int64_t earliest = now;
  bool all_mt5 = true;
  // Each state lands in exactly one group. Failure is tested first, so a load that failed after
  // some chunks is reported as failed and not as stopped mid stream.
  for (const SymbolState* s : states) {
    if (!ends_with(s->symbol, " MT5")) all_mt5 = false;
    if (s->hist.failed) {
      failed.push_back(s->symbol + " (" + s->hist.fail_reason + ")");
    } else if (s->hist.chunks == 0) {
      silent.push_back(s->symbol);
      // A state without a request time counts as requested now, so it can't stretch the age. The
      // oldest request decides: now 100000 and earliest 58500 give 41 s.
      earliest = std::min(earliest, s->hist.requested_at ? s->hist.requested_at : now);
    } else {
      partial.push_back(s->symbol + " (" + std::to_string(s->hist.chunks) + " chunks)");
    }
  }
  std::vector<std::string> parts;
  if (!failed.empty()) parts.push_back("history failed for " + join(failed, ", "));
  if (!silent.empty()) {
    const int64_t age = std::max<int64_t>(0, now - earliest) / 1000;
    parts.push_back("history requested " + std::to_string(age) + " s ago, nothing arrived for " + join(silent, ", "));
  }
  if (!partial.empty()) parts.push_back("history stopped mid stream for " + join(partial, ", "));
  // The MT5 hint needs every listed contract to end in " MT5"; a mixed list gets the NinjaTrader
  // hint.
  return join(parts, " | ") + " - " + std::string(all_mt5 ? MT5_HINT : NT8_HINT);
}

std::string Hub::meta_warning(const std::vector<const SymbolState*>& states) {
  if (states.empty()) return {};
  std::vector<std::string> names;
  for (const SymbolState* s : states) names.push_back(s->symbol);
  return "no instrument metadata for " + join(names, ", ") + " - " + std::string(META_HINT);
}

std::vector<std::string> Hub::check_history(std::optional<int64_t> now_opt) {
  const int64_t now = now_opt ? *now_opt : wall_now();
  std::vector<const SymbolState*> listed, fresh;
  std::vector<std::string> names, fresh_names;
  for (const auto& s : states_) {
    const std::string st = s->hist_state(now);
    if (st != "stalled" && st != "failed") continue;
    listed.push_back(s.get());
    names.push_back(s->symbol);
    if (!s->hist.alarmed) {
      // Marks the contract as reported, so later checks keep it in the warning but no longer
      // return it as new.
      s->hist.alarmed = true;
      fresh.push_back(s.get());
      fresh_names.push_back(s->symbol);
    }
  }
  // These two keys are rewritten on every check, so they empty themselves once no contract is
  // stalled or failed. message changes only on a new alarm, which keeps a repeated check from
  // overwriting later messages.
  feed["histStalled"] = names;
  feed["histWarning"] = history_warning(listed, now);
  if (!fresh.empty()) feed["message"] = history_warning(fresh, now);
  return fresh_names;
}

std::vector<std::string> Hub::check_instrument_meta(std::optional<int64_t> now_opt) {
  const int64_t now = now_opt ? *now_opt : wall_now();
  std::vector<const SymbolState*> missing, fresh;
  std::vector<std::string> names, fresh_names;
  for (const auto& s : states_) {
    // An expected_at of 0 means no instrument data is being waited for, so such a state is never
    // listed.
    if (s->meta_state.from_bridge || s->meta_state.expected_at == 0) continue;
    if (now - s->meta_state.expected_at < META_GRACE_MS) continue;
    missing.push_back(s.get());
    names.push_back(s->symbol);
    if (!s->meta_state.alarmed) {
      s->meta_state.alarmed = true;
      fresh.push_back(s.get());
      fresh_names.push_back(s->symbol);
    }
  }
  feed["metaMissing"] = names;
  feed["metaWarning"] = meta_warning(missing);
  if (!fresh.empty()) feed["message"] = meta_warning(fresh);
  return fresh_names;
}

void Hub::note_clock_step(int64_t delta, int64_t now) {
  for (const auto& s : states_) s->note_clock_step(delta, now);
  feed["clockStepAt"] = now;
  feed["clockStepMs"] = delta;
  clock_steps += 1;
}

json Hub::status() {
  json symbols = json::array();
  int64_t books = 0;
  int64_t skew = 0;
  for (const auto& s : states_) {
    symbols.push_back(s->status());
    books += s->dom().books();
    if (s->clock_skew_samples() > 0) {
      const int64_t k = s->clock_skew_ms();
      // Keeps the skew furthest from zero together with its sign: 400 and -900 give -900.
      if (std::llabs(k) > std::llabs(skew)) skew = k;
    }
  }
  // Works on a copy, so the totals added below do not end up in the shared feed block.
  json f = feed;
  f["books"] = books;
  f["clockSkewMs"] = skew;
  json tfs = json::array();
  for (auto tf : config::TIMEFRAME_PRESETS) tfs.push_back(std::string(tf));
  json out = json::object();
  out["feed"] = std::move(f);
  out["symbols"] = std::move(symbols);
  out["timeframes"] = std::move(tfs);
  return out;
}

}  // namespace qzv::hub
