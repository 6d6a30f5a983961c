#include "setup/update_channel.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <stdexcept>

#include "core/auth.hpp"
#include "core/config.hpp"
#include "platform/env.hpp"
#include "platform/net_seam.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::update_channel {

namespace {

// What one release route gave, walking the hubs in order.
struct Asked {
  enum class Kind { empty, none, broken, version };
  Kind kind = Kind::empty;
  std::string version;
  std::string hub;           // the hub that gave the answer (not empty)
  int broken_status = 0;     // the status of a broken answer
  std::vector<int> statuses;          // noted on the way
  std::vector<std::string> failures;  // kinds of failures without an answer

  bool answered() const { return kind != Kind::empty; }
  bool has_404() const { return std::find(statuses.begin(), statuses.end(), 404) != statuses.end(); }
  bool known() const { return kind == Kind::version || kind == Kind::none || (kind == Kind::empty && has_404()); }
};

std::string failure_kind(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const auth::HubError& h) {
    return h.kind_name.empty() ? std::string("network error") : h.kind_name;
  } catch (const std::exception&) {
    return "error";
  }
}

Asked ask(const std::vector<std::string>& hubs, std::string_view route, std::set<std::string>& dead,
          const ReleaseGet& get) {
  Asked out;
  for (const std::string& hub : hubs) {
    if (dead.count(hub)) continue;
    ReleaseAnswer answer;
    try {
      answer = get(hub + std::string(route));
    } catch (...) {
      dead.insert(hub);
      out.failures.push_back(failure_kind(std::current_exception()));
      continue;
    }
    if (answer.status == 204) {
      out.kind = Asked::Kind::none;
      out.hub = hub;
      return out;
    }
    if (answer.status >= 200 && answer.status <= 299) {
      json doc = json_out::parse_or_discarded(pyfmt::utf8_sanitize(answer.body));
      if (doc.is_discarded()) {
        out.kind = Asked::Kind::broken;
        out.hub = hub;
        out.broken_status = answer.status;
        return out;
      }
      if (doc.is_object()) {
        auto it = doc.find("version");
        if (it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
          out.kind = Asked::Kind::version;
          out.version = it->get<std::string>();
          out.hub = hub;
          return out;
        }
      }
    }
    out.statuses.push_back(answer.status);
  }
  return out;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string join(const std::vector<std::string>& hubs) {
  std::string key;
  for (size_t i = 0; i < hubs.size(); ++i) {
    if (i) key += ' ';
    key += hubs[i];
  }
  return key;
}

}  // namespace

std::vector<std::string> update_hubs() {
  if (auto seam = net_seam::current()) {
    if (auto over = seam->address(TEST_HUBS_ENV)) {
      std::vector<std::string> hubs;
      std::istringstream words(*over);
      for (std::string w; words >> w;) hubs.push_back(w);
      if (!hubs.empty()) return hubs;
    }
  }
  return {UPDATE_HUBS.begin(), UPDATE_HUBS.end()};
}

json state(const fs::path& file) {
  std::error_code ec;
  bool stored = fs::is_regular_file(file, ec);
  return {{"ok", true},
          {"channel", config::read_update_channel(file)},
          {"stored", stored && !ec},
          {"installed", std::string(config::QZV_VERSION)},
          {"appliesAt", std::string(APPLIES_AT)}};
}

SaveResult save_choice(std::string_view channel, const fs::path& file) {
  SaveResult r;
  if (channel != "stable" && channel != "latest") {
    r.error = TXT_BAD_CHANNEL;
    return r;
  }
  try {
    config::write_update_channel(channel, file);
    r.ok = true;
  } catch (const std::exception& e) {
    // The write's sentence ends with the system's reason ("...: Permission denied").
    std::string text = e.what();
    size_t sep = text.rfind(": ");
    r.error = pyfmt::fill(TXT_NOT_SAVED, {sep == std::string::npos ? text : text.substr(sep + 2)});
  }
  return r;
}

ReleaseAnswer release_get(const std::string& url) {
  auth::HttpCall call;
  call.method = "GET";
  call.url = url;
  call.headers = {{"Accept", "application/json"}, {"User-Agent", "qzv/" + std::string(config::QZV_VERSION)}};
  call.timeout_s = PROBE_TIMEOUT_S;
  call.max_bytes = PROBE_MAX_BYTES;
  auth::HttpAnswer answer = auth::http_exchange(call);
  ReleaseAnswer out;
  out.status = answer.status;
  // An error status counts as that status alone.
  if (answer.status >= 200 && answer.status <= 299) out.body = std::move(answer.body);
  return out;
}

json probe_hubs(const std::vector<std::string>& given, const ReleaseGet& get) {
  std::vector<std::string> hubs;
  for (std::string h : given) {
    while (!h.empty() && h.back() == '/') h.pop_back();
    if (!h.empty()) hubs.push_back(std::move(h));
  }
  if (hubs.empty()) return {{"ok", false}, {"error", std::string(TXT_NO_HUB)}};

  std::set<std::string> dead;
  Asked latest = ask(hubs, LATEST_ROUTE, dead, get);
  Asked stable = ask(hubs, STABLE_ROUTE, dead, get);

  if (!latest.known() && !stable.known()) {
    std::vector<int> statuses;
    for (const Asked* a : {&latest, &stable}) {
      statuses.insert(statuses.end(), a->statuses.begin(), a->statuses.end());
      if (a->kind == Asked::Kind::broken) statuses.push_back(a->broken_status);
    }
    if (!statuses.empty())
      return {{"ok", false}, {"error", pyfmt::fill(TXT_HUB_ANSWERED, {std::to_string(statuses.front())})}};
    std::string first = "?";
    if (!latest.failures.empty())
      first = latest.failures.front();
    else if (!stable.failures.empty())
      first = stable.failures.front();
    return {{"ok", false}, {"error", pyfmt::fill(TXT_NOT_REACHABLE, {first})}};
  }

  json out = {{"ok", true}};
  out["latest"] = latest.kind == Asked::Kind::version ? json(latest.version) : json(nullptr);
  if (!latest.known()) out["latestState"] = "unknown";
  out["stable"] = stable.kind == Asked::Kind::version ? json(stable.version) : json(nullptr);
  if (stable.kind == Asked::Kind::version) {
    out["stableState"] = "marked";
  } else if (stable.kind == Asked::Kind::none) {
    out["stableState"] = "none";
  } else if (stable.kind == Asked::Kind::empty && stable.has_404()) {
    out["stableState"] = "unsupported";
  } else {
    out["stableState"] = "unknown";
    if (stable.kind == Asked::Kind::broken)
      out["stableStatus"] = stable.broken_status;
    else if (!stable.statuses.empty())
      out["stableStatus"] = stable.statuses.front();
  }
  std::string hub = latest.answered() ? latest.hub : stable.answered() ? stable.hub : hubs.front();
  out["hub"] = hub;
  if (stable.answered() && stable.hub != hub) out["stableHub"] = stable.hub;
  return out;
}

// ---------------------------------------------------------------------------

ProbeCache::ProbeCache(Clock clock, ReleaseGet get) : clock_(std::move(clock)), get_(std::move(get)) {
  if (!get_) get_ = release_get;
}

double ProbeCache::now() const { return clock_ ? clock_() : steady_seconds(); }

std::shared_ptr<const ProbeCache::Entry> ProbeCache::fresh(const std::string& key) const {
  std::shared_ptr<const Entry> e;
  {
    std::lock_guard lock(entry_mu_);
    e = entry_;
  }
  if (!e || e->key != key) return nullptr;
  double ttl = e->answer.value("ok", false) ? PROBE_TTL_S : PROBE_FAIL_TTL_S;
  double age = now() - e->began;
  return age <= ttl ? e : nullptr;
}

json ProbeCache::probe(const std::vector<std::string>& hubs) {
  const std::string key = join(hubs);
  if (auto e = fresh(key)) return e->answer;
  std::lock_guard gate(gate_);
  const double began = now();
  // A caller that waited for the probe before it takes that probe's answer.
  if (auto e = fresh(key)) return e->answer;
  json answer = probe_hubs(hubs, get_);
  auto entry = std::make_shared<const Entry>(Entry{began, key, answer});
  {
    std::lock_guard lock(entry_mu_);
    entry_ = std::move(entry);
  }
  return answer;
}

}  // namespace qzv::update_channel
