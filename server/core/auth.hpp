#pragma once
// Sign-in against the account hub and the station's sessions.
//
// HubClient is the JSON client of the account hub (one POST per call, no retries,
// no redirects, TLS verified). AuthManager proves the password to the hub by
// challenge and response (the password never leaves the computer), keeps the
// station's sessions in memory, keeps an offline sign-in record so that a user can
// still sign in while the hub cannot be reached, and serves the password proofs of
// the phone tunnel and the strategy sync, with the sync wrap key K.
//
// Hub calls block for up to their time-out: call them from worker threads only.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_out.hpp"

namespace qzv::config {
class Settings;
}

namespace qzv::auth {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Plain HTTP exchange (libcurl), shared with the changelog and version probes

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpCall {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  HeaderList headers;           // sent as given
  std::string body;             // POST only
  double timeout_s = 6.0;       // for connecting and for each wait on the answer
  // The whole exchange ends after this long however the bytes trickle in; 0: no
  // such bound (only the wait for each byte counts).
  double total_s = 0;
  size_t max_bytes = 64u << 20; // longer answers are cut there
  // Set from another thread: the exchange ends within one progress tick as a
  // HubError of the network kind "aborted".
  const std::atomic<bool>* abort = nullptr;
};

struct HttpAnswer {
  int status = 0;
  HeaderList headers;  // of the final answer, names as sent
  std::string body;
  // The first header of that name (any case), empty when missing.
  std::string header(std::string_view name) const;
};

// A failure of a hub call, in one of three kinds that every caller keeps apart:
// the hub refused (an HTTP status outside 2xx, with its headers and body), the hub
// was not reached (connect, name, TLS, time-out), or its answer cannot be read.
struct HubError : std::runtime_error {
  enum class Kind { http, network, unreadable };
  HubError(Kind kind, std::string message, std::string kind_name, int status = 0,
           HeaderList headers = {}, std::string body = {});
  Kind kind;
  std::string kind_name;  // short name of the failure: "timeout", "HTTP 503", ...
  int status = 0;         // http only
  HeaderList headers;     // http only
  std::string body;       // http only
  std::string header(std::string_view name) const;
};

// One exchange; no redirect is followed, TLS is verified. Throws HubError of the
// network kind when no answer came; any status (also 4xx/5xx) is answered.
HttpAnswer http_exchange(const HttpCall& call);

// ---------------------------------------------------------------------------
// Password key and proofs (shared by sign-in, tunnel and sync)

inline constexpr int ITERATIONS_MIN = 1;
inline constexpr int ITERATIONS_MAX = 1'000'000;

// PBKDF2-HMAC-SHA256 of the UTF-8 password (neither normalised nor trimmed) with
// the base64url salt of the hub and the iterations clamped to 1..1,000,000 (a text
// is read as an integer): 32 bytes. Throws std::invalid_argument for a salt or
// iteration value that cannot be read.
std::string derive_key(std::string_view password, std::string_view salt_b64, const json& iterations);
// The iteration count of a hub value (integer, float or text of an integer),
// clamped to 1..1,000,000; std::invalid_argument when it is none of these.
int clamp_iterations(const json& iterations);
// base64url of HMAC-SHA256 under the key over the base64url-decoded nonce.
std::string proof(std::string_view key, std::string_view nonce_b64);

// ---------------------------------------------------------------------------
// Account hub client

inline constexpr double HUB_TIMEOUT_S = 6.0;
inline constexpr double SYNC_TIMEOUT_S = 30.0;

inline constexpr std::string_view SYNC_DATA_ROUTES[] = {"heads", "pull", "push", "trash", "restore", "off"};
inline constexpr std::string_view SYNC_PROOF_ROUTES[] = {"key", "wipe"};
inline constexpr std::string_view SYNC_ROUTES[] = {"key",   "heads",   "pull", "push",
                                                   "trash", "restore", "off",  "wipe"};
inline constexpr std::string_view UNKNOWN_SYNC_ROUTE = "unknown sync route";

inline constexpr std::string_view NEEDS_HTTPS = "the hub address must use https";

struct Challenge {
  std::string nonce;  // base64url
  std::string salt;   // base64url
  json iterations;    // as the hub sent it (an integer)
};

class HubClient {
 public:
  explicit HubClient(std::string base_url, double timeout_s = HUB_TIMEOUT_S);

  const std::string& base_url() const { return base_url_; }  // trailing "/" removed
  double timeout() const { return timeout_s_; }

  // Every call raises HubError on failure. JSON answers must be objects.
  Challenge challenge(const std::string& user) const;
  json login(const std::string& user, const std::string& nonce, const std::string& proof,
             const std::string& hwid, const std::string& ver) const;
  json tunnel_key(const std::string& user, const std::string& nonce, const std::string& proof,
                  bool fresh) const;
  json support_send(const std::string& user, const std::string& hwid, const std::string& body) const;
  json support_messages(const std::string& user, const std::string& hwid, int64_t since) const;
  json ai_reports(const std::string& user, const std::string& hwid, int64_t since) const;
  std::string ai_image(const std::string& user, const std::string& hwid, const std::string& name) const;
  // Data routes only ("heads", "pull", ...); other routes throw
  // std::invalid_argument("unknown sync route") before anything is sent.
  json sync_call(std::string_view route, const json& payload, const std::atomic<bool>* abort = nullptr) const;
  json sync_key(const std::string& user, const std::string& nonce, const std::string& proof,
                const std::string& hwid) const;
  json sync_wipe(const std::string& user, const std::string& nonce, const std::string& proof,
                 const std::string& hwid) const;

  // The encoded bytes of a sync request (any route of SYNC_ROUTES, else
  // std::invalid_argument("unknown sync route")).
  static std::string sync_request(std::string_view route, const json& payload);

  // One POST of raw bytes: the whole answer for a 2xx status, else HubError. A
  // plain http base address whose host is not this computer raises the network
  // kind NEEDS_HTTPS before anything is sent.
  HttpAnswer post(std::string_view path, std::string body, const std::atomic<bool>* abort = nullptr) const;

  // How a sync route is posted: only 200 is an answer (any other status, 2xx
  // included, is a refusal), and the call as a whole ends after the client's
  // time-out, so a hub that trickles its answer cannot hold a round for ever.
  struct SyncPost {
    bool only_200 = true;
    double total_s = 0;
  };
  HttpAnswer post(std::string_view path, std::string body, const std::atomic<bool>* abort,
                  const SyncPost& sync) const;
  // post() with the answer decoded as a JSON object (HubError unreadable otherwise).
  json post_json(std::string_view path, const json& request) const;

 private:
  json post_sync(std::string_view route, const json& payload, const std::atomic<bool>* abort = nullptr) const;
  std::string base_url_;
  double timeout_s_;
};

// ---------------------------------------------------------------------------
// Refusal records of the sync routes

inline constexpr size_t SYNC_ERROR_READ = 65536;

struct SyncRefusal {
  int status = 0;
  std::string code;
  std::string error;
  int64_t retry = 0;
  bool json_body = false;  // "json" on the wire
  bool old_hub = false;    // "oldHub" on the wire
  json to_json() const;    // {status, code, error, retry, json, oldHub}
};

// ---------------------------------------------------------------------------
// Sign-in manager

inline constexpr std::string_view SESSION_COOKIE = "qzv_session";
inline constexpr int SESSION_MAX_AGE_S = 604800;
inline constexpr std::string_view OFFLINE_FILE = "qzv_session.json";
inline constexpr int CHECK_ITERATIONS = 50000;
inline constexpr int DEFAULT_RECORD_ITERATIONS = 100000;
inline constexpr size_t HUB_ERROR_MAX = 200;

inline constexpr std::string_view NO_LOCAL_PROOF =
    "This computer has no local proof of your account password. Sign out and sign in again while "
    "online, then try once more.";
inline constexpr std::string_view LEGAL_REQUIRED_TEXT = "Bitte AGB und Datenschutzerklaerung bestaetigen.";

struct LoginResult {
  bool ok = false;
  std::string token;  // when ok
  bool offline = false;
  std::string error;  // when !ok
};

struct PasswordCheck {
  bool ok = false;
  std::string message;
};

struct TunnelKeyResult {
  std::string secret;  // exactly one of secret and error is filled
  std::string error;
};

class AuthManager {
 public:
  using Clock = std::function<int64_t()>;  // epoch ms
  using HubPtr = std::shared_ptr<const HubClient>;

  // hub / sync_hub: clients for the setting qzv_hub_url when not given. The clock
  // is the wall clock unless given (tests move it).
  // machine_id: the device identifier (hwid::machine_id unless given); the
  // composition root hands the sync runner the same one.
  AuthManager(config::Settings& settings, fs::path data_dir, HubPtr hub = nullptr,
              HubPtr sync_hub = nullptr, Clock clock = nullptr, std::function<std::string()> machine_id = nullptr);
  std::string machine_id() const;

  // Sign-in required: the setting qzv_login_required, or the installed station.
  bool required() const;

  HubPtr hub() const;
  HubPtr sync_hub() const;
  // Replaces both clients (the hub address route); calls under way keep theirs.
  void set_hubs(HubPtr hub, HubPtr sync_hub);
  // Both replaced by clients for a new address with the default time-outs.
  void set_hub_url(const std::string& url);

  const fs::path& offline_record_path() const { return record_path_; }

  // Sessions. Tokens are never stored on disk.
  std::optional<std::string> session_user(std::string_view token) const;
  bool user_signed_in(std::string_view name) const;
  LoginResult login(std::string_view name, std::string_view password);
  void logout(std::string_view token);

  // Password checks on this computer.
  bool can_verify_password(std::string_view name) const;
  PasswordCheck verify_password(std::string_view name, std::string_view password) const;

  // Phone tunnel.
  TunnelKeyResult tunnel_key(std::string_view name, std::string_view password, bool fresh = false);
  json tunnel_proof(std::string_view name, std::string_view secret) const;

  // Strategy sync.
  std::optional<std::string> sync_wrap_key(std::string_view name);
  void forget_sync_wrap(std::string_view name);
  json sync_key(std::string_view name, std::string_view password);
  json sync_wipe(std::string_view name, std::string_view password);
  static SyncRefusal sync_refusal(const HubError& error);

  // Support thread (an empty question reads it) and AI images; HubError raised.
  json support(std::string_view name, std::string_view question = {}, int64_t since = 0) const;
  std::string ai_image(std::string_view name, std::string_view image) const;

  // The seated account: set by the sign-in route, cleared by the sign-out route.
  void seat(std::string name);
  void unseat();
  std::optional<std::string> seated() const;  // the name as set, nullopt when cleared
  // Who sits at the station now: the seated name while it has an open session;
  // otherwise nobody when sign-in is required, the empty name when it is not.
  std::optional<std::string> current_account() const;

 private:
  struct Record;
  std::optional<Record> read_record(const std::string& name) const;
  bool local_check(const Record& rec, std::string_view key) const;
  void note_wrap_key(std::string_view key, const std::string& name);
  std::string open_session(const std::string& name);
  LoginResult offline_login(const std::string& name, std::string_view password,
                            const std::string& why);
  void write_record(const std::string& name, std::string_view key, const Challenge& ch);
  json sync_proof_call(std::string_view name, std::string_view password, bool wipe);
  int64_t now_ms() const;

  config::Settings& settings_;
  fs::path data_dir_;
  fs::path record_path_;
  Clock clock_;
  std::function<std::string()> machine_id_;

  mutable std::mutex hub_mu_;
  HubPtr hub_;
  HubPtr sync_hub_;

  mutable std::mutex session_mu_;
  std::map<std::string, std::string, std::less<>> sessions_;  // token -> name (trimmed)

  mutable std::mutex wrap_mu_;
  std::map<std::string, std::string, std::less<>> wrap_keys_;  // account key -> K

  mutable std::mutex seat_mu_;
  std::optional<std::string> seated_;
};

}  // namespace qzv::auth
