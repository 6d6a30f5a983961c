// The sign-in manager: sessions, the offline sign-in record, password proofs for
// the tunnel and the strategy sync, the wrap keys and the seated account.
#include "core/auth.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "core/config.hpp"
#include "core/hwid.hpp"
#include "core/sync_wire.hpp"
#include "core/user_key.hpp"
#include "platform/crypto.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "platform/u8path.hpp"

namespace qzv::auth {

namespace {

constexpr std::string_view TXT_NAME_PASSWORD = "name and password are required";
constexpr std::string_view TXT_LOGIN_REJECTED = "login rejected";
constexpr std::string_view TXT_WAIT = "the licence server asks you to wait%s before trying again";
constexpr std::string_view TXT_HUB_REFUSED_LOGIN = "the licence server refused the sign-in (HTTP %d)";
constexpr std::string_view TXT_NOT_SIGNED_IN = "not signed in";
constexpr std::string_view TXT_ENTER_PASSWORD = "Enter your account password.";
constexpr std::string_view TXT_WRONG_PASSWORD = "Wrong account password.";
constexpr std::string_view TXT_NO_TUNNEL_KEY = "no tunnel key";
constexpr std::string_view TXT_HUB_NO_ANSWER = "the hub did not answer: %s";
constexpr std::string_view TXT_HUB_ODD = "the hub answered oddly: %s";
constexpr std::string_view TXT_HUB_REFUSED = "the hub refused";
constexpr std::string_view TXT_SYNC_HTTP = "the licence server refused (HTTP %d)";
constexpr std::string_view TXT_SYNC_NET = "the licence server did not answer (%s)";
constexpr std::string_view TXT_SYNC_REFUSED = "the licence server refused";
constexpr std::string_view TXT_SYNC_ODD = "the licence server answered oddly";
// Exception text quoted in the tunnel messages is cut to this length before it is filled in.
constexpr size_t TUNNEL_ERROR_CHARS = 120;
// Both places that read the setting raise it to at least 1, so a configured 0 still leaves one
// hour of grace.
constexpr double DEFAULT_GRACE_HOURS = 72;

std::string trim(std::string_view s) { return pyfmt::strip(s); }

// Empty text is not a number here, so a missing Retry-After header counts as no waiting time
// given.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The text of a JSON value as the refusal records show it ("" for none).
std::string text_of(const json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  // Other types are shown as compact JSON, so a numeric code 42 becomes the text "42".
  return json_out::compact(v);
}

std::string answer_error(const json& answer) {
  auto it = answer.find("error");
  if (it == answer.end()) return {};
  return text_of(*it);
}

// Only a JSON true passes: a missing field, 1 or "true" all count as a refusal.
bool ok_true(const json& answer) {
  auto it = answer.find("ok");
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// Status 0 goes with refusals decided locally or without a usable answer; 200 goes with an answer
// that arrived but refused or lacked a good key.
json refusal(std::string_view error, int status) {
  json doc = json::object();
  doc["ok"] = false;
  doc["error"] = std::string(error);
  doc["status"] = status;
  return doc;
}

}  // namespace

// The offline file in memory. The password and hub_salt/hub_iters give the hub key; a second
// PBKDF2 over that key with the local salt gives check. Neither the password nor the hub key is
// stored, so each local test has to repeat both derivations.
struct AuthManager::Record {
  std::string user;
  std::string salt;
  std::string check;
  // Without it the password checks refuse, since the hub key cannot be derived again from the
  // password.
  std::optional<std::string> hub_salt;
  json hub_iters;  // null when missing
  // Unix seconds. When the file has no number here it stays 0, which makes the record decades old
  // and therefore expired.
  double verified_at = 0;
};

// record_path_ is built from the member data_dir_, because the parameter has been moved from by
// then; data_dir_ must stay declared before record_path_ in the class.
AuthManager::AuthManager(config::Settings& settings, fs::path data_dir, HubPtr hub, HubPtr sync_hub,
                         Clock clock, std::function<std::string()> machine_id)
    : settings_(settings),
      data_dir_(std::move(data_dir)),
      record_path_(data_dir_ / OFFLINE_FILE),
      clock_(std::move(clock)),
      machine_id_(machine_id ? std::move(machine_id) : std::function<std::string()>(&hwid::machine_id)) {
  std::string url = settings_.str("qzv_hub_url");
  // A client passed in is used as it is; otherwise both clients get the same address and differ
  // only in their timeout.
  hub_ = hub ? std::move(hub) : std::make_shared<const HubClient>(url, HUB_TIMEOUT_S);
  sync_hub_ = sync_hub ? std::move(sync_hub) : std::make_shared<const HubClient>(url, SYNC_TIMEOUT_S);
}

std::string AuthManager::machine_id() const { return machine_id_(); }

// Milliseconds since the Unix epoch. An injected clock must use the same unit, as the callers
// divide by 1000 to compare with verified_at.
int64_t AuthManager::now_ms() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool AuthManager::required() const {
  // The build kind is determined once, while the setting is read on each call. A shipped build
  // requires the sign-in whatever the setting says.
  static const bool shipped = config::is_shipped_build();
  return settings_.flag("qzv_login_required") || shipped;
}

// Returns a copy of the shared pointer, so a request under way keeps its client alive when
// set_hubs swaps it, and the lock is not held during network calls.
AuthManager::HubPtr AuthManager::hub() const {
  std::lock_guard lock(hub_mu_);
  return hub_;
}

AuthManager::HubPtr AuthManager::sync_hub() const {
  std::lock_guard lock(hub_mu_);
  return sync_hub_;
}

// Neither pointer may be null: the constructor's defaults are not applied here, and the callers
// use the clients without a check.
void AuthManager::set_hubs(HubPtr hub, HubPtr sync_hub) {
  std::lock_guard lock(hub_mu_);
  hub_ = std::move(hub);
  sync_hub_ = std::move(sync_hub);
}

void AuthManager::set_hub_url(const std::string& url) {
  set_hubs(std::make_shared<const HubClient>(url, HUB_TIMEOUT_S),
           std::make_shared<const HubClient>(url, SYNC_TIMEOUT_S));
}

// ---------------------------------------------------------------------------
// Sessions

std::optional<std::string> AuthManager::session_user(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(session_mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// Compares the trimmed name exactly, whereas logout and sync_wrap_key compare names through
// user_key.
bool AuthManager::user_signed_in(std::string_view name) const {
  std::string wanted = trim(name);
  std::lock_guard lock(session_mu_);
  return std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& s) { return s.second == wanted; });
}

// The caller must have verified the account already. Each call adds a session, so one account can
// hold several at once.
std::string AuthManager::open_session(const std::string& name) {
  std::string token = sync_wire::b64(crypto::random_bytes(32));
  std::lock_guard lock(session_mu_);
  sessions_[token] = name;
  return token;
}

// Closes one session and drops the account's wrap key only with its last one. With two sessions
// open, the first logout keeps the key and the second removes it.
void AuthManager::logout(std::string_view token) {
  if (token.empty()) return;
  std::string removed_key;
  bool still_open = false;
  {
    std::lock_guard lock(session_mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return;
    // Taken before the erase, which destroys the name the iterator points to.
    removed_key = user_key::user_key(it->second);
    sessions_.erase(it);
    for (const auto& s : sessions_)
      if (user_key::user_key(s.second) == removed_key) {
        still_open = true;
        break;
      }
  }
  // Runs after the session lock is released, so session_mu_ and wrap_mu_ are not held together and
  // no lock order has to be kept between them.
  if (!still_open) forget_sync_wrap(removed_key);
}

// ---------------------------------------------------------------------------
// The offline record

std::optional<AuthManager::Record> AuthManager::read_record(const std::string& name) const {
  auto bytes = fsutil::read_file(record_path_, nullptr, 1 << 20);
  if (!bytes) return std::nullopt;
  // An unreadable, unparsable or non-object file is treated like a missing one: there is no
  // record.
  json doc = json_out::parse_or_discarded(*bytes);
  if (!doc.is_object()) return std::nullopt;
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Record rec;
  auto user = str("user");
  // The file holds a single account. After another account signs in online, the earlier one has no
  // record here and cannot sign in offline.
  if (!user || *user != name) return std::nullopt;
  rec.user = *user;
  rec.salt = str("salt").value_or("");
  rec.check = str("check").value_or("");
  rec.hub_salt = str("hub_salt");
  if (auto it = doc.find("hub_iters"); it != doc.end()) rec.hub_iters = *it;
  if (auto it = doc.find("verified_at"); it != doc.end() && it->is_number()) rec.verified_at = it->get<double>();
  return rec;
}

// Takes the key derived with the hub's salt, not the password. The record must be within the grace
// time and the key must reproduce the stored check.
bool AuthManager::local_check(const Record& rec, std::string_view key) const {
  double grace = std::max(1.0, settings_.number("qzv_offline_grace_hours", DEFAULT_GRACE_HOURS));
  double age_h = (static_cast<double>(now_ms()) / 1000.0 - rec.verified_at) / 3600.0;
  // With a grace of 72 hours, an age of exactly 259200 s still passes and anything above it fails.
  if (age_h > grace) return false;
  try {
    std::string salt = sync_wire::b64_decode(rec.salt);
    std::string check = sync_wire::b64_decode(rec.check);
    if (check.empty()) return false;
    // The iteration count and the length of 32 must match write_record; changing either side makes
    // the records already on disk fail.
    return crypto::ct_equal(crypto::pbkdf2_sha256(key, salt, CHECK_ITERATIONS, 32), check);
  } catch (const std::exception&) {
    // Salt or check text that cannot be decoded counts as a failed check and does not reach the
    // caller as an exception.
    return false;
  }
}

// Called once the hub has accepted the proof. A failure is only logged, so the online sign-in
// still succeeds even though the offline record was not renewed.
void AuthManager::write_record(const std::string& name, std::string_view key, const Challenge& ch) {
  try {
    // A new salt for each write, so the same password leaves a different check each time.
    std::string salt = crypto::random_bytes(16);
    json doc = json::object();
    doc["user"] = name;
    doc["salt"] = sync_wire::b64(salt);
    doc["check"] = sync_wire::b64(crypto::pbkdf2_sha256(key, salt, CHECK_ITERATIONS, 32));
    doc["hub_salt"] = ch.salt;
    // An integer is kept exactly as the hub sent it, so a later derive_key gets the same input as
    // this sign-in; other types are stored as the clamped number.
    doc["hub_iters"] = ch.iterations.is_number_integer() ? ch.iterations : json(clamp_iterations(ch.iterations));
    // Whole seconds, rounded down: 1999 ms is stored as 1.
    doc["verified_at"] = pyfmt::floor_div(now_ms(), int64_t{1000});
    // The process id in the name keeps two running processes from writing to the same side file.
    fs::path side = record_path_;
    side += ".part" + std::to_string(fsutil::process_id());
    auto result = fsutil::replace_file(record_path_, json_out::store(doc), side);
    if (!result.ok) log::get("qzv.auth")->warn("grace file not writable: {}", u8path::to_utf8(record_path_));
  } catch (const std::exception&) {
    log::get("qzv.auth")->warn("grace file not writable: {}", u8path::to_utf8(record_path_));
  }
}

bool AuthManager::can_verify_password(std::string_view name) const {
  // Looks only for a record with a hub salt; its age is left to local_check.
  auto rec = read_record(trim(name));
  return rec && rec->hub_salt.has_value();
}

// ---------------------------------------------------------------------------
// Wrap keys

void AuthManager::note_wrap_key(std::string_view key, const std::string& name) {
  try {
    std::string account = user_key::user_key(name);
    // Bound to the key, the account and this machine. It is computed before the lock is taken, so
    // other threads wait only for the map update, and a newer key replaces the older one.
    std::string k = sync_wire::wrap_secret(key, account, machine_id());
    std::lock_guard lock(wrap_mu_);
    wrap_keys_[account] = std::move(k);
  } catch (...) {
    // K stays missing; sync then asks for a new sign-in.
  }
}

// Hands out the key only while the account has an open session. The sessions are read under their
// own lock, which is released before wrap_mu_ is taken.
std::optional<std::string> AuthManager::sync_wrap_key(std::string_view name) {
  std::string account = user_key::user_key(name);
  bool has_session = false;
  {
    std::lock_guard lock(session_mu_);
    for (const auto& s : sessions_)
      if (user_key::user_key(s.second) == account) {
        has_session = true;
        break;
      }
  }
  std::lock_guard lock(wrap_mu_);
  auto it = wrap_keys_.find(account);
  if (!has_session) {
    // A key can be here without a session, because sync_proof_call notes one without looking at
    // the sessions; it is dropped on the first request.
    if (it != wrap_keys_.end()) wrap_keys_.erase(it);
    return std::nullopt;
  }
  if (it == wrap_keys_.end()) return std::nullopt;
  return it->second;
}

void AuthManager::forget_sync_wrap(std::string_view name) {
  // logout passes a name that has already been through user_key, so applying user_key twice must
  // give the same result as once.
  std::string account = user_key::user_key(name);
  std::lock_guard lock(wrap_mu_);
  wrap_keys_.erase(account);
}

// ---------------------------------------------------------------------------
// Sign-in

LoginResult AuthManager::login(std::string_view raw_name, std::string_view password) {
  // The hub decides when it can: its acceptance renews the offline record, notes the wrap key and
  // opens a session, and its refusal is final. Only when no verdict arrives does offline_login
  // take over.
  LoginResult result;
  try {
    std::string name = trim(raw_name);
    if (name.empty() || password.empty()) {
      result.error = std::string(TXT_NAME_PASSWORD);
      return result;
    }
    HubPtr client = hub();
    // Declared outside the inner try because write_record and note_wrap_key need the challenge and
    // the key after the hub's answer.
    Challenge ch;
    std::string key;
    json answer;
    try {
      ch = client->challenge(name);
      key = derive_key(password, ch.salt, ch.iterations);
      // The hub receives the nonce and this proof, not the password or the key.
      std::string pr = proof(key, ch.nonce);
      answer = client->login(name, ch.nonce, pr, machine_id(), std::string(config::QZV_VERSION));
    } catch (const HubError& e) {
      if (e.kind == HubError::Kind::http) {
        // Must come before the 4xx test, which would also catch 429. A Retry-After of "30" gives
        // "wait 30 s before trying again"; a header in date form gives the sentence without a
        // time.
        if (e.status == 429 || e.status == 503) {
          std::string retry = e.header("Retry-After");
          result.error = pyfmt::fill(TXT_WAIT, {all_digits(retry) ? " " + retry + " s" : ""});
          return result;
        }
        // A refusal of the hub is its verdict: no offline sign-in behind its back.
        if (e.status >= 400 && e.status <= 499) {
          result.error = pyfmt::fill(TXT_HUB_REFUSED_LOGIN, {std::to_string(e.status)});
          return result;
        }
      }
      // Reached without an HTTP answer, with an unreadable one, or with a status outside 4xx other
      // than 503, such as 500.
      return offline_login(name, password, e.kind_name);
    } catch (const std::invalid_argument&) {
      return offline_login(name, password, "unreadable answer");
    }

    if (!ok_true(answer)) {
      std::string error = answer_error(answer);
      if (error.empty()) error = std::string(TXT_LOGIN_REJECTED);
      // A disabled account also loses the offline record, otherwise it could keep signing in
      // without the hub until the grace time ran out. Other rejections leave the file alone.
      if (error.find("disabled") != std::string::npos) {
        std::error_code ec;
        // The error_code form does not throw, so a failed removal cannot replace the hub's
        // message.
        fs::remove(record_path_, ec);
      }
      result.error = error;
      return result;
    }
    write_record(name, key, ch);
    note_wrap_key(key, name);
    result.token = open_session(name);
    result.ok = true;
    result.offline = false;
    return result;
  } catch (const std::exception& e) {
    // Discards whatever was already filled in, so a failure never carries a token or ok.
    result = LoginResult{};
    result.error = "the sign-in failed: " + std::string(e.what());
    return result;
  }
}

// Repeats the last online sign-in against the local record. The reason passed in is quoted at the
// start of each refusal.
LoginResult AuthManager::offline_login(const std::string& name, std::string_view password,
                                       const std::string& why) {
  LoginResult result;
  std::string lead = "the licence server is not reachable (" + why + ")";
  auto rec = read_record(name);
  if (!rec) {
    result.error = lead + " and this computer has no offline sign-in for this account";
    return result;
  }
  // The same age test as in local_check, made here first so that an expired record gets its own
  // message and not the one about the password.
  double grace = std::max(1.0, settings_.number("qzv_offline_grace_hours", DEFAULT_GRACE_HOURS));
  double age_h = (static_cast<double>(now_ms()) / 1000.0 - rec->verified_at) / 3600.0;
  if (age_h > grace) {
    result.error = lead + " and the last online sign-in is older than " + pyfmt::float_repr(grace) +
                   " hours; sign in once while online";
    return result;
  }
  std::string key;
  try {
    key = derive_key(password, rec->hub_salt.value_or(""),
                     rec->hub_iters.is_null() ? json(DEFAULT_RECORD_ITERATIONS) : rec->hub_iters);
  } catch (const std::exception&) {
    // An empty key marks a failed derivation and is refused below like a wrong password.
    key.clear();
  }
  if (key.empty() || !local_check(*rec, key)) {
    result.error = lead + " and the password does not match the last online sign-in";
    return result;
  }
  // The record is not rewritten, so verified_at stays at the last online sign-in and repeated
  // offline sign-ins do not extend the grace time.
  note_wrap_key(key, name);
  result.token = open_session(name);
  result.ok = true;
  result.offline = true;
  return result;
}

// ---------------------------------------------------------------------------
// Password checks

PasswordCheck AuthManager::verify_password(std::string_view raw_name, std::string_view password) const {
  // Works from the offline record alone: it asks no hub, opens no session and changes no state.
  std::string name = trim(raw_name);
  if (name.empty()) return {false, std::string(TXT_NOT_SIGNED_IN)};
  if (password.empty()) return {false, std::string(TXT_ENTER_PASSWORD)};
  auto rec = read_record(name);
  // Told apart from a wrong password, since no password could be checked without the hub salt.
  if (!rec || !rec->hub_salt) return {false, std::string(NO_LOCAL_PROOF)};
  try {
    std::string key = derive_key(password, *rec->hub_salt,
                                 rec->hub_iters.is_null() ? json(DEFAULT_RECORD_ITERATIONS) : rec->hub_iters);
    if (local_check(*rec, key)) return {true, ""};
  } catch (const std::exception&) {
  }
  return {false, std::string(TXT_WRONG_PASSWORD)};
}

// ---------------------------------------------------------------------------
// Tunnel

TunnelKeyResult AuthManager::tunnel_key(std::string_view raw_name, std::string_view password, bool fresh) {
  TunnelKeyResult out;
  // The local check comes first, so a password it rejects costs no request to the hub.
  PasswordCheck check = verify_password(raw_name, password);
  if (!check.ok) {
    out.error = check.message;
    return out;
  }
  std::string name = trim(raw_name);
  try {
    HubPtr client = hub();
    Challenge ch = client->challenge(name);
    // Derived again with the salt and iterations of this challenge, which may differ from those in
    // the record; the proof has to fit what the hub just sent.
    std::string key = derive_key(password, ch.salt, ch.iterations);
    json answer = client->tunnel_key(name, ch.nonce, proof(key, ch.nonce), fresh);
    if (!ok_true(answer)) {
      out.error = answer_error(answer);
      if (out.error.empty()) out.error = std::string(TXT_HUB_REFUSED);
      return out;
    }
    auto it = answer.find("key");
    // A missing key, or one that is not a string, becomes empty and is turned into an error by the
    // next line.
    out.secret = it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
    if (out.secret.empty()) out.error = std::string(TXT_HUB_REFUSED);  // exactly one is filled
    return out;
  } catch (const HubError& e) {
    if (e.kind == HubError::Kind::http) {
      json body = json_out::parse_or_discarded(e.body);
      // The hub's own error text is preferred; a body that is not an object or has no error falls
      // back to the general refusal.
      out.error = body.is_object() ? answer_error(body) : std::string();
      if (out.error.empty()) out.error = std::string(TXT_HUB_REFUSED);
    } else if (e.kind == HubError::Kind::unreadable) {
      out.error = pyfmt::fill(TXT_HUB_ODD, {pyfmt::cp_prefix(e.what(), TUNNEL_ERROR_CHARS)});
    } else {
      out.error = pyfmt::fill(TXT_HUB_NO_ANSWER, {pyfmt::cp_prefix(e.what(), TUNNEL_ERROR_CHARS)});
    }
  } catch (const std::exception& e) {
    out.error = pyfmt::fill(TXT_HUB_ODD, {pyfmt::cp_prefix(e.what(), TUNNEL_ERROR_CHARS)});
  }
  return out;
}

// Returns either user, nonce and proof or a single error field. The decoded secret takes the place
// of the password-derived key, so the challenge's salt and iterations are not needed.
json AuthManager::tunnel_proof(std::string_view raw_name, std::string_view secret) const {
  std::string name = trim(raw_name);
  json err = json::object();
  std::string secret_bytes;
  try {
    secret_bytes = secret.empty() ? std::string() : sync_wire::b64_decode(secret);
  } catch (const std::exception&) {
    // A secret that cannot be decoded is answered like a missing one, before the hub is asked.
    secret_bytes.clear();
  }
  if (name.empty() || secret_bytes.empty()) {
    err["error"] = std::string(TXT_NO_TUNNEL_KEY);
    return err;
  }
  try {
    Challenge ch = hub()->challenge(name);
    json doc = json::object();
    doc["user"] = name;
    doc["nonce"] = ch.nonce;
    // The proof belongs to this nonce, so each call fetches a new challenge.
    doc["proof"] = proof(secret_bytes, ch.nonce);
    return doc;
  } catch (const HubError& e) {
    bool odd = e.kind == HubError::Kind::unreadable;
    err["error"] = pyfmt::fill(odd ? TXT_HUB_ODD : TXT_HUB_NO_ANSWER, {pyfmt::cp_prefix(e.what(), TUNNEL_ERROR_CHARS)});
  } catch (const std::exception& e) {
    err["error"] = pyfmt::fill(TXT_HUB_ODD, {pyfmt::cp_prefix(e.what(), TUNNEL_ERROR_CHARS)});
  }
  return err;
}

// ---------------------------------------------------------------------------
// Sync key and wipe

SyncRefusal AuthManager::sync_refusal(const HubError& error) {
  // Turns a failed hub call into fields a caller can act on. A body that is not a JSON object
  // leaves code and error unset, while the status and the waiting time are still filled.
  SyncRefusal r;
  r.status = error.status;
  std::string_view body(error.body);
  // Cut before parsing, so a longer JSON object normally arrives incomplete and counts as not
  // JSON.
  if (body.size() > SYNC_ERROR_READ) body = body.substr(0, SYNC_ERROR_READ);
  json doc = json_out::parse_or_discarded(body);
  r.json_body = doc.is_object();
  bool has_code = false;
  if (r.json_body) {
    if (auto it = doc.find("code"); it != doc.end()) {
      // Records that the field is present, even when it is null and its text is empty; old_hub
      // depends on presence, not on the text.
      has_code = true;
      r.code = text_of(*it);
    }
    r.error = pyfmt::cp_prefix(answer_error(doc), HUB_ERROR_MAX);
  }
  std::string retry = pyfmt::strip(error.header("Retry-After"));
  // "120" gives 120. More than 15 digits become 999999999999999, so std::stoll cannot throw for a
  // value out of range.
  if (all_digits(retry)) r.retry = retry.size() > 15 ? INT64_C(999999999999999) : std::stoll(retry);
  // A 404 with a code field stays an ordinary refusal; only one without it is marked this way.
  r.old_hub = r.status == 404 && !has_code;
  return r;
}

// Checks the password against the local record, then proves it to the hub for the key or the wipe.
// Refusals come back as objects with ok false; on success the hub's answer is returned unchanged.
json AuthManager::sync_proof_call(std::string_view raw_name, std::string_view password, bool wipe) {
  std::string name = trim(raw_name);
  if (name.empty()) return refusal(TXT_NOT_SIGNED_IN, 0);
  if (password.empty()) return refusal(TXT_ENTER_PASSWORD, 0);
  std::string key;
  try {
    auto rec = read_record(name);
    if (!rec || !rec->hub_salt) return refusal(NO_LOCAL_PROOF, 0);
    try {
      key = derive_key(password, *rec->hub_salt,
                       rec->hub_iters.is_null() ? json(DEFAULT_RECORD_ITERATIONS) : rec->hub_iters);
    } catch (const std::exception&) {
      key.clear();
    }
    if (key.empty() || !local_check(*rec, key)) return refusal(TXT_WRONG_PASSWORD, 0);
  } catch (const std::exception&) {
    return refusal(TXT_WRONG_PASSWORD, 0);
  }
  // Noted as soon as the password has passed locally, so the wrap key is renewed even when the hub
  // call below fails.
  note_wrap_key(key, name);

  json answer;
  try {
    HubPtr client = hub();
    // The challenge comes from the ordinary client and its nonce is spent through the sync client,
    // so both must point to the same hub.
    HubPtr sync_client = sync_hub();
    Challenge ch = client->challenge(name);
    std::string k = derive_key(password, ch.salt, ch.iterations);
    std::string pr = proof(k, ch.nonce);
    answer = wipe ? sync_client->sync_wipe(name, ch.nonce, pr, machine_id())
                  : sync_client->sync_key(name, ch.nonce, pr, machine_id());
  } catch (const HubError& e) {
    if (e.kind == HubError::Kind::http) {
      SyncRefusal r = sync_refusal(e);
      json doc = json::object();
      doc["ok"] = false;
      doc["error"] = r.error.empty() ? pyfmt::fill(TXT_SYNC_HTTP, {std::to_string(r.status)}) : r.error;
      // The refusal's fields are copied except error, because an empty one would overwrite the
      // fallback text chosen above.
      json fields = r.to_json();
      for (auto& [k, v] : fields.items())
        if (k != "error") doc[k] = v;
      // false means the hub answered with a refusal, true that no usable answer came. Refusals
      // from the local checks carry no net field.
      doc["net"] = false;
      return doc;
    }
    json doc = refusal(pyfmt::fill(TXT_SYNC_NET, {e.kind_name}), 0);
    doc["net"] = true;
    return doc;
  } catch (const std::exception&) {
    json doc = refusal(pyfmt::fill(TXT_SYNC_NET, {"unreadable answer"}), 0);
    doc["net"] = true;
    return doc;
  }
  if (!ok_true(answer)) {
    std::string error = pyfmt::cp_prefix(answer_error(answer), HUB_ERROR_MAX);
    // Status 200 because the HTTP call itself succeeded and the refusal was in the body.
    json doc = refusal(error.empty() ? std::string(TXT_SYNC_REFUSED) : error, 200);
    doc["code"] = "";
    return doc;
  }
  if (!wipe) {
    auto it = answer.find("key");
    bool good = false;
    if (it != answer.end() && it->is_string()) {
      try {
        // Decoded only as a test that the key is 32 bytes long; the result is dropped and the
        // caller gets the text as the hub sent it. A wipe returns no key to test.
        sync_wire::unb64(it->get<std::string>(), 32);
        good = true;
      } catch (const sync_wire::WrapError&) {
      }
    }
    if (!good) return refusal(TXT_SYNC_ODD, 200);
  }
  return answer;
}

json AuthManager::sync_key(std::string_view name, std::string_view password) {
  return sync_proof_call(name, password, false);
}

json AuthManager::sync_wipe(std::string_view name, std::string_view password) {
  return sync_proof_call(name, password, true);
}

// ---------------------------------------------------------------------------
// Support and AI images

json AuthManager::support(std::string_view raw_name, std::string_view question, int64_t since) const {
  std::string name = trim(raw_name);
  HubPtr client = hub();
  // A non-empty question is sent and since is ignored; an empty one fetches messages instead, with
  // a negative since raised to 0.
  if (!question.empty()) return client->support_send(name, machine_id(), std::string(question));
  return client->support_messages(name, machine_id(), std::max<int64_t>(0, since));
}

std::string AuthManager::ai_image(std::string_view raw_name, std::string_view image) const {
  return hub()->ai_image(trim(raw_name), machine_id(), std::string(image));
}

// ---------------------------------------------------------------------------
// The seated account

void AuthManager::seat(std::string name) {
  // Seating only remembers a name and opens no session; current_account checks the two together.
  std::lock_guard lock(seat_mu_);
  seated_ = trim(name);
}

void AuthManager::unseat() {
  std::lock_guard lock(seat_mu_);
  seated_.reset();
}

std::optional<std::string> AuthManager::seated() const {
  std::lock_guard lock(seat_mu_);
  return seated_;
}

// Three results to tell apart: the seated name while it has a session, no value when a sign-in is
// required, and an empty string when the program may run without an account.
std::optional<std::string> AuthManager::current_account() const {
  auto name = seated();
  // The sessions are checked on each call, so a logout takes effect here even while the name is
  // still seated.
  if (name && !name->empty() && user_signed_in(*name)) return *name;
  if (required()) return std::nullopt;
  return std::string();
}

}  // namespace qzv::auth
