// What shows sync to the user: the Sync tab, the status chip of the builder and
// the sync state of each strategy in the list. Read in the routes' worker threads
// straight from the builder database while rounds run in the sync thread; each
// store read is consistent by itself. They only read, except for the copied-file
// reset of the tab and the lifting of a read-only lock the station now
// understands. None of them carries a key.
#include <algorithm>
#include <map>
#include <set>

#include "builder/service/builder_service.hpp"
#include "builder/service/builder_store.hpp"
#include "core/user_key.hpp"
#include "sync/strategy_sync.hpp"
#include "sync/strategy_sync_fields.hpp"
#include "sync/strategy_sync_local.hpp"
#include "sync/strategy_sync_round.hpp"

namespace qzv::strategy_sync {

namespace {

using fields::field;
using fields::text_of;

// Strict comparison: a stored 1 or "true" does not count as true, so a switch holding anything but
// the JSON value true reads as off.
bool is_true(const json& o, const char* k) { return field(o, k) == json(true); }
int64_t int_at(const json& o, const char* k, int64_t def = 0) { return builder_sync::int_of(field(o, k), def); }

// The fields of the state the tab may show; the device identifier, the ticks, the
// hub's limits, the unreadable list and the single-push address stay out.
constexpr const char* PUBLIC_FIELDS[] = {"on",     "since", "epoch", "cursor", "wipedAt", "fullAt",
                                         "last",   "retryAt", "notice", "first", "code",  "text",
                                         "hub",    "limit", "fails", "single", "offPending"};

// Codes the chip shows as "paused" once sync is on, no round is running for the user and nothing
// waits for an answer. A code that is neither listed here nor "unlock" ends as "synced" in chip().
constexpr const char* PAUSE_CODES[] = {"net", "paused", "throttled", "bad", "old_hub", "connection", "error", "slow"};

// Takes the list by value so that the documents can be moved into the map. Entries without a text
// id are dropped, and of two with the same id the later one stays.
std::map<std::string, json> by_id(std::vector<json> list) {
  std::map<std::string, json> out;
  for (auto& s : list) {
    // The id is copied out before the document is moved; it must not refer into s.
    std::string id = text_of(s, "id");
    if (!id.empty()) out[id] = std::move(s);
  }
  return out;
}

// A reason with no entry in CHOICES gives an empty array, not null, so the callers can always hand
// the result on as a list.
json choices_of(const std::string& reason) {
  json out = json::array();
  auto it = builder_sync::CHOICES().find(reason);
  if (it != builder_sync::CHOICES().end())
    for (const auto& c : it->second) out.push_back(c);
  return out;
}

// The new version also sends alerts to the phone: an alert node with the phone on
// that is not on in the local strategy.
bool phone_news(const json& entry, const json& local) {
  // An entry without a text body is no news, and neither is one whose body read_body turns down
  // below. The answer is true only when the new document could be read and compared.
  const json& text = field(entry, "body");
  if (!text.is_string()) return false;
  const std::string hash = text_of(entry, "hash");
  auto body = hash.empty() ? builder_sync::read_body(text.get_ref<const std::string&>())
                           : builder_sync::read_body(text.get_ref<const std::string&>(), hash);
  if (!body) return false;
  // One-way difference over the ids from _phones_on: with a and b on in the new version and only a
  // on here the answer is true; with a new and a and b here it is false, since switching an alert
  // off is not news.
  const std::vector<std::string> mine = _phones_on(local);
  for (const auto& id : _phones_on(*body))
    if (std::find(mine.begin(), mine.end(), id) == mine.end()) return true;
  return false;
}

// Why a strategy stays on this PC only, from its row; "" when it does not.
std::string only_here_why(const json& row) {
  // local_only is asked first and outranks the state: a row that is local_only and also in state
  // "limit" reports "chosen" or "deleted_elsewhere", never "limit".
  if (int_at(row, "local_only") != 0)
    return text_of(row, "note") == builder_sync::NOTE_KEPT_HERE ? "deleted_elsewhere" : "chosen";
  const std::string state = text_of(row, "state");
  if (state == "limit" || state == "budget" || state == "bad") return state;
  // rfind with position 0 is a prefix test. A too_big row whose note begins with "conn:" is
  // reported as "connection", any other too_big row under its own name.
  if (state == "too_big") return text_of(row, "note").rfind("conn:", 0) == 0 ? "connection" : "too_big";
  return "";
}

// All of it must hold: not kept local, a gid, a base revision above 0 and a base tag. A row with a
// gid but base_rev 0 has no agreed version yet and does not count as linked.
bool linked_row(const json& row) {
  return row.is_object() && int_at(row, "local_only") == 0 && !text_of(row, "gid").empty() &&
         int_at(row, "base_rev") > 0 && !text_of(row, "base_tag").empty();
}

}  // namespace

// Builds the whole tab in one JSON document from separate store reads. A strategy can vanish
// between two of them, so the loops below look every sid up in the strategies map and skip what is
// not there. Throws when the builder service is gone.
json SyncRunner::view(std::string_view user_in) {
  const std::string user(user_in);
  const std::string key = user_key::user_key(user);
  auto svc = service();
  if (!svc) throw std::runtime_error("the builder is not running");
  auto& store = svc->store();
  json state = _state(key);
  // A true answer from _copied means the stored state may have changed, so the copy in hand is
  // read again before anything is built from it.
  if (_copied(key, state)) state = _state(key);
  const json rows = store.sync_rows(key);
  const std::map<std::string, json> strategies = by_id(store.strategy_heads(key));
  const std::vector<json> inbox = store.sync_inbox(key);
  auto name_of = [&](const std::string& sid) {
    auto it = strategies.find(sid);
    return it == strategies.end() ? std::string() : msg_name(text_of(it->second, "name"));
  };

  const bool on = is_true(state, "on");
  json pub = json::object();
  // Copies by list, so a field newly added to the state stays hidden from the tab until it is
  // named in PUBLIC_FIELDS.
  for (const char* f : PUBLIC_FIELDS)
    if (state.contains(f)) pub[f] = state[f];

  json waiting = json::array(), attention = json::array(), mass = json::array();
  for (const auto& e : inbox) {
    const std::string sid = text_of(e, "sid");
    auto local = strategies.find(sid);
    // An entry whose strategy is no longer in the local list has nothing the user could decide on
    // here.
    if (local == strategies.end()) continue;
    const std::string reason = text_of(e, "reason");
    // The order around && matters for "phone": the full document is loaded from the store only for
    // INBOX_LOGIC entries, while all others get by with the heads read above.
    json w = {{"sid", sid},
              {"name", name_of(sid)},
              {"reason", reason},
              {"rev", int_at(e, "rev")},
              {"tag", text_of(e, "tag")},
              {"ts", int_at(e, "ts")},
              {"phone", reason == builder_sync::INBOX_LOGIC && phone_news(e, store.get_strategy(key, sid).value_or(json()))},
              {"choices", choices_of(reason)}};
    waiting.push_back(w);
    // Every entry goes into waiting, but the INBOX_MASS ones are gathered to form one question.
    // Three mass entries and two others give five in waiting and three in attention.
    if (reason == builder_sync::INBOX_MASS)
      mass.push_back(w);
    else
      attention.push_back(w);
  }
  // The group borrows sid, rev and tag from its first entry and lists all its strategies in sids.
  // It is added after the loop, so it stands last in attention.
  if (!mass.empty()) {
    json sids = json::array();
    for (const auto& w : mass) sids.push_back(w["sid"]);
    attention.push_back(json{{"reason", builder_sync::INBOX_MASS},
                             {"count", mass.size()},
                             {"sids", sids},
                             {"rev", mass[0]["rev"]},
                             {"tag", mass[0]["tag"]},
                             {"sid", mass[0]["sid"]},
                             {"choices", choices_of(std::string(builder_sync::INBOX_MASS))}});
  }

  json only_here = json::array(), read_only = json::array(), paused = json::array();
  // The three lists are filled independently of each other: a local_only row in state "paused"
  // appears in both only_here and paused.
  if (rows.is_object())
    for (auto it = rows.begin(); it != rows.end(); ++it) {
      const std::string& sid = it.key();
      auto local = strategies.find(sid);
      if (local == strategies.end()) continue;
      const json& row = it.value();
      const std::string why = only_here_why(row);
      if (!why.empty()) only_here.push_back(json{{"sid", sid}, {"name", name_of(sid)}, {"why", why}});
      // A row without the lossless field counts as lossless through the default 1. The lock is
      // looked up only for rows marked 0, and an empty lock means the strategy can be edited, so
      // it is not listed.
      if (int_at(row, "lossless", 1) == 0 && !sync_lock(*svc, user, sid).empty())
        read_only.push_back(json{{"sid", sid}, {"name", name_of(sid)}, {"ver", text_of(row, "ver")}});
      if (text_of(row, "state") == "paused") paused.push_back(json{{"sid", sid}, {"name", name_of(sid)}});
    }

  json unreadable = json::array();
  const json& unread = field(state, "unreadable");
  if (unread.is_array()) {
    // Keeps the tail of the list: with five entries more than UNREADABLE_KEEP, from is 5 and the
    // first five are left out. The size test comes first because the unsigned subtraction would
    // wrap on a short list.
    const size_t from = unread.size() > UNREADABLE_KEEP ? unread.size() - UNREADABLE_KEEP : 0;
    for (size_t i = from; i < unread.size(); ++i)
      unreadable.push_back(json{{"gid", text_of(unread[i], "gid")},
                                {"sid", text_of(unread[i], "sid")},
                                {"name", text_of(unread[i], "name")}});
  }
  json log = json::array();
  // Each entry is rebuilt from named fields, so other columns of the log do not reach the tab.
  for (const auto& e : store.sync_log(key, 50))
    log.push_back(json{{"id", field(e, "id")},
                       {"ts", field(e, "ts")},
                       {"kind", field(e, "kind")},
                       {"sid", field(e, "sid")},
                       {"name", field(e, "name")},
                       {"text", field(e, "text")}});

  const json& hub_state = field(state, "hub");
  const int64_t count = int_at(hub_state, "count");
  const int64_t bytes = int_at(hub_state, "bytes");
  // Until the state holds a whole number as the hub's limit, LIVE_MAX stands in for it.
  json hub = {{"count", count},
              {"bytes", bytes},
              {"limit", field(hub_state, "limit").is_number_integer() ? field(hub_state, "limit") : json(LIVE_MAX)}};

  const std::string code = text_of(state, "code");
  // A leftover offPending does not count while sync is on.
  const bool off_pending = is_true(state, "offPending") && !on;
  std::string headline;
  // The order decides which text wins. While off, a copied file comes before a missing link, and
  // that before an off the hub has yet to confirm.
  if (code == "copied" && !on) {
    headline = text("copied");
  } else if (!on) {
    headline = code == "link" ? text("link") : off_pending ? text("off_pending") : text("off");
  } else if (!text_of(state, "text").empty()) {
    // While on, a text kept in the state replaces the usual line with the last sync.
    headline = text_of(state, "text");
  } else {
    const json& last = field(state, "last");
    const int64_t at = int_at(last, "at");
    // Whole kilobytes, rounded down: 2047 bytes show as 1 KB and 1000 bytes as 0 KB. Without a
    // time of the last sync a dash takes its place.
    headline = "On - last sync " + (at > 0 ? fmt_local(at, "%H:%M") : std::string("-")) + " - " +
               std::to_string(count) + " strategies on the hub (" + std::to_string(bytes / 1024) +
               " KB). Changes go out about half a minute after you save.";
  }

  bool pending = false;
  {
    // mem_ is shared with the sync thread, so the lock covers the lookup and the read of pending.
    // find adds no entry for an account that has none.
    std::lock_guard lk(mem_mu_);
    auto it = mem_.find(key);
    pending = it != mem_.end() && it->second->pending.has_value();
  }
  // The sha must be a string, as the comparison below reads it with get. It tells the tab whether
  // the notice recorded in the state is still the present one.
  const json current = notice();
  return json{{"ok", true},
              {"on", on},
              {"offPending", off_pending},
              {"seated", _seated_is(user)},
              {"state", pub},
              {"text", headline},
              {"last", field(state, "last").is_object() ? field(state, "last") : json::object()},
              {"hub", hub},
              {"attention", attention},
              {"waiting", waiting},
              {"onlyHere", only_here},
              {"readOnly", read_only},
              {"paused", paused},
              {"unreadable", unreadable},
              {"log", log},
              {"notice", current},
              {"noticeCurrent", text_of(field(state, "notice"), "sha") == current["sha"].get<std::string>()},
              {"pending", pending}};
}

json SyncRunner::chip(std::string_view user_in) {
  const std::string user(user_in);
  const std::string key = user_key::user_key(user);
  auto svc = service();
  if (!svc) throw std::runtime_error("the builder is not running");
  const json state = _state(key);
  // Mass entries count as one question together, as they do in the tab: three of them and two
  // others give an attention of 3.
  int64_t questions = 0;
  bool mass = false;
  for (const auto& e : svc->store().sync_inbox(key)) {
    if (text_of(e, "reason") == builder_sync::INBOX_MASS)
      mass = true;
    else
      ++questions;
  }
  const int64_t attention = questions + (mass ? 1 : 0);
  const std::string code = text_of(state, "code");
  const bool on = is_true(state, "on");
  const std::string running = round_user();
  std::string chip_state;
  // First match wins. A running round hides open questions, open questions hide a pause, and
  // "synced" is what remains when nothing else applies. While off, only "link" is told apart from
  // a plain off.
  if (!on) {
    chip_state = code == "link" ? "link" : "off";
  } else if (!running.empty() && user_key::user_key(running) == key) {
    chip_state = "syncing";
  } else if (attention > 0) {
    chip_state = "check";
  } else if (code == "unlock") {
    chip_state = "link";
  } else if (std::find(std::begin(PAUSE_CODES), std::end(PAUSE_CODES), code) != std::end(PAUSE_CODES)) {
    chip_state = "paused";
  } else {
    chip_state = "synced";
  }
  return json{{"on", on},
              {"state", chip_state},
              {"attention", attention},
              {"code", code},
              {"hub", int_at(field(state, "hub"), "count")},
              {"at", int_at(field(state, "last"), "at")}};
}

// Gives each listed strategy one state and whether it is linked. Telling "synced" from "pending"
// needs the hash of the full document, so hashes are kept in hashes_ between readings and reused
// while a strategy looks unchanged.
json SyncRunner::row_states(std::string_view user_in) {
  const std::string user(user_in);
  const std::string key = user_key::user_key(user);
  auto svc = service();
  if (!svc) throw std::runtime_error("the builder is not running");
  auto& store = svc->store();
  const bool on = sync_on(*svc, user);
  const json rows = store.sync_rows(key);
  std::set<std::string> waiting;
  if (on)
    for (const auto& e : store.sync_inbox(key)) waiting.insert(text_of(e, "sid"));
  json out = json::object();
  std::map<std::string, HashNote> notes;
  {
    std::lock_guard lk(hash_mu_);
    // The notes are copied out so that the hashing below runs without the lock; they are merged
    // and put back at the end.
    notes = hashes_[key];
  }
  std::map<std::string, HashNote> seen;
  for (const auto& h : store.strategy_heads(key)) {
    const std::string sid = text_of(h, "id");
    if (sid.empty()) continue;
    const json* row = rows.is_object() && rows.contains(sid) ? &rows[sid] : nullptr;
    const bool linked = row && linked_row(*row);
    // With sync off only strategies that still have a link to the hub are listed; the others are
    // left out of the result altogether.
    if (!on && !linked) continue;
    std::string st;
    // An open question outranks everything the row says, and this set stays empty while sync is
    // off.
    if (waiting.count(sid)) {
      st = "waiting";
    } else if (!row) {
      st = "pending";
    } else if (int_at(*row, "local_only") != 0) {
      st = "local_only";
    } else if (int_at(*row, "lossless", 1) == 0 && !sync_lock(*svc, user, sid).empty()) {
      st = "read_only";
    } else {
      const std::string rs = text_of(*row, "state");
      if (rs == "paused" || rs == "too_big") {
        st = rs;
      } else if (rs == "limit" || rs == "budget" || rs == "bad") {
        st = "only_here";
      } else if (!linked) {
        // Without a gid, base revision and base tag there is no agreed version to compare with, so
        // the hash is not even computed.
        st = "pending";
      } else {
        const int64_t updated = int_at(h, "updated"), size = int_at(h, "size", -1);
        std::string hash;
        auto note = notes.find(sid);
        // A note holds only while both updated and size match the head. After a save with a new
        // updated value the document is read and hashed again.
        if (note != notes.end() && note->second.updated == updated && note->second.size == size) {
          hash = note->second.hash;
          seen[sid] = note->second;
        } else if (auto stored = store.get_strategy(key, sid)) {
          try {
            hash = builder_sync::body_hash(*stored);
          } catch (const std::exception&) {
            hash.clear();  // no canonical form: never synced as it is
          }
          // Noted only when the document read is the one the list showed.
          if (int_at(*stored, "updated") == updated) seen[sid] = HashNote{updated, size, hash};
        }
        // The empty test is needed: a document without a hash would otherwise equal a row without
        // a base_hash and show as synced.
        st = !hash.empty() && hash == text_of(*row, "base_hash") ? "synced" : "pending";
      }
    }
    out[sid] = json{{"state", st}, {"linked", linked}};
  }
  {
    // Only the strategies of this reading stay noted: the notes cannot outgrow the list.
    std::lock_guard lk(hash_mu_);
    for (auto& [sid, n] : seen) notes[sid] = n;
    std::erase_if(notes, [&](const auto& kv) { return !out.contains(kv.first); });
    // Of two readings at the same time the later one replaces the notes of the other. A note lost
    // that way costs one more hash, since each is checked against the head before use.
    hashes_[key] = std::move(notes);
  }
  return out;
}

}  // namespace qzv::strategy_sync
