// The runner's texts, the error kinds of an exchange with the account hub, the
// classification of a refused sync call, the transport of one round and the
// conversion between sync_map rows and the rules' Row.
#include <cmath>
#include <ctime>
#include <map>

#include "core/auth.hpp"
#include "core/sync_wire.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "sync/strategy_sync.hpp"

namespace qzv::strategy_sync {

namespace {

using Table = std::map<std::string_view, std::string_view>;

// The table is built once, on first use, and its views point at string literals, so a view
// returned from it stays valid for the life of the program. A "%s" stands for a waiting time that
// pause_text fills in.
const Table& text_table() {
  static const Table t = {
      {"off", "Sync is off on this PC. Your strategies stay on this PC only."},
      {"old_hub",
       "Sync is not available yet - the account hub does not offer it. Your strategies on this PC are unchanged."},
      {"net", "The hub is not reachable - sync tries again in %s. Your strategies on this PC are unchanged."},
      {"paused", "The account hub has paused sync for a while - nothing is lost, sync goes on later."},
      {"link",
       "The hub no longer accepts this PC's sync key (turned off on another PC, hub copy deleted, password changed "
       "or this PC removed). Your strategies on this PC are unchanged. Enter your account password to turn sync on "
       "again."},
      {"unlock", "Sign out and sign in again to resume sync on this PC. Your strategies on this PC are unchanged."},
      {"copied", "This strategy file came from another PC - sync starts from scratch when you turn it on here."},
      {"throttled", "The hub asks this PC to wait - sync tries again in %s."},
      {"bad", "The hub did not accept a sync request - sync tries again in %s."},
      {"connection",
       "A server on the way to the hub refused a sync request because of its size - sync tries again in %s and "
       "then sends one strategy at a time. Your strategies on this PC are unchanged."},
      {"error", "Sync stopped on an error on this PC - it tries again in %s. Your strategies on this PC are unchanged."},
      {"off_pending",
       "Sync is off on this PC. The hub has not confirmed it yet - this PC tells it again when the hub answers. Your "
       "strategies stay on this PC only."},
      {"slow", "The hub answers slowly - sync tries again in %s. Your strategies on this PC are unchanged."},
      {"odd", "The hub answered oddly - sync tries again in %s. Your strategies on this PC are unchanged."},
      {"slow_again",
       "The hub answers slowly - what arrived so far is kept, try again to go on from there. Your strategies on this "
       "PC are unchanged."},
      {"slow_on", "The hub answers slowly - sync goes on in a moment."},
      {"waiting", "Sync waits until nothing was saved for 20 seconds."},
      {"unreachable", "The hub is not reachable - try again later."},
  };
  return t;
}

// These answer a failed Start sync, after which no retry is planned, so none of them has a
// placeholder for a waiting time.
const Table& not_started_table() {
  static const Table t = {
      {"net", "The hub is not reachable - try Start sync again later."},
      {"slow", "The hub answers slowly - try Start sync again later."},
      {"bad", "The hub did not accept a sync request - try Start sync again later."},
      {"connection",
       "A server on the way to the hub refused a sync request because of its size - try Start sync again later."},
      {"error", "Sync stopped on an error on this PC - try Start sync again later."},
      {"throttled", "The hub asks this PC to wait - try Start sync again later."},
      {"paused", "The account hub has paused sync for a while - try Start sync again later."},
  };
  return t;
}

// Only "limit" has a placeholder, a "%d" for the number of strategies.
const Table& why_table() {
  static const Table t = {
      {"limit", "the hub keeps at most %d strategies per account. Delete one to sync it."},
      {"too_big", "too big for sync (more than 512 KB)."},
      {"connection", "too big for this connection."},
      {"budget", "the hub has no room left for this account."},
      {"bad", "the hub did not accept it - it goes again after your next change."},
  };
  return t;
}

// An unknown key gives an empty view instead of an exception, so a caller with a new code shows no
// text.
std::string_view look(const Table& t, std::string_view key) {
  auto it = t.find(key);
  return it == t.end() ? std::string_view{} : it->second;
}

std::string text_or_empty(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace

std::string_view text(std::string_view key) { return look(text_table(), key); }
std::string_view not_started(std::string_view key) { return look(not_started_table(), key); }
std::string_view why(std::string_view key) { return look(why_table(), key); }

// Fills one placeholder: the first "%s", or the first "%d" if there is no "%s". A pattern with
// neither comes back unchanged, so texts without a waiting time can go through here too.
std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  size_t at = out.find("%s");
  if (at == std::string::npos) at = out.find("%d");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string fill(std::string_view pattern, int64_t n) { return fill(pattern, std::to_string(n)); }

std::string fill_each(std::string_view pattern, std::initializer_list<std::string_view> values) {
  // One pass from the left: a value is copied, never read again as a pattern.
  std::string out;
  auto next = values.begin();
  size_t at = 0;
  while (at < pattern.size()) {
    const size_t hit = pattern.find('%', at);
    // No percent sign, or one as the last character, ends the scan; what is left is copied after
    // the loop.
    if (hit == std::string_view::npos || hit + 1 >= pattern.size()) break;
    const char kind = pattern[hit + 1];
    // A percent sign that starts no placeholder, or one met after the values have run out, is
    // copied as text. In "100% of %s" the first is followed by a blank and stays, and the second
    // takes the value.
    if ((kind != 's' && kind != 'd') || next == values.end()) {
      out.append(pattern.substr(at, hit + 1 - at));
      // Only the percent sign is passed over, so the character after it is looked at again: "%%s"
      // gives a percent sign followed by the value.
      at = hit + 1;
      continue;
    }
    out.append(pattern.substr(at, hit - at));
    out.append(*next++);
    at = hit + 2;
  }
  out.append(pattern.substr(std::min(at, pattern.size())));
  return out;
}

std::string pause_text(std::string_view code, double seconds) {
  // Four codes have a pause text of their own here; every other code is shown as an unreachable
  // hub.
  std::string_view key = code == "bad" || code == "connection" || code == "error" || code == "slow" ? code : "net";
  return fill(text(key), fmt_duration(seconds));
}

// ---------------------------------------------------------------------------

RoundTooLong::RoundTooLong()
    : SyncAbort("the round took longer than " + std::to_string(static_cast<int>(ROUND_BUDGET_S)) + " s") {}

// The base class is built first, so its text, such as "404 bad", is made from code_ before that
// string is moved into the member.
HubRefused::HubRefused(int status_, std::string code_, std::string error_, int64_t retry_)
    : SyncError(std::to_string(status_) + " " + code_),
      status(status_),
      code(std::move(code_)),
      error(std::move(error_)),
      retry(retry_) {}

// Sorts a refused request into the kinds a round reacts to. The order of the tests matters: a
// coded refusal is looked for before the status, so 503 with the code "paused" is the hub's own
// answer and not an outage.
std::exception_ptr classify(const auth::HubError& error) {
  auth::SyncRefusal r = auth::AuthManager::sync_refusal(error);
  if (r.old_hub) return std::make_exception_ptr(OldHub());
  // A 413 without JSON did not come from the hub's own code but from a server on the way, so it
  // says something about the connection and not about the strategy.
  if (r.status == 413 && !r.json_body) return std::make_exception_ptr(TransportTooBig());
  if (r.json_body && !r.code.empty()) return std::make_exception_ptr(HubRefused(r.status, r.code, r.error, r.retry));
  // Without a code, a server error or a missing status says nothing about the request itself, so
  // it counts as an outage.
  if (r.status >= 500 || r.status <= 0)
    return std::make_exception_ptr(HubUnreachable("HTTP " + std::to_string(r.status)));
  // What remains is a refusal without a usable code. It keeps the retry time, so 429 with
  // Retry-After 42 becomes "bad" with 42 seconds.
  return std::make_exception_ptr(
      HubRefused(r.status, "bad", "the hub refused (HTTP " + std::to_string(r.status) + ")", r.retry));
}

// ---------------------------------------------------------------------------

int64_t lenient_int(const json& v, int64_t def) {
  if (v.is_string()) {
    std::string s = pyfmt::strip(v.get<std::string>());
    if (s.empty()) return def;
    // A whole-number text first, then a decimal one (its fraction is cut).
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    // A lone sign leaves no digits, so this starts as false for "+" and the text ends up with the
    // default.
    bool digits = i < s.size();
    for (size_t j = i; j < s.size(); ++j) digits = digits && s[j] >= '0' && s[j] <= '9';
    if (digits) {
      try {
        // A whole number too long for 64 bits makes stoll throw, and the default is returned
        // instead of a clipped value.
        return std::stoll(s);
      } catch (const std::exception&) {
        return def;
      }
    }
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // The whole text must have been read, so "12x" gives the default. The bound lies just under
    // the largest 64-bit value, about 9.22e18, because casting a double beyond that range is
    // undefined.
    if (end != s.c_str() + s.size() || !std::isfinite(d) || std::fabs(d) > 9.2e18) return def;
    return static_cast<int64_t>(d);
  }
  return builder_sync::int_of(v, def);
}

std::string msg_name(std::string_view name) {
  // Blanks are collapsed before the cut, so they do not use up the 60 places, and the cut counts
  // code points, so no character is split.
  std::string out = pyfmt::cp_prefix(pyfmt::collapse_space(name), 60);
  return out.empty() ? std::string("New strategy") : out;
}

std::string fmt_duration(double seconds) {
  // Rounding comes before the choice of unit: 89.6 s becomes 90, which is no longer below 90 and
  // is shown as 2 min.
  double s = std::max(1.0, pyfmt::round_half_even(seconds));
  if (s < 90) return std::to_string(static_cast<int64_t>(s)) + " s";
  double m = std::max(1.0, pyfmt::round_half_even(s / 60.0));
  return std::to_string(static_cast<int64_t>(m)) + " min";
}

std::string fmt_stamp(int64_t ms) {
  // Floor division rounds down for times before 1970 too: -1 ms gives second -1, where plain
  // division would give 0.
  std::time_t t = static_cast<std::time_t>(pyfmt::floor_div(ms, int64_t{1000}));
  std::tm tm{};
#ifdef _WIN32
  // The Windows function takes the same two pointers in the opposite order.
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string fmt_local(int64_t ms, const char* format) {
  std::time_t t = static_cast<std::time_t>(pyfmt::floor_div(ms, int64_t{1000}));
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  // The formatted text and its end byte have to fit into these 64 bytes, so the format must stay
  // short.
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string count_phrase(int64_t n, std::string_view one, std::string_view many) {
  // Zero takes the plural form, as does every number other than 1.
  return fill(n == 1 ? one : many, n);
}

// ---------------------------------------------------------------------------

std::optional<builder_sync::Row> _row_of(const json& t) {
  // Reads a stored row leniently: a field that is missing or of the wrong type becomes empty or
  // zero, and only a value that is no object gives nullopt.
  if (!t.is_object()) return std::nullopt;
  builder_sync::Row r;
  std::string gid = text_or_empty(t.value("gid", json()));
  if (!gid.empty()) r.gid = gid;
  r.rev = builder_sync::int_of(t.value("base_rev", json()), 0);
  r.tag = text_or_empty(t.value("base_tag", json()));
  r.hash = text_or_empty(t.value("base_hash", json()));
  r.twin = text_or_empty(t.value("base_twin", json()));
  r.epoch = text_or_empty(t.value("base_epoch", json()));
  json seen = t.value("seen", json());
  // The pairs may arrive as JSON text or as an array; a text that does not parse yields no pairs
  // instead of an error.
  if (seen.is_string()) seen = json_out::parse_or_discarded(seen.get<std::string>());
  r.seen = builder_sync::pairs(seen);
  // The flag may be stored as a number or as true, and both forms count.
  r.gone = builder_sync::int_of(t.value("gone", json()), 0) != 0 || t.value("gone", json()) == json(true);
  r.local_only =
      builder_sync::int_of(t.value("local_only", json()), 0) != 0 || t.value("local_only", json()) == json(true);
  r.state = text_or_empty(t.value("state", json()));
  // This needs the base and the epoch read above. A base without an epoch cannot be matched to the
  // hub's present epoch.
  r.uncertain = r.has_base() && r.epoch.empty();
  return r;
}

// The way back from Row to a stored row. Row does not carry applied_upd, lossless, ver and note,
// so they come from the old row; leaving it out resets them to their defaults and with that drops
// a lock.
json _fields_of(const builder_sync::Row& row, const json& old_row, const json& extra) {
  const bool old = old_row.is_object();
  json f = json::object();
  f["applied_upd"] = old && old_row.contains("applied_upd") ? old_row["applied_upd"] : json(0);
  f["lossless"] = old && old_row.contains("lossless") ? old_row["lossless"] : json(1);
  f["ver"] = old && old_row.contains("ver") ? old_row["ver"] : json("");
  f["note"] = old && old_row.contains("note") ? old_row["note"] : json("");
  f["gid"] = row.gid ? json(*row.gid) : json("");
  // Without a base, revision, tag, hash and twin are written empty together, so no half of an old
  // base is left behind.
  const bool base = row.has_base();
  f["base_rev"] = base ? row.rev : 0;
  f["base_tag"] = base ? row.tag : "";
  f["base_hash"] = base ? row.hash : "";
  f["base_twin"] = base ? row.twin : "";
  // An uncertain row is written with an empty epoch, which is the very thing _row_of reads back as
  // uncertain.
  f["base_epoch"] = row.uncertain ? "" : row.epoch;
  json seen = json::array();
  for (const auto& [rev, tag] : row.seen) seen.push_back(json::array({rev, tag}));
  f["seen"] = seen;
  f["gone"] = row.gone ? 1 : 0;
  f["local_only"] = row.local_only ? 1 : 0;
  f["state"] = row.state;
  // The extra fields come last, so they win over what the row says.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) f[it.key()] = it.value();
  return f;
}

builder_sync::Row _based(const builder_sync::Row& row, const builder_sync::Head& head, std::string_view epoch,
                         std::string_view twin) {
  // The head becomes the agreed base, so the marks for gone, uncertain and local only and the
  // stored state no longer hold. The earlier pairs stay in seen and the new one is added.
  builder_sync::Row r = row;
  r.gid = head.gid;
  r.rev = head.rev;
  r.tag = head.tag;
  r.hash = head.hash;
  r.twin = std::string(twin);
  r.epoch = std::string(epoch);
  r.seen = builder_sync::push_seen(row.seen, head.pair());
  r.gone = false;
  r.uncertain = false;
  r.local_only = false;
  r.state.clear();
  return r;
}

std::string _note_hash(std::string_view note) {
  // Some notes hold a hash behind this prefix; a note without it is returned whole.
  if (note.substr(0, 5) == "conn:") note.remove_prefix(5);
  return std::string(note);
}

json _lock_rows(const json& rows, const std::vector<std::string>& local_sids) {
  json out = json::object();
  if (!rows.is_object()) return out;
  // The loop runs over the local ids, so a row whose strategy is no longer on this PC is not
  // carried over.
  for (const auto& sid : local_sids) {
    auto it = rows.find(sid);
    if (it == rows.end() || !it->is_object()) continue;
    const json& r = *it;
    json lossless = r.value("lossless", json(1));
    // Only a number that reads as 0 marks a lock. A missing field counts as 1, and a boolean is
    // skipped, so false is not taken for 0.
    if (lossless.is_boolean() || !lossless.is_number() || builder_sync::int_of(lossless, 1) != 0) continue;
    // The lock keeps its hub id, its lossless mark and its version; everything that describes an
    // agreed base or a past exchange starts again from nothing.
    out[sid] = json{{"sid", sid},
                    {"gid", r.value("gid", json(""))},
                    {"base_rev", 0},
                    {"base_tag", ""},
                    {"base_hash", ""},
                    {"base_twin", ""},
                    {"base_epoch", ""},
                    {"seen", json::array()},
                    {"applied_upd", 0},
                    {"gone", 0},
                    {"local_only", 0},
                    {"lossless", lossless},
                    {"ver", r.value("ver", json(""))},
                    {"state", ""},
                    {"note", ""}};
  }
  return out;
}

std::vector<std::string> _phones_on(const json& strategy) {
  std::vector<std::string> out;
  if (!strategy.is_object()) return out;
  auto nodes = strategy.find("nodes");
  if (nodes == strategy.end() || !nodes->is_array()) return out;
  for (const auto& n : *nodes) {
    if (!n.is_object() || n.value("type", json()) != json("alert")) continue;
    auto p = n.find("params");
    // The comparison is with the JSON value true, so a phone field of 1 does not count as switched
    // on.
    if (p == n.end() || !p->is_object() || p->value("phone", json()) != json(true)) continue;
    json id = n.value("id", json());
    // An id that is no string is given as its JSON text, so the number 3 becomes "3".
    out.push_back(id.is_string() ? id.get<std::string>() : json_out::compact(id));
  }
  return out;
}

// ---------------------------------------------------------------------------

_Hub::_Hub(SyncRunner& runner, std::string user, std::string key)
    : runner_(runner),
      user_(std::move(user)),
      hwid_(runner.machine_id()),
      key_(std::move(key)),
      deadline_(runner.now() + ROUND_BUDGET_S) {}

json _Hub::envelope() const {
  json body = json::object();
  body["user"] = user_;
  body["hwid"] = hwid_;
  body["key"] = key_;
  return body;
}

json _Hub::call(std::string_view route, const json& extra) {
  // The guard throws if another account is seated or the station is closing. It comes first, so
  // such a stop is not reported as a round that took too long.
  runner_._guard(user_);
  if (runner_.now() > deadline_) throw RoundTooLong();
  json body = envelope();
  // Extras are written after the envelope, so one named user, hwid or key would replace the
  // envelope's value.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  auth::AuthManager* am = runner_.auth();
  // The client is fetched anew for each call, so a changed hub address takes effect at once. The
  // shared pointer keeps this client alive until the request is over.
  std::shared_ptr<const auth::HubClient> client = am ? am->sync_hub() : nullptr;
  if (!client) throw HubUnreachable("no account hub");
  // Counted before sending, so failed exchanges count as well, but a call stopped by the guard,
  // the budget or a missing client does not.
  ++calls_;
  json answer;
  try {
    answer = client->sync_call(route, body, runner_.abort_flag());
  } catch (const auth::HubError& e) {
    // Only an error of this kind has a status and a body that classify can judge.
    if (e.kind == auth::HubError::Kind::http) std::rethrow_exception(classify(e));
    // A call cut short by the close or by "Turn off" is an abort, not an outage.
    runner_._guard(user_);
    throw HubUnreachable(e.kind_name);
  } catch (const std::invalid_argument& e) {
    // Errors in building or reading the message are turned into the same kind as an outage, with a
    // short fixed text in place of the library's own.
    throw HubUnreachable("value error");
  } catch (const json::exception&) {
    throw HubUnreachable("value error");
  } catch (const std::system_error&) {
    throw HubUnreachable("os error");
  }
  // The seat may have changed while the request ran, so an answer meant for the former account is
  // thrown away here.
  runner_._guard(user_);
  // A missing ok, the number 1 or the text "true" is not enough, and an answer that is no object
  // is refused in the same way.
  if (!answer.is_object() || answer.value("ok", json()) != json(true)) throw HubUnreachable(std::string(ODD_ANSWER));
  return answer;
}

}  // namespace qzv::strategy_sync
