// The MetaTrader 5 and ATAS variants of the bridge feed: their own namespace of
// station names ("NQ MT5") mapped to and from the broker's contract names, and
// their own block of the feed status.
//
// Contract rolls. A root has one broker name that feeds its market data at a time
// (two would count every print twice). The first broker name announced for a root
// on a connection holds it for that connection; a broker name announced on a later
// connection takes the root over, so that the new contract of a roll becomes
// visible after the add-on reconnects instead of after a server restart. Order,
// execution and position reports are never dropped for want of a mapping: a
// report of a broker name that does not feed its root (an unknown one, or the old
// contract after a roll) reaches the router under the broker's own name, which
// goes back out unchanged, so a command for it can only reach that contract.
#include <algorithm>

#include "bridge/bridge_feed.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::bridge {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return !tail.empty() && s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Fills the "%r" and "%s" places of a text in order.
std::string fill(const char* pattern, std::initializer_list<std::string> args) {
  std::string out;
  auto it = args.begin();
  for (const char* p = pattern; *p; ++p) {
    if (p[0] == '%' && (p[1] == 'r' || p[1] == 's') && it != args.end()) {
      out += p[1] == 'r' ? pyfmt::quote(*it) : *it;
      ++it;
      ++p;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

bool is_market_kind(const std::string& t) {
  return t == "trade" || t == "quote" || t == "depth" || t == "histticks" || t == "histbars" ||
         t == "histdaily" || t == "histdone";
}

bool is_report_kind(const std::string& t) { return t == "pos" || t == "order" || t == "exec"; }

}  // namespace

MappedFeed::MappedFeed(hub::Hub& hub_, config::Settings& settings_, FeedEnv env, Texts texts)
    : NT8Feed(hub_, settings_, std::move(env)), t_(texts) {}

json& MappedFeed::block() {
  json& b = hub.feed[t_.block];
  if (!b.is_object()) b = json::object();
  return b;
}

void MappedFeed::merge(const json& fields) {
  json& b = block();
  for (auto& [k, v] : fields.items()) b[k] = v;
}

std::string MappedFeed::sym(std::string_view root) const {
  return pyfmt::upper_ascii(pyfmt::strip(root)) + t_.suffix;
}

const std::string* MappedFeed::root_of_broker(const std::string& upper) const {
  for (const auto& [name, root] : brokers_)
    if (name == upper) return &root;
  return nullptr;
}

std::string MappedFeed::mapped(std::string_view name) const {
  const std::string s = pyfmt::strip(name);
  if (s.empty()) return {};
  if (ends_with(s, t_.suffix)) return s;
  const std::string* root = root_of_broker(pyfmt::upper_ascii(s));
  return root ? sym(*root) : std::string();
}

std::string MappedFeed::mapped_active(std::string_view name) const {
  const std::string s = pyfmt::strip(name);
  if (s.empty()) return {};
  if (ends_with(s, t_.suffix)) return s;
  const std::string upper = pyfmt::upper_ascii(s);
  const std::string* root = root_of_broker(upper);
  if (!root) return {};
  auto a = active_.find(*root);
  if (a != active_.end() && a->second.first != upper) return {};
  return sym(*root);
}

std::string MappedFeed::broker_name(std::string_view station) const {
  const std::string root = pyfmt::upper_ascii(hub::root_of(station));
  if (auto a = active_.find(root); a != active_.end()) return a->second.first;
  for (const auto& [name, r] : brokers_)
    if (r == root) return name;
  return root;
}

json MappedFeed::map_out(json payload) const {
  if (!payload.is_object()) return payload;
  if (auto s = payload.find("symbol"); s != payload.end() && s->is_string() &&
                                       ends_with(s->get_ref<const std::string&>(), t_.suffix))
    *s = broker_name(s->get<std::string>());
  if (auto l = payload.find("symbols"); l != payload.end() && l->is_array())
    for (auto& e : *l)
      if (e.is_string()) e = broker_name(e.get<std::string>());
  return payload;
}

// ---- notes ------------------------------------------------------------------------------

void MappedFeed::note_listening(const std::string& h, int p) {
  merge({{"connected", false}, {"message", "listening on " + h + ":" + std::to_string(p) + " for " + t_.label}});
}

void MappedFeed::note(const std::string& text) { merge({{"message", text}}); }

void MappedFeed::note_append(const std::string& text) {
  json& b = block();
  auto it = b.find("message");
  std::string cur = it != b.end() && it->is_string() ? it->get<std::string>() : std::string();
  b["message"] = cur + text;
}

void MappedFeed::note_bridge(const std::string& version) { merge({{"bridgeVersion", version}}); }

void MappedFeed::note_counters(const json& counters) { merge(counters); }

void MappedFeed::note_up(const LineConnPtr& conn) {
  merge({{"connected", true},
         {"since", now()},
         {"message", std::string(t_.label) + " connected from " + conn->peer()}});
}

void MappedFeed::note_down() {
  merge({{"connected", false}, {"message", std::string(t_.label) + " disconnected - waiting for reconnect"}});
}

void MappedFeed::note_apply_error(const std::string& type, const std::string& kind, const std::string& text) {
  json& b = block();
  auto it = b.find("applyErrors");
  int64_t n = it != b.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  b["applyErrors"] = n + 1;
  const std::string line = "bad " + type + " message from " + t_.label + ": " + kind + ": " + text;
  b["applyError"] = line;
  log::get(t_.logger)->warn("{}", line);
}

NT8Feed::Configured MappedFeed::configured_contracts() const {
  Configured base = NT8Feed::configured_contracts();
  Configured out;
  out.unknown = std::move(base.unknown);
  for (const auto& g : base.good) {
    std::string root = pyfmt::upper_ascii(hub::root_of(g));
    if (std::find(out.good.begin(), out.good.end(), root) == out.good.end()) out.good.push_back(root);
  }
  return out;
}

void MappedFeed::note_requested(const std::string& root) { merge({{"message", fill(t_.requested, {root})}}); }

// ---- incoming -----------------------------------------------------------------------------

Task<void> MappedFeed::apply(json m) {
  if (!m.is_object()) {
    co_await apply_base(std::move(m));
    co_return;
  }
  auto ti = m.find("type");
  const std::string type = ti != m.end() && ti->is_string() ? ti->get<std::string>() : std::string();
  if (type == "instrument") {
    co_await apply_instrument(std::move(m));
    co_return;
  }
  if (type == "hello") {
    json list = json::array();
    if (auto s = m.find("symbols"); s != m.end() && s->is_array())
      for (const auto& e : *s)
        if (e.is_string())
          if (std::string n = mapped_active(e.get<std::string>()); !n.empty()) list.push_back(n);
    auto v = m.find("version");
    std::string vt = "?";
    if (v != m.end() && !v->is_null()) vt = v->is_string() ? v->get<std::string>() : v->dump();
    merge({{"symbols", list}, {"version", vt}});
    m["symbols"] = std::move(list);
    co_await apply_base(std::move(m));
    co_return;
  }
  if (type == "status") {
    json rows = json::array();
    if (auto s = m.find("symbols"); s != m.end() && s->is_array())
      for (const auto& row : *s) {
        if (!row.is_object()) continue;
        auto n = row.find("s");
        if (n == row.end() || !n->is_string()) continue;
        std::string station = mapped_active(n->get<std::string>());
        if (station.empty()) continue;
        json r = row;
        r["s"] = station;
        rows.push_back(std::move(r));
      }
    auto get = [&](const char* k) { return m.contains(k) ? m[k] : json(nullptr); };
    merge({{"trades", get("trades")}, {"quotes", get("quotes")}, {"dropped", get("dropped")}, {"lastBeat", now()}});
    m["symbols"] = std::move(rows);
    co_await apply_base(std::move(m));
    co_return;
  }
  if (is_market_kind(type) || is_report_kind(type)) {
    auto s = m.find("symbol");
    std::string name = s != m.end() && s->is_string() ? s->get<std::string>() : std::string();
    std::string station = mapped_active(name);
    if (station.empty()) {
      if (is_report_kind(type) && !pyfmt::strip(name).empty()) {
        // Reports pass under the broker's own name (see the top of this file).
        co_await apply_base(std::move(m));
        co_return;
      }
      json& b = block();
      auto it = b.find("unmapped");
      int64_t n = it != b.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
      b["unmapped"] = n + 1;
      co_return;
    }
    m["symbol"] = station;
  }
  co_await apply_base(std::move(m));
}

Task<void> MappedFeed::apply_instrument(json m) {
  auto s = m.find("symbol");
  auto r = m.find("root");
  const std::string broker = s != m.end() && s->is_string() ? pyfmt::strip(s->get<std::string>()) : std::string();
  const std::string root =
      r != m.end() && r->is_string() ? pyfmt::upper_ascii(pyfmt::strip(r->get<std::string>())) : std::string();
  if (broker.empty() || !config::find_instrument(root)) {
    merge({{"message", fill(t_.unmapped, {broker, root})}});
    co_return;
  }
  const std::string upper = pyfmt::upper_ascii(broker);
  const std::string station = sym(root);
  auto a = active_.find(root);
  if (a != active_.end() && a->second.first != upper) {
    if (a->second.second == link_gen()) {
      merge({{"message", broker + " ignored - " + a->second.first + " already feeds " + station}});
      co_return;
    }
    log::get(t_.logger)->info("{} now feeds {} in place of {} (announced on a new connection)", upper, station,
                              a->second.first);
  }
  // A broker name that moves to another root leaves its old root.
  for (auto it = active_.begin(); it != active_.end();) {
    if (it->second.first == upper && it->first != root)
      it = active_.erase(it);
    else
      ++it;
  }
  bool known = false;
  for (auto& [name, rt] : brokers_)
    if (name == upper) {
      rt = root;
      known = true;
    }
  if (!known) brokers_.emplace_back(upper, root);
  active_[root] = {upper, link_gen()};
  m["symbol"] = station;
  m["brokerSymbol"] = broker;
  std::string before;
  if (auto it = hub.by_root.find(root); it != hub.by_root.end()) before = it->second;
  co_await apply_base(std::move(m));
  if (!before.empty() && before != station) {
    auto prev = hub.find(before);
    if (prev && prev->tick_count() > 0) hub.by_root[root] = before;
  }
  co_await request_history(station);
}

// ---- the two variants ----------------------------------------------------------------------

MT5Feed::MT5Feed(hub::Hub& hub_, config::Settings& settings_, FeedEnv env)
    : MappedFeed(hub_, settings_, std::move(env),
                 Texts{"MetaTrader 5", "mt5", "mt5_host", "mt5_port", " MT5",
                       "MetaTrader 5 offers an unmapped symbol %r (root %r) - check the EA's Symbols input",
                       "%s requested from MetaTrader 5 - waiting for the symbol to resolve", "qzv.mt5"}) {}

ATASFeed::ATASFeed(hub::Hub& hub_, config::Settings& settings_, FeedEnv env)
    : MappedFeed(hub_, settings_, std::move(env),
                 Texts{"ATAS", "atas", "atas_host", "atas_port", " ATAS",
                       "ATAS offers an unmapped symbol %r (root %r) - check the addon's instrument mapping",
                       "%s requested from ATAS - waiting for the instrument to resolve", "qzv.atas"}) {}

}  // namespace qzv::bridge
