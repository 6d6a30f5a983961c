/*
 * Imitates an account service over HTTP: proof-of-password logins, a versioned per-account store
 * that devices sync with, and a few fixed or settable answers. A request is recorded, then
 * answered from a script if one is queued, and otherwise dispatched by its route name. Sync
 * requests may pass a one-shot hook before the store is touched and a one-shot rewrite after it.
 * Handlers run on one loop thread, while tests read and change the same state from theirs, so both
 * sides take `mu`. A device needs a sync key, from a proven login or issued directly, before the
 * data routes accept it.
 */
#include "testing/fake_hub.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>

#include "http/http_router.hpp"
#include "http/http_server.hpp"
#include "platform/crypto.hpp"
#include "testing/fake_hub_tunnel.hpp"

namespace qzv::testing {

namespace asio = boost::asio;
using http::Request;
using http::Response;
using http::Task;

// Packs three bytes into 24 bits and emits them as six-bit digits, without '=' padding. A short
// last group is filled with zero bits, and the digits that carry no data are left out: one byte
// gives two characters, two bytes give three. The byte 0x07 becomes "Bw" (digits 1 and 48).
std::string fake_b64url(const std::string& bytes) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    uint32_t n = 0;
    size_t take = std::min<size_t>(3, bytes.size() - i);
    for (size_t k = 0; k < 3; ++k)
      n = (n << 8) | (k < take ? static_cast<unsigned char>(bytes[i + k]) : 0);
    out.push_back(A[(n >> 18) & 63]);
    out.push_back(A[(n >> 12) & 63]);
    if (take > 1) out.push_back(A[(n >> 6) & 63]);
    if (take > 2) out.push_back(A[n & 63]);
    i += take;
  }
  return out;
}

// Shifts six bits in per character and takes a byte out whenever eight are waiting. "Bw" makes
// 1*64+48=112 in twelve bits; the top eight are 7 and the four left over are ignored. A character
// outside the alphabet, '=' included, gives nullopt, while empty text gives an empty string.
std::optional<std::string> fake_unb64url(const std::string& text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // One character left over after full groups of four holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  return out;
}

// Holds all state that the loop thread and the test thread share. take_script(), record(),
// mark_proof() and check_proof() lock `mu` themselves, so they must be called without it. The
// helpers of the sync store, from new_epoch() to sync_route(), don't lock and rely on the caller
// to hold it.
struct FakeHub::Impl {
  struct Account {
    std::string password;
    std::string salt;  // raw bytes
    int iterations = 1000;
    bool disabled = false;
  };

  mutable std::mutex mu;
  std::map<std::string, Account> accounts;
  std::map<std::string, std::set<std::string>> nonces;  // user -> open nonces (b64)
  std::map<std::string, std::vector<Scripted>> scripts;
  std::vector<Call> calls;
  json changelog = json::array();
  std::optional<std::string> latest = std::string("1.9.200");
  std::optional<std::string> stable = std::string("1.9.150");
  std::string tunnel_secret = fake_b64url(std::string(32, '\x07'));
  json support = json{{"messages", json::array()}, {"allowed", true}, {"notice", ""}};
  std::vector<json> sent;  // support questions

  // ---- The sync store, per account
  struct Entry {
    // 0 marks an entry that step() hasn't touched yet; the first change makes it 1.
    int64_t rev = 0;
    std::string tag;
    // Earlier [rev, tag] pairs, oldest first, without the current one. step() keeps the last 20.
    json hist = json::array();
    std::string hash;
    // Kept when the entry is deleted, so that restore can bring it back and the trash can show its
    // name.
    std::string body;
    bool deleted = false;
    // The account's counter at the last change of this entry; a pull uses it to find what is newer
    // than `since`.
    int64_t seq = 0;
    std::string ver;
    int64_t deleted_at = 0;
  };
  struct SyncAccount {
    // Names one run of `seq`. A wipe sets seq back to 0 and changes the epoch with it, so numbers
    // from before and after can be told apart.
    std::string epoch = "ep1";
    int64_t seq = 0;
    int64_t wiped_at = 0;
    // Compared with live entries alone; deleted ones don't count here, though their bodies do
    // count towards `budget`.
    int64_t limit = 30;
    int64_t budget = int64_t{64} << 20;  // bytes the account may hold, trash included
    std::map<std::string, Entry> entries;       // by gid
    std::map<std::string, std::string> keys;    // hwid -> key (b64)
  };
  std::map<std::string, SyncAccount> sync;
  // Counts the epoch names given out. It starts at 1 because new accounts already carry "ep1", so
  // the first new_epoch() gives "ep2".
  int epochs = 1;
  int64_t page_size = 100;
  int64_t push_limit = 20;
  bool wipe_pending = false;
  std::optional<std::string> forced_key;
  std::map<std::string, json> odd_ok;  // route -> the `ok` value of its next answer
  bool short_results = false;
  bool pull_no_items = false;
  // The keys of these two maps, and of `odd_ok`, are route names without the "sync/" prefix, such
  // as "pull".
  std::map<std::string, std::function<void()>> before;  // sync route -> one-shot hook
  std::map<std::string, std::function<void(json&)>> after;  // sync route -> one-shot rewrite
  std::function<int64_t()> clock = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };

  std::string new_epoch() { return "ep" + std::to_string(++epochs); }

  static std::string str(const json& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  // Accepts "s_" followed by ten lower-case hex digits: "s_0123456789" passes, "s_ABCDEF0123"
  // doesn't.
  static bool hub_id(const json& v) {
    if (!v.is_string()) return false;
    const std::string& g = v.get_ref<const std::string&>();
    if (g.size() != 12 || g.rfind("s_", 0) != 0) return false;
    for (size_t i = 2; i < 12; ++i)
      if (!((g[i] >= '0' && g[i] <= '9') || (g[i] >= 'a' && g[i] <= 'f'))) return false;
    return true;
  }

  // The fake's own canonical test: sorted keys, no blanks, UTF-8 as itself, and
  // the text a fixed point of reading and writing.
  static bool canonical(const std::string& text) {
    try {
      // nlohmann::json keeps object keys sorted, so {"b":1,"a":2} is written back as {"a":2,"b":1}
      // and differs from the input. A number such as 1e2 comes back as 100.0 and fails as well.
      nlohmann::json doc = nlohmann::json::parse(text);
      return doc.is_object() && doc.dump() == text;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Reads an integer and falls back to `def` for other types, so 3.0 and "3" both give the
  // default.
  static int64_t whole(const json& v, int64_t def) {
    if (v.is_number_integer() && !v.is_boolean()) return v.get<int64_t>();
    return def;
  }

  // A deleted entry goes out without its body even when bodies are asked for; the client learns of
  // the deletion from `deleted`.
  static json item_of(const std::string& gid, const Entry& e, bool with_body) {
    json it = {{"gid", gid}, {"rev", e.rev},     {"tag", e.tag}, {"hist", e.hist},
               {"hash", e.hash}, {"deleted", e.deleted}, {"seq", e.seq}, {"ver", e.ver}};
    if (with_body && !e.deleted) it["body"] = e.body;
    return it;
  }

  static int64_t live(const SyncAccount& a) {
    int64_t n = 0;
    for (const auto& [g, e] : a.entries) n += !e.deleted;
    return n;
  }
  static int64_t bytes(const SyncAccount& a) {
    int64_t n = 0;
    for (const auto& [g, e] : a.entries) n += static_cast<int64_t>(e.body.size());
    return n;
  }

  // Drops the keys of all the user's devices, after which their data requests get 401 until a new
  // key is issued.
  void revoke(const std::string& user) { sync[user].keys.clear(); }

  // Turns a changed entry into a new revision. Callers set the new hash first, because the tag is
  // derived from it. The old rev and tag go into the history before rev moves on: at rev 2 the
  // pair [2, tag] is added and rev becomes 3. At rev 22 the history holds revs 2 to 21.
  void step(Entry& e, SyncAccount& a) {
    if (e.rev > 0) {
      e.hist.push_back(json::array({e.rev, e.tag}));
      while (e.hist.size() > 20) e.hist.erase(e.hist.begin());
    }
    ++e.rev;
    // The random bytes make tags differ even for the same text at the same rev, so two separate
    // lines of changes can't be mistaken for one another.
    e.tag = crypto::sha256_hex(e.hash + ":" + std::to_string(e.rev) + ":" + crypto::random_bytes(8)).substr(0, 16);
    e.seq = ++a.seq;
  }

  // Applies one pushed change and returns its result; a refusal is a status in that result, not an
  // HTTP error. The checks run from the shape of the item to its content, then its base and the
  // account's limits. The entry is created or altered after they have all passed, so a refused
  // item leaves the store as it was.
  json push_one(SyncAccount& a, const json& it) {
    json gid = it.is_object() ? it.value("gid", json()) : json();
    json r = {{"gid", gid.is_string() ? gid : json("")}};
    auto status = [&](const char* s) {
      r["status"] = s;
      return r;
    };
    if (!it.is_object() || !hub_id(gid)) return status("bad");
    const json base = it.value("base", json());
    if (base.is_array() || !(base.is_null() || base.is_object())) return status("bad");
    const std::string op = str(it, "op");
    const std::string g = gid.get<std::string>();
    auto found = a.entries.find(g);
    const bool exists = found != a.entries.end();
    // The base is the revision the client last saw. For a known gid both rev and tag must match,
    // and that includes a deleted entry, which can be put again by naming its latest revision. For
    // an unknown gid the base must be null. -1 stands for a missing or non-integer rev and matches
    // no stored one.
    const bool base_is_head =
        exists ? base.is_object() && whole(base.value("rev", json()), -1) == found->second.rev &&
                     base.value("tag", json()) == json(found->second.tag)
               : base.is_null();
    if (op == "put") {
      json body = it.value("body", json()), hash = it.value("hash", json());
      if (!body.is_string() || !hash.is_string()) return status("bad");
      const std::string text = body.get<std::string>();
      // The hash must be that of the exact text sent, so a client that hashes a differently
      // formatted copy is refused.
      if (!canonical(text) || crypto::sha256_hex(text) != hash.get<std::string>()) return status("bad");
      if (text.size() > 524288) return status("too_big");
      // Stands before the base check, so a push repeated after a lost reply gets "ok" with the
      // current revision, although its base is out of date by then. No new revision is made.
      if (exists && !found->second.deleted && found->second.hash == text_hash_of(text)) {
        r.update({{"status", "ok"}, {"rev", found->second.rev}, {"tag", found->second.tag},
                  {"hist", found->second.hist}});
        return r;
      }
      if (!base_is_head) return status("conflict");
      // A new entry or a revived one adds to the live count; an update of a live entry is allowed
      // even when the account is full.
      if ((!exists || found->second.deleted) && live(a) >= a.limit) return status("limit");
      const int64_t old = exists ? static_cast<int64_t>(found->second.body.size()) : 0;
      // The replaced body is taken off first. With a budget of 100, 90 bytes held and an old body
      // of 30, a new one of 35 gives 95 and fits, while one of 41 gives 101 and doesn't.
      if (bytes(a) - old + static_cast<int64_t>(text.size()) > a.budget) return status("budget");
      Entry& e = a.entries[g];
      e.hash = text_hash_of(text);
      e.body = text;
      e.deleted = false;
      e.deleted_at = 0;
      e.ver = str(it, "ver").substr(0, 32);
      step(e, a);
      r.update({{"status", "ok"}, {"rev", e.rev}, {"tag", e.tag}, {"hist", e.hist}});
      return r;
    }
    if (op == "delete") {
      if (it.contains("body") || it.contains("hash")) return status("bad");
      if (!exists) return status("conflict");
      Entry& e = found->second;
      // Deleting twice is answered with the present revision, without a base check and without a
      // new revision.
      if (e.deleted) {
        r.update({{"status", "ok"}, {"rev", e.rev}, {"tag", e.tag}, {"hist", e.hist}});
        return r;
      }
      if (!base_is_head) return status("conflict");
      // The body stays, so a deletion frees a place under `limit` but no bytes of `budget`;
      // purging the entry from the trash does.
      e.deleted = true;
      e.deleted_at = clock();
      step(e, a);
      r.update({{"status", "ok"}, {"rev", e.rev}, {"tag", e.tag}, {"hist", e.hist}});
      return r;
    }
    return status("bad");
  }

  static std::string text_hash_of(const std::string& text) { return crypto::sha256_hex(text); }

  // Lists the deleted entries with the name found in their body, or an empty name if the body
  // can't be parsed or has none. `until` is 30 days after the deletion, 2,592,000,000 ms, which
  // needs the 64-bit constant.
  json trash_items(const SyncAccount& a) {
    json items = json::array();
    for (const auto& [g, e] : a.entries) {
      if (!e.deleted) continue;
      std::string name;
      try {
        nlohmann::json doc = nlohmann::json::parse(e.body);
        if (doc.is_object() && doc.contains("name") && doc["name"].is_string()) name = doc["name"];
      } catch (const std::exception&) {
      }
      items.push_back({{"gid", g}, {"name", name}, {"deletedAt", e.deleted_at},
                       {"until", e.deleted_at + int64_t{30} * 86400000}});
    }
    return items;
  }

  // The sync data routes; the caller holds mu.
  Response sync_route(const std::string& route, const json& body) {
    auto text = [&](const char* k) {
      auto it = body.find(k);
      return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string user = text("user"), hwid = text("hwid"), key = text("key");
    // Looked up with find(), so a request for an unknown user doesn't create an account. Unknown
    // user, unknown device and wrong key get the same 401.
    auto acc = sync.find(user);
    if (acc == sync.end() || user.empty()) return answer_json({{"code", "key"}, {"error", "unknown sync key"}}, 401);
    auto k = acc->second.keys.find(hwid);
    if (k == acc->second.keys.end() || key.empty() || k->second != key)
      return answer_json({{"code", "key"}, {"error", "unknown sync key"}}, 401);
    SyncAccount& a = acc->second;
    json out = {{"ok", true}};
    if (route == "heads") {
      json items = json::array();
      for (const auto& [g, e] : a.entries) items.push_back(item_of(g, e, false));
      out.update({{"epoch", a.epoch}, {"seq", a.seq}, {"wiped_at", a.wiped_at}, {"limit", a.limit},
                  {"live", live(a)}, {"bytes", bytes(a)}, {"items", items}});
    } else if (route == "pull") {
      json items = json::array();
      bool more = false;
      if (body.contains("gids")) {
        const json& gids = body["gids"];
        if (!gids.is_array() || gids.size() > 50) return answer_json({{"code", "bad"}, {"error", "gids"}}, 400);
        // Gids that aren't strings or aren't stored are skipped, so the answer may hold fewer
        // items than were asked for. page_size doesn't apply to this form.
        for (const auto& g : gids) {
          if (!g.is_string()) continue;
          auto it = a.entries.find(g.get<std::string>());
          if (it != a.entries.end()) items.push_back(item_of(it->first, it->second, true));
        }
        if (pull_no_items) {
          pull_no_items = false;
          return answer_json({{"ok", true}, {"epoch", a.epoch}, {"seq", a.seq}});
        }
      } else {
        // Without gids the client gets what changed after `since`, in order of seq, and can go on
        // from the last seq it received. With a page size of 2 and seqs 3, 5 and 9, since=0 gives
        // 3 and 5 with more=true, then since=5 gives 9 with more=false.
        const int64_t since = whole(body.value("since", json(0)), 0);
        std::vector<std::pair<int64_t, std::string>> order;
        for (const auto& [g, e] : a.entries)
          if (e.seq > since) order.emplace_back(e.seq, g);
        std::sort(order.begin(), order.end());
        for (const auto& [seq, g] : order) {
          // Tested before an item is added, so `more` is set when at least one item is really
          // left.
          if (static_cast<int64_t>(items.size()) >= page_size) {
            more = true;
            break;
          }
          items.push_back(item_of(g, a.entries[g], true));
        }
      }
      out.update({{"items", items}, {"more", more}, {"epoch", a.epoch}, {"seq", a.seq}, {"wiped_at", a.wiped_at}});
    } else if (route == "push") {
      const json items = body.value("items", json());
      if (!items.is_array() || static_cast<int64_t>(items.size()) > push_limit)
        return answer_json({{"code", "bad"}, {"error", "items"}}, 400);
      json results = json::array();
      // Items are applied in order and see each other's effects: a delete earlier in the list can
      // make room for a new entry later in it.
      for (const auto& it : items) results.push_back(push_one(a, it));
      // The last result is dropped after its change was applied, so the client faces a store that
      // may be ahead of what the answer says.
      if (short_results && !results.empty()) {
        results.erase(results.size() - 1);
        short_results = false;
      }
      out.update({{"results", results}, {"epoch", a.epoch}});
    } else if (route == "trash") {
      if (body.contains("purge")) {
        json g = body["purge"];
        auto it = g.is_string() ? a.entries.find(g.get<std::string>()) : a.entries.end();
        // A live entry is left alone, and the request still succeeds with the current trash list.
        if (it != a.entries.end() && it->second.deleted) a.entries.erase(it);
      }
      out["items"] = trash_items(a);
    } else if (route == "restore") {
      json g = body.value("gid", json());
      auto it = g.is_string() ? a.entries.find(g.get<std::string>()) : a.entries.end();
      if (it == a.entries.end() || !it->second.deleted)
        return answer_json({{"code", "not_found"}, {"error", "no such deleted strategy"}}, 404);
      if (live(a) >= a.limit) return answer_json({{"code", "limit"}, {"error", "the account is full"}}, 409);
      it->second.deleted = false;
      it->second.deleted_at = 0;
      // Restoring counts as a change with its own rev and seq, so other devices receive the entry,
      // body included, on their next pull.
      step(it->second, a);
      out.update({{"rev", it->second.rev}, {"tag", it->second.tag}});
    } else if (route == "off") {
      a.keys.erase(hwid);
    }
    // Both overrides act after the route has done its work. Requests that returned early with an
    // error don't reach this point and leave them for the next one.
    if (auto odd = odd_ok.find(route); odd != odd_ok.end()) {
      out["ok"] = odd->second;
      odd_ok.erase(odd);
    }
    if (auto rewrite = after.find(route); rewrite != after.end()) {
      // Moved out and erased before it runs, which makes it one-shot. It runs with `mu` held, so
      // it must not call a FakeHub method that locks.
      auto fn = std::move(rewrite->second);
      after.erase(rewrite);
      fn(out);
    }
    return answer_json(out);
  }

  asio::io_context loop;
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::thread thread;

  // An answer with `always` stays at the front and hides those queued after it until
  // clear_scripts().
  std::optional<Scripted> take_script(const std::string& route) {
    std::lock_guard lock(mu);
    auto it = scripts.find(route);
    if (it == scripts.end() || it->second.empty()) return std::nullopt;
    Scripted s = it->second.front();
    if (!s.always) it->second.erase(it->second.begin());
    return s;
  }

  // Returns the position in `calls`, with which mark_proof() later notes on the same record
  // whether the proof held.
  size_t record(const Request& req, const std::string& route) {
    Call c;
    c.method = req.method;
    c.route = route;
    c.body = req.body;
    c.json_body = json_out::parse_or_discarded(req.body);
    c.content_type = std::string(req.header("content-type"));
    c.user_agent = std::string(req.header("user-agent"));
    c.accept = std::string(req.header("accept"));
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
    return calls.size() - 1;
  }

  void mark_proof(size_t index, bool ok) {
    std::lock_guard lock(mu);
    calls[index].proof_ok = ok;
  }

  // Checks {user, nonce, proof} against the account's password key and uses up the nonce.
  bool check_proof(const json& body) {
    if (!body.is_object()) return false;
    auto text = [&](const char* k) {
      auto it = body.find(k);
      return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string user = text("user"), nonce = text("nonce"), proof = text("proof");
    std::lock_guard lock(mu);
    auto acc = accounts.find(user);
    auto& open = nonces[user];
    // For a known account the nonce is erased before the proof is compared, so a wrong proof uses
    // it up too and a repeated one fails.
    if (acc == accounts.end() || !open.erase(nonce)) return false;
    auto raw_nonce = fake_unb64url(nonce);
    if (!raw_nonce) return false;
    // Mirrors what the client computes: a 32-byte key from the password with the salt and
    // iterations of the challenge, then an HMAC over the decoded nonce bytes, not over their text
    // form.
    std::string key = crypto::pbkdf2_sha256(acc->second.password, acc->second.salt, acc->second.iterations, 32);
    return fake_b64url(crypto::hmac_sha256(key, *raw_nonce)) == proof;
  }

  static Response answer_json(const json& doc, int status = 200) { return Response::json(doc, status); }

  // Records first, so a test can see the request while a delayed answer is still pending. A
  // scripted answer bypasses serve(): no nonce is issued or used up and the sync store isn't
  // changed. The delay suspends this coroutine alone, and the loop goes on serving others.
  Task<Response> handle(Request& req, std::string route) {
    size_t index = record(req, route);
    if (auto s = take_script(route)) {
      if (s->delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, s->delay);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      Response r;
      r.status = s->status;
      r.body = s->body;
      r.content_type = s->content_type;
      for (auto& [k, v] : s->headers) r.headers.add(k, v);
      co_return r;
    }
    co_return serve(req, route, index);
  }

  Response serve(Request& req, const std::string& route, size_t index) {
    json body = json_out::parse_or_discarded(req.body);
    // The routes below rely on `body` being an object for a POST; a GET passes without one.
    if (req.method == "POST" && !body.is_object())
      return answer_json({{"detail", "body must be a JSON object"}}, 400);
    auto user_of = [&]() {
      auto it = body.find("user");
      return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (route == "challenge") {
      std::string user = user_of();
      std::string nonce = fake_b64url(crypto::random_bytes(24));
      std::lock_guard lock(mu);
      nonces[user].insert(nonce);
      auto acc = accounts.find(user);
      // An unknown user also gets a nonce, with a fresh 16-byte salt and 1000 iterations; the
      // refusal comes later, from check_proof().
      std::string salt = acc != accounts.end() ? acc->second.salt : crypto::random_bytes(16);
      int iters = acc != accounts.end() ? acc->second.iterations : 1000;
      return answer_json({{"nonce", nonce}, {"salt", fake_b64url(salt)}, {"iterations", iters}});
    }
    if (route == "login" || route == "tunnel/key" || route == "sync/key" || route == "sync/wipe") {
      // Called before the lock below because check_proof() and mark_proof() take `mu` themselves.
      bool ok = check_proof(body);
      mark_proof(index, ok);
      std::lock_guard lock(mu);
      auto acc = accounts.find(user_of());
      // Comes before the test of `ok`, so a disabled account is reported as such even when the
      // proof is wrong. Both refusals have HTTP status 200 and are told by "ok": false.
      if (acc != accounts.end() && acc->second.disabled)
        return answer_json({{"ok", false}, {"error", "account disabled"}});
      if (!ok) return answer_json({{"ok", false}, {"error", "invalid credentials"}});
      if (route == "login") return answer_json({{"ok", true}});
      if (route == "tunnel/key") return answer_json({{"ok", true}, {"key", tunnel_secret}});
      const std::string hwid = str(body, "hwid");
      // The first proven sync request creates the account's store with its defaults.
      SyncAccount& a = sync[user_of()];
      if (route == "sync/key") {
        std::string issued = forced_key ? *forced_key : fake_b64url(crypto::random_bytes(32));
        // Replaces the device's earlier key, which stops working at once; keys of other devices
        // stay valid.
        a.keys[hwid] = issued;
        return answer_json({{"ok", true},
                            {"key", issued},
                            {"epoch", a.epoch},
                            {"wiped_at", a.wiped_at},
                            {"limits", {{"push", push_limit}}}});
      }
      // The keys go in either case. A pending wipe stops here, with the entries and the epoch
      // untouched and a null epoch in the answer.
      a.keys.clear();
      if (wipe_pending) return answer_json({{"ok", true}, {"pending", true}, {"epoch", nullptr}});
      a.entries.clear();
      a.seq = 0;
      a.epoch = new_epoch();
      a.wiped_at = clock();
      return answer_json({{"ok", true}, {"epoch", a.epoch}});
    }
    if (route == "support/send") {
      std::lock_guard lock(mu);
      sent.push_back(body);
      return answer_json({{"ok", true}});
    }
    if (route == "support/messages") {
      std::lock_guard lock(mu);
      return answer_json(support);
    }
    if (route == "ai/reports") return answer_json({{"reports", json::array()}, {"since", body.value("since", 0)}});
    if (route == "ai/image") {
      Response r;
      r.body = std::string("\x89PNG\r\n\x1a\n", 8) + "fake";
      r.content_type = "image/png";
      return r;
    }
    if (route.rfind("sync/", 0) == 0) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu);
        auto h = before.find(route.substr(5));
        if (h != before.end()) {
          hook = std::move(h->second);
          before.erase(h);
        }
      }
      // Runs without `mu`, so it may call FakeHub methods, for instance sync_put() to slip in a
      // change after the request arrived and before it is processed.
      if (hook) hook();
      std::lock_guard lock(mu);
      return sync_route(route.substr(5), body);
    }
    if (route == "changelog") {
      std::lock_guard lock(mu);
      return answer_json({{"entries", changelog}});
    }
    if (route == "version") {
      std::lock_guard lock(mu);
      if (!latest) return answer_json({{"detail", "Not Found"}}, 404);
      return answer_json({{"version", *latest}});
    }
    if (route == "version/stable") {
      std::lock_guard lock(mu);
      // A missing stable version is an empty 204, whereas a missing latest version above is a 404.
      if (!stable) {
        Response r;
        r.status = 204;
        return r;
      }
      return answer_json({{"version", *stable}});
    }
    return answer_json({{"detail", "Not Found"}}, 404);
  }
};

// Registers the routes under the prefix. The short name, such as "sync/pull", is captured by value
// and is the key under which scripts are looked up and calls are recorded.
FakeHub::FakeHub(std::string prefix) : prefix_(std::move(prefix)), impl_(std::make_shared<Impl>()) {
  static const char* POST_ROUTES[] = {"challenge",   "login",     "tunnel/key", "support/send",
                                      "support/messages", "ai/reports", "ai/image", "sync/key",
                                      "sync/wipe",   "sync/heads", "sync/pull", "sync/push",
                                      "sync/trash",  "sync/restore", "sync/off"};
  static const char* GET_ROUTES[] = {"changelog", "version", "version/stable"};
  Impl* impl = impl_.get();
  for (const char* route : POST_ROUTES) {
    std::string r = route;
    impl->router.add("POST", prefix_ + "/api/v1/" + r,
                     http::Handler([impl, r](Request& req) { return impl->handle(req, r); }));
  }
  for (const char* route : GET_ROUTES) {
    std::string r = route;
    impl->router.add("GET", prefix_ + "/api/v1/" + r,
                     http::Handler([impl, r](Request& req) { return impl->handle(req, r); }));
  }
}

FakeHub::~FakeHub() { stop(); }

void FakeHub::start() {
  if (impl_->server) return;
  http::ServerOptions opt;
  opt.access_log = false;
  opt.stop_grace = std::chrono::milliseconds(100);
  impl_->loop.restart();
  impl_->server = std::make_unique<http::Server>(impl_->loop, impl_->router, opt);
  // The tunnel endpoint is attached before listen(), so it is there for the first client.
  tunnel().attach(*impl_->server, prefix_ + "/tunnel/agent");
  auto result = impl_->server->listen();
  if (!result.ok) throw std::runtime_error("fake hub cannot listen: " + result.message);
  port_ = impl_->server->port();
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop.run(); });
}

void FakeHub::stop() {
  if (!impl_->server) return;
  if (impl_->thread.joinable()) {
    Impl* impl = impl_.get();
    // stop() runs on the loop thread that uses the server, and its callback ends run() so that
    // join() can return. Calling FakeHub::stop() from that thread would make it wait for itself.
    asio::post(impl->loop, [impl] { impl->server->stop([impl] { impl->loop.stop(); }); });
    impl_->thread.join();
  }
  impl_->server.reset();
}

std::string FakeHub::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + prefix_; }

// Replaces an existing account of that name: it gets a new salt and is enabled again. The sync
// store and its keys are kept separately and stay.
void FakeHub::add_account(const std::string& user, const std::string& password, int iterations) {
  std::lock_guard lock(impl_->mu);
  impl_->accounts[user] = Impl::Account{password, crypto::random_bytes(16), iterations, false};
}

// Salt, iterations and sync keys stay; the three-argument form can revoke the keys as well.
void FakeHub::set_password(const std::string& user, const std::string& password) {
  std::lock_guard lock(impl_->mu);
  impl_->accounts[user].password = password;
}

void FakeHub::disable_account(const std::string& user) {
  std::lock_guard lock(impl_->mu);
  impl_->accounts[user].disabled = true;
}

void FakeHub::script(const std::string& route, Scripted answer) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[route].push_back(std::move(answer));
}

FakeHub::Scripted FakeHub::reply(int status, std::string body,
                                 std::vector<std::pair<std::string, std::string>> headers) {
  Scripted s;
  s.status = status;
  s.body = std::move(body);
  s.headers = std::move(headers);
  return s;
}

// The delay is waited out in handle() before the answer is returned.
FakeHub::Scripted FakeHub::hang(std::chrono::milliseconds delay, std::string body) {
  Scripted s;
  s.body = std::move(body);
  s.delay = delay;
  return s;
}

void FakeHub::clear_scripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

void FakeHub::set_changelog(json entries) {
  std::lock_guard lock(impl_->mu);
  impl_->changelog = std::move(entries);
}

void FakeHub::set_version(std::optional<std::string> latest, std::optional<std::string> stable) {
  std::lock_guard lock(impl_->mu);
  impl_->latest = std::move(latest);
  impl_->stable = std::move(stable);
}

void FakeHub::set_tunnel_secret(std::string secret_b64) {
  std::lock_guard lock(impl_->mu);
  impl_->tunnel_secret = std::move(secret_b64);
}

std::string FakeHub::tunnel_secret() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tunnel_secret;
}

// Uses up a nonce without checking a proof: true the first time for an issued nonce, false
// afterwards.
bool FakeHub::take_nonce(const std::string& user, const std::string& nonce) {
  std::lock_guard lock(impl_->mu);
  return impl_->nonces[user].erase(nonce) > 0;
}

// Stays in force for later sync/key requests, unlike the one-shot overrides.
void FakeHub::set_sync_key(std::string key_b64) {
  std::lock_guard lock(impl_->mu);
  impl_->forced_key = std::move(key_b64);
}

void FakeHub::set_password(const std::string& user, const std::string& password, bool revoke_keys) {
  std::lock_guard lock(impl_->mu);
  impl_->accounts[user].password = password;
  if (revoke_keys) impl_->revoke(user);
}

// Registers a key directly, with no challenge or login, and replaces the one the device had.
std::string FakeHub::issue_sync_key(const std::string& user, const std::string& hwid) {
  std::lock_guard lock(impl_->mu);
  std::string k = fake_b64url(crypto::random_bytes(32));
  impl_->sync[user].keys[hwid] = k;
  return k;
}

std::optional<std::string> FakeHub::sync_key_of(const std::string& user, const std::string& hwid) const {
  std::lock_guard lock(impl_->mu);
  auto a = impl_->sync.find(user);
  if (a == impl_->sync.end()) return std::nullopt;
  auto k = a->second.keys.find(hwid);
  return k == a->second.keys.end() ? std::nullopt : std::optional<std::string>(k->second);
}

// Writes an entry as if another device had pushed it, but without the checks of push_one(): base,
// limit, budget and canonical form aren't looked at. The hash is set before step(), which derives
// the tag from it.
json FakeHub::sync_put(const std::string& user, const std::string& gid, const std::string& body_text) {
  std::lock_guard lock(impl_->mu);
  Impl::SyncAccount& a = impl_->sync[user];
  Impl::Entry& e = a.entries[gid];
  e.body = body_text;
  e.hash = crypto::sha256_hex(body_text);
  e.deleted = false;
  impl_->step(e, a);
  return Impl::item_of(gid, e, true);
}

json FakeHub::sync_entries(const std::string& user) const {
  std::lock_guard lock(impl_->mu);
  json out = json::object();
  auto a = impl_->sync.find(user);
  if (a == impl_->sync.end()) return out;
  for (const auto& [g, e] : a->second.entries) out[g] = Impl::item_of(g, e, true);
  return out;
}

std::string FakeHub::sync_epoch(const std::string& user) const {
  std::lock_guard lock(impl_->mu);
  return impl_->sync[user].epoch;
}

// Changes the name alone; entries, keys and seq stay, unlike in a wipe.
void FakeHub::sync_new_epoch(const std::string& user) {
  std::lock_guard lock(impl_->mu);
  impl_->sync[user].epoch = impl_->new_epoch();
}

// The next change gets seq+1; entries already stored keep their numbers.
void FakeHub::sync_set_seq(const std::string& user, int64_t seq) {
  std::lock_guard lock(impl_->mu);
  impl_->sync[user].seq = seq;
}

void FakeHub::sync_set_limit(const std::string& user, int64_t limit) {
  std::lock_guard lock(impl_->mu);
  impl_->sync[user].limit = limit;
}

void FakeHub::sync_set_budget(const std::string& user, int64_t bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->sync[user].budget = bytes;
}

void FakeHub::sync_set_page_size(int64_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->page_size = n;
}

void FakeHub::sync_set_push_limit(int64_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->push_limit = n;
}

void FakeHub::sync_wipe_pending(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->wipe_pending = on;
}

void FakeHub::sync_odd_ok(const std::string& route, json ok_value) {
  std::lock_guard lock(impl_->mu);
  impl_->odd_ok[route] = std::move(ok_value);
}

void FakeHub::sync_short_results() {
  std::lock_guard lock(impl_->mu);
  impl_->short_results = true;
}

void FakeHub::sync_pull_no_items() {
  std::lock_guard lock(impl_->mu);
  impl_->pull_no_items = true;
}

void FakeHub::sync_after(const std::string& route, std::function<void(json&)> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->after[route] = std::move(fn);
}

void FakeHub::sync_before(const std::string& route, std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->before[route] = std::move(fn);
}

// Deletes without a base check. Unlike a pushed delete, it raises the revision even if the entry
// is already deleted, and an unknown gid becomes a new deleted entry.
json FakeHub::sync_delete(const std::string& user, const std::string& gid) {
  std::lock_guard lock(impl_->mu);
  Impl::SyncAccount& a = impl_->sync[user];
  Impl::Entry& e = a.entries[gid];
  e.deleted = true;
  e.deleted_at = impl_->clock();
  impl_->step(e, a);
  return Impl::item_of(gid, e, false);
}

// The function is called with `mu` held, so it must not call back into a FakeHub method that
// locks.
void FakeHub::sync_clock(std::function<int64_t()> clock_ms) {
  std::lock_guard lock(impl_->mu);
  impl_->clock = std::move(clock_ms);
}

void FakeHub::set_support(json answer) {
  std::lock_guard lock(impl_->mu);
  impl_->support = std::move(answer);
}

std::vector<FakeHub::Call> FakeHub::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

size_t FakeHub::count(const std::string& route) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& c : impl_->calls) n += c.route == route;
  return n;
}

// Searches from the newest call backwards and returns a copy, which stays valid after
// clear_calls().
std::optional<FakeHub::Call> FakeHub::last(const std::string& route) const {
  std::lock_guard lock(impl_->mu);
  for (auto it = impl_->calls.rbegin(); it != impl_->calls.rend(); ++it)
    if (it->route == route) return *it;
  return std::nullopt;
}

void FakeHub::clear_calls() {
  std::lock_guard lock(impl_->mu);
  impl_->calls.clear();
}

}  // namespace qzv::testing
