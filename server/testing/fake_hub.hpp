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
  void set_sync_key(std::string key_b64);     // what sync/key answers as `key`
  void set_support(json answer);              // support/messages answer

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

  struct Impl;

 private:
  std::string prefix_;
  uint16_t port_ = 0;
  std::shared_ptr<Impl> impl_;
};

// Base64url without padding, written independently of the station's own helpers
// so that the fake checks the client instead of agreeing with it.
std::string fake_b64url(const std::string& bytes);
std::optional<std::string> fake_unb64url(const std::string& text);

}  // namespace qzv::testing
