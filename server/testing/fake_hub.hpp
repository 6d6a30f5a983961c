#pragma once
// A fake account hub on a loopback port for tests. It speaks the hub's wire: the
// JSON POST routes under /api/v1/ (challenge, login with a real PBKDF2/HMAC proof
// check, tunnel key, support, AI reports and images, the sync routes with their
// proof routes) and the GET routes of the changelog and the release versions.
// Any route can be scripted to answer something else once or always: a status
// with headers (429/503 with Retry-After, 4xx with or without `code`), a body that
// is not a JSON object, or a hang past the client's time-out.
//
// Every method may be called from the test thread while the hub runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/json_out.hpp"

namespace qzv::testing {

class FakeTunnel;  // testing/fake_hub_tunnel.hpp

class FakeHub {
 public:
  // prefix: the path part of the hub address ("/qzv" gives http://127.0.0.1:port/qzv).
  explicit FakeHub(std::string prefix = "/qzv");
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  // Starts listening on an ephemeral port; stop() closes it (the port then refuses).
  void start();
  void stop();
  uint16_t port() const { return port_; }
  std::string base_url() const;  // http://127.0.0.1:<port><prefix>

  // Accounts the hub knows. Unknown names still get a challenge (with a random
  // salt), and their login fails.
  void add_account(const std::string& user, const std::string& password, int iterations = 1000);
  void set_password(const std::string& user, const std::string& password);
  // A password change at the hub; it revokes the account's sync keys.
  void set_password(const std::string& user, const std::string& password, bool revoke_keys);
  // Logins of a disabled account answer {ok false, error "account disabled"}.
  void disable_account(const std::string& user);

  // A scripted answer for one route, named by its path after "/api/v1/"
  // ("challenge", "login", "sync/key", "changelog", "version/stable", ...).
  struct Scripted {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;            // sent as is
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};  // waits this long before answering
    bool always = false;         // false: used for the next call only
  };
  void script(const std::string& route, Scripted answer);
  // Shorthands: an answer with a status, body and headers; a hang before an answer.
  static Scripted reply(int status, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers = {});
  static Scripted hang(std::chrono::milliseconds delay, std::string body = "{}");
  void clear_scripts();

  // Data the GET routes and the support thread answer with.
  void set_changelog(json entries);           // GET changelog answers {"entries": ...}
  void set_version(std::optional<std::string> latest, std::optional<std::string> stable);
  void set_tunnel_secret(std::string secret_b64);
  // What sync/key answers as `key` from now on (else a random key per account and device).
  void set_sync_key(std::string key_b64);
  void set_support(json answer);              // support/messages answer

  // ---- The sync store. Per account: an epoch ("ep1", then "ep2", ...), a
  // sequence number, entries (rev, tag, hist of at most 20, hash, canonical body,
  // deleted, seq, ver), a trash kept 30 days and a cap of live entries (30). Data
  // routes need the (user, hwid, key) that sync/key issued, else 401 {"code": "key"};
  // wipe, a password change with revoke and off revoke keys.
  std::string issue_sync_key(const std::string& user, const std::string& hwid);
  std::optional<std::string> sync_key_of(const std::string& user, const std::string& hwid) const;
  // Another station's put: moves the head of gid (a new entry when unknown).
  json sync_put(const std::string& user, const std::string& gid, const std::string& body_text);
  json sync_entries(const std::string& user) const;  // {gid: item with body}
  std::string sync_epoch(const std::string& user) const;
  void sync_new_epoch(const std::string& user);       // e.g. in the middle of a round
  void sync_set_seq(const std::string& user, int64_t seq);  // e.g. a sequence that goes back
  void sync_set_limit(const std::string& user, int64_t limit);
  void sync_set_budget(const std::string& user, int64_t bytes);
  void sync_set_page_size(int64_t n);   // items per pull {since} page (100)
  void sync_set_push_limit(int64_t n);  // items per push request, answered as limits.push (20)
  void sync_wipe_pending(bool on);      // wipe answers {ok, pending, epoch null}
  void sync_odd_ok(const std::string& route, json ok_value);  // the next answer's `ok` ("heads", ...)
  void sync_short_results();            // the next push answer lacks its last result
  void sync_pull_no_items();            // the next pull by gids answers without `items`
  // Runs once, on the hub's thread, when the next unscripted call of the sync route
  // ("pull", "push", ...) arrives and before it is served: another station's put in
  // the middle of a round, a new epoch, a script for the call after.
  void sync_before(const std::string& route, std::function<void()> fn);
  // A hub that misbehaves once: fn rewrites the next answer object of the sync route
  // after it was served (a result for another id, a head without rev, a page that
  // says more and brings nothing, ...). Runs under the hub's lock: it must not call
  // the hub.
  void sync_after(const std::string& route, std::function<void(json& answer)> fn);
  // Another station's delete: the entry becomes a tombstone (a new seq).
  json sync_delete(const std::string& user, const std::string& gid);
  void sync_clock(std::function<int64_t()> clock_ms);  // deletedAt and wiped_at

  struct Call {
    std::string method;
    std::string route;    // the path after "/api/v1/"
    std::string body;     // raw request body
    json json_body;       // parsed (discarded when not JSON)
    std::string content_type;
    std::string user_agent;
    std::string accept;
    bool proof_ok = false;  // login, tunnel/key, sync/key, sync/wipe: the proof verified
  };
  std::vector<Call> calls() const;
  size_t count(const std::string& route) const;
  std::optional<Call> last(const std::string& route) const;
  void clear_calls();

  // The tunnel websocket at <prefix>/tunnel/agent (testing/fake_hub_tunnel.hpp).
  FakeTunnel& tunnel();
  // The secret tunnel/key answers with; uses up a nonce the challenge gave the account.
  std::string tunnel_secret() const;
  bool take_nonce(const std::string& user, const std::string& nonce);

  struct Impl;

 private:
  std::string prefix_;
  uint16_t port_ = 0;
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<FakeTunnel> tunnel_;
};

// Base64url without padding, written independently of the station's own helpers
// so that the fake checks the client instead of agreeing with it.
std::string fake_b64url(const std::string& bytes);
std::optional<std::string> fake_unb64url(const std::string& text);

}  // namespace qzv::testing
