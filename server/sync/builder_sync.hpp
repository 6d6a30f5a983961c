#pragma once
// The pure rules of strategy sync: functions over data with no network, no file,
// no clock and no state of their own, so that two stations holding the same data
// decide the same and every decision can be checked from its inputs. The runner
// collects the facts, calls these rules and carries out what they return.
//
//  - the body of a strategy, its one canonical text and the two hashes every
//    decision rests on (body_hash and the layout-free twin), the reading of a hub
//    version and the examination whether this station understands it losslessly;
//  - the decision table with its guard, and the start rule of a round;
//  - the hub wire records, push bundles, pulls by gid and the end of "uncertain";
//  - the mass-delete and ping-pong brakes and the answers to waiting versions;
//  - the additive first-sync plan with its preview and the copy names;
//  - the wrapping of the device sync key under K.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builder/engine/builder.hpp"
#include "core/sync_wire.hpp"
#include "platform/json_out.hpp"

namespace qzv::builder_sync {

// ===========================================================================
// The body, its canonical text and hashes

// A body that has no canonical form. Callers never show the text; they treat the
// body as unreadable or unsyncable.
struct CanonError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

inline constexpr std::string_view ERR_NOT_OBJECT = "a strategy body must be a JSON object";
inline constexpr std::string_view ERR_LONE_SURROGATE = "not valid UTF-8 (lone surrogate)";
inline constexpr std::string_view ERR_KEY_NOT_TEXT = "not canonical JSON (a key is not text)";

// The keys of a stored payload that belong to one station and are never synced.
inline constexpr std::array<std::string_view, 5> STRIP_KEYS = {"id", "armed", "created", "updated", "view"};

// The deepest nesting a body may have, when written and when read. The validator and
// value copies recurse once per level, so nothing deeper may enter sync.
inline constexpr int CANON_MAX_DEPTH = json_out::MAX_DEPTH;

// The payload without STRIP_KEYS (a shallow copy; the payload is not changed).
// Throws CanonError when the payload is not an object.
json body_of(const json& payload);
// The canonical text of a body object as it is (nothing stripped). Throws CanonError.
std::string canonical_text(const json& body);
// The canonical text of a payload's body (written straight from the payload).
std::string canonical(const json& payload);
// SHA-256 of a text's bytes as 64 lower-case hex digits.
std::string text_hash(std::string_view text);
std::string body_hash(const json& payload);
// The hash of the body without node positions, nodes and links sorted by id.
// The whole body's canonical text is computed first, so a body without one fails
// before anything is sorted.
std::string twin(const json& payload);

// A hub version's body: the parsed object when the text is exactly the canonical
// text of its own body (and, when given, its SHA-256 is the expected hash);
// nothing when the version is unreadable. Never throws.
std::optional<json> read_body(const json& text, std::optional<std::string_view> expected_hash = std::nullopt);
std::optional<json> read_body(std::string_view text, std::optional<std::string_view> expected_hash = std::nullopt);
inline std::optional<json> read_body(const std::string& text, std::optional<std::string_view> expected_hash = std::nullopt) {
  return read_body(std::string_view(text), expected_hash);
}
inline std::optional<json> read_body(const char* text, std::optional<std::string_view> expected_hash = std::nullopt) {
  return read_body(std::string_view(text), expected_hash);
}

// The payload to store for a taken version: the body word for word plus a copy of
// the local payload's view when that is an object. Throws CanonError when the body
// is not an object.
json with_local_view(const json& body, const json* local_payload = nullptr);

struct ExamOptions {
  std::optional<std::vector<std::string>> known_roots;  // default: the instrument table
  builder::TimeframeReader canonical_tf;                // default: the validator's own
};

struct Exam {
  bool lossless = false;
  json errors = json::array();  // the problems of level "error", in the validator's order
  json strategy;                // the validated document; not part of equality
  bool operator==(const Exam& o) const { return lossless == o.lossless && errors == o.errors; }
};

// Whether this station understands a version without loss: the validator may add
// defaults, but may drop or change no field of the body.
Exam examine(const json& payload, const ExamOptions& opts = {});
// Whether the hub version brings logic the local one does not have: a version that
// is not lossless or has errors, another graph hash, an alert that switches the
// phone on, or share switched on.
bool logic_new(const json& local, const json& hub, const Exam* local_exam = nullptr,
               const Exam* hub_exam = nullptr, const ExamOptions& opts = {});

// ===========================================================================
// Sync facts and the decision table

using Pair = std::pair<int64_t, std::string>;  // (rev, tag)

inline constexpr size_t SEEN_MAX = 20;
inline constexpr size_t HIST_MAX = 20;
inline constexpr int64_t QUIET_MS = 20000;

// An integer from outside: a boolean or a value that is not a number gives the default.
int64_t int_of(const json& v, int64_t def = 0);
// The [rev, tag] entries of a list: exactly two elements, an integer that is not a
// boolean and a text; other entries are dropped.
std::vector<Pair> pairs(const json& list);
// seen after a base was set: the pair moves to the end, only the last SEEN_MAX stay.
std::vector<Pair> push_seen(const std::vector<Pair>& seen, const Pair& pair);

// L: a strategy that exists here.
struct Local {
  std::string hash;
  std::string twin;
  bool armed = false;
  bool recent = false;
  bool lossless = true;
  static Local of(const json& payload, bool armed = false, bool recent = false, bool lossless = true);
};

// The sync_map row of a strategy as the rules see it.
struct Row {
  std::optional<std::string> gid;
  int64_t rev = 0;  // the base B: rev and tag
  std::string tag;
  std::string hash, twin;  // of the base version
  std::string epoch;       // the hub epoch in which the base was last confirmed
  std::vector<Pair> seen;  // oldest first
  bool gone = false;
  bool local_only = false;
  bool uncertain = false;
  std::string state;  // "", "paused", "limit", "too_big", "budget", "bad", "unreadable"

  bool has_base() const { return rev > 0 && !tag.empty(); }
  std::optional<Pair> base() const;
  bool operator==(const Row&) const = default;
};

// H: the head of a gid at the hub.
struct Head {
  std::string gid;
  int64_t rev = 0;
  std::string tag;
  std::vector<Pair> hist;
  std::string hash;
  bool deleted = false;
  std::string twin;
  bool readable = true;

  Pair pair() const { return {rev, tag}; }
  // From a hub item of a heads or pull answer; anything but an object reads as {}.
  static Head from_hub(const json& item, std::string twin = "", bool readable = true);
  // After "ok" on a put: the hash is the one of the body this station sent.
  static Head from_push(const json& result, std::string sent_hash, std::string twin = "");
  // Equal to the row's base, for a gid about which nothing new came in.
  static Head from_base(const Row& row);
};

inline constexpr std::array<std::string_view, 15> ACTION_KINDS = {
    "none", "link", "create", "send", "take", "wait", "delete_local", "copies",
    "regid", "import", "push_delete", "drop_row", "skip", "hold", "keep_here"};

inline constexpr std::string_view INBOX_LOGIC = "logic";
inline constexpr std::string_view INBOX_DELETE = "delete";
inline constexpr std::string_view INBOX_MASS = "mass_delete";

// One decision.
struct Action {
  std::string kind = "none";
  std::string rule;
  std::string rel;
  std::optional<Pair> base;
  std::optional<std::string> gid;
  bool new_gid = false;
  std::string rename;  // "conflict_copy" or empty
  bool take_head = false;
  bool import_head = false;
  bool backup = false;
  bool link = false;
  bool drop_row = false;
  bool read_only = false;
  std::string inbox;
  std::string note;
  std::string held;
  bool operator==(const Action&) const = default;
};

// The relation of H to the row's base: "", "branch", "same", "ahead",
// "ahead_assumed" or "back".
std::string relation(const Row* row, const Head* head, std::string_view epoch);

struct DecideInputs {
  std::string epoch;          // the hub's current epoch
  bool logic_new = false;     // counts only for an L whose alerts are on here
  bool head_lossless = true;  // the examination of H
  bool first_round = false;   // first round after sync was switched on again here
  bool mass_delete = false;   // a round the mass-delete brake holds
};

// One strategy's decision from L, its row and H (each may be missing).
Action decide(const Local* local, const Row* row, const Head* head, const DecideInputs& in = {});

// Rule Q: saved within QUIET_MS of now in either direction; 0 means never saved.
bool is_recent(int64_t saved_ms, int64_t now_ms);

struct RoundStart {
  std::string kind;  // "go", "wiped" or "uncertain"
  std::string rule;  // "", "R14" or "R15"
  bool full = false;
  int64_t cursor = 0;
  bool operator==(const RoundStart&) const = default;
};

struct RoundInputs {
  std::string known_epoch;
  int64_t cursor = 0;
  std::string hub_epoch;
  int64_t hub_seq = 0;
  int64_t wiped_at = 0;
  int64_t known_wiped_at = 0;
};

RoundStart decide_round(const RoundInputs& in);

// ===========================================================================
// Hub wire records, bundles, pulls and confirmation

inline constexpr size_t PUSH_ITEMS_MAX = 20;
inline constexpr size_t PUSH_REQUEST_MAX = 786432;
inline constexpr size_t PULL_GIDS_MAX = 50;

// The cursor after a page of a pull since the cursor.
int64_t next_cursor(const json& answer, int64_t cursor);

// {rev, tag} or null. Throws std::invalid_argument for a rev below 1, a boolean rev
// or an empty tag; accepts null, a [rev, tag] list or an object with rev and tag.
json wire_base(const json& value);
json wire_base(const std::optional<Pair>& pair);
json wire_base(const Pair& pair);

// One push entry {gid, base, op[, hash, body]}. Throws std::invalid_argument with
// "not a hub id", "op is put or delete", "a put needs the canonical body text" or
// "a delete carries no body".
json push_item(std::string_view gid, std::string_view op, const json& base = nullptr,
               const std::optional<std::string>& text = std::nullopt);

struct Bundles {
  std::vector<std::vector<json>> bundles;
  std::vector<json> too_big;
};
// Cuts entries into requests by count and by exact encoded size (the envelope with
// its items included). Throws std::invalid_argument for limits out of range or an
// envelope that is not an object.
Bundles push_bundles(const std::vector<json>& entries, const json& envelope, size_t max_items = PUSH_ITEMS_MAX,
                     size_t max_bytes = PUSH_REQUEST_MAX);

// An answer of the hub that cannot be used (a pull answer without an item list).
struct BrokenAnswer : std::runtime_error {
  using std::runtime_error::runtime_error;
};
using PullFetch = std::function<json(const std::vector<std::string>&)>;
// Pulls the items of the given gids (text values only, each once) in chunks,
// asking again for what a cut answer left out. Throws BrokenAnswer.
std::vector<json> pull_by_gids(const PullFetch& fetch, const json& gids, size_t per_request = PULL_GIDS_MAX);

// Ends "uncertain" when the hub reported in this round a head whose pair is the
// row's base (never a head made from the base itself). Nothing in, nothing out.
std::optional<Row> confirm(const Row* row, const Head* head, std::string_view epoch);

bool gid_ok(std::string_view text);
bool gid_ok(const json& value);
// "s_" and 5 random bytes in hex, not among the ids given.
std::string fresh_gid(const std::set<std::string>& used);
// The gid as the local id of an imported strategy, when valid and free.
std::optional<std::string> import_sid(std::string_view gid, const std::set<std::string>& used);

// ===========================================================================
// Brakes and answers to waiting versions

inline constexpr int64_t MASS_DELETE_MIN = 3;
inline constexpr int64_t MASS_DELETE_PERCENT = 25;
inline constexpr int64_t PING_PONG_MAX = 10;
inline constexpr int64_t PING_PONG_WINDOW_MS = 600000;

// reason -> the answers allowed for it.
const std::map<std::string, std::vector<std::string>, std::less<>>& CHOICES();

// What an answer to a waiting version does. Throws std::invalid_argument for an
// unknown reason or an answer not allowed for it.
Action resolution(std::string_view reason, std::string_view answer, const Head& head, bool head_lossless = true,
                  bool local_lossless = true);

bool is_mass_delete(int64_t deletions, int64_t synced);

struct Braked {
  std::vector<Action> actions;
  bool braked = false;
};
// Turns the immediate deletions of a round into "mass_delete" questions when the
// round's deletions (and those already waiting) are a mass delete.
Braked hold_mass_delete(const std::vector<Action>& actions, int64_t synced, int64_t waiting = 0);

// More than PING_PONG_MAX takes within the window since the user's last save.
bool is_ping_pong(const json& take_times, int64_t last_save_ms, int64_t now_ms);

// ===========================================================================
// First-sync plan and copy names

// The longest name (NAME_MAX itself is a POSIX macro).
inline constexpr size_t NAME_MAX_CHARS = 60;
inline constexpr size_t CONFLICT_KEEP = 44;
inline constexpr std::string_view CONFLICT_TAIL = " (conflict copy)";
inline constexpr std::string_view OLDER_TAIL = " (older version)";
inline constexpr std::string_view DEFAULT_NAME = "New strategy";
inline constexpr std::string_view NOTE_KEPT_HERE = "deleted on your other PCs while sync was off here";
inline constexpr std::string_view NOTE_RE_UPLOADED = "re_uploaded";

inline constexpr std::string_view P_LINK = "link";
inline constexpr std::string_view P_LINK_TAKE = "link_take";
inline constexpr std::string_view P_REGID_UP = "regid_up";
inline constexpr std::string_view P_UP = "up";
inline constexpr std::string_view P_FULL = "full";
inline constexpr std::string_view P_DOWN = "down";
inline constexpr std::string_view P_KEEP_HERE = "keep_here";
inline constexpr std::string_view P_EXCLUDED = "excluded";

// A name as text, trimmed, DEFAULT_NAME when empty.
std::string clean_name(const json& name);
std::string conflict_copy_name(const json& name);
std::string older_version_name(const json& name);
// The name cut to fit, plus " (n)" with the first n from start (at least 2) whose
// result is not among the taken names (compared trimmed).
std::string numbered_name(const json& name, const std::set<std::string>& taken, int64_t start = 2);

struct PlanLocal {
  std::string sid;
  json name;
  std::string hash, twin;
  bool armed = false;
  std::optional<std::string> gid;
};

struct PlanHub {
  std::string gid;
  json name;
  std::string hash, twin;
  bool deleted = false;
  bool lossless = true;
  int64_t rev = 0;
  std::string tag;
};

struct PlanStep {
  std::string action;
  int step = 0;
  std::string sid;
  std::optional<std::string> gid;
  std::optional<std::string> hub_gid;
  std::string name;
  std::string old_name;
  bool backup = false;
  std::string note;
  bool read_only = false;
  bool operator==(const PlanStep&) const = default;
};

struct FirstAction {
  std::string sid;
  Action action;
  bool up = false, full = false, down = false, excluded = false, kept_here = false;
  bool is_copy() const { return up || full || excluded; }
};

struct Renamed {
  std::string sid, from, to;
};

struct Plan {
  std::vector<PlanStep> steps;
  int64_t local_count = 0;
  int64_t hub_count = 0;
  std::vector<FirstAction> first;

  int64_t linked() const;
  int64_t up() const;
  int64_t down() const;
  std::vector<Renamed> renamed() const;
  json preview() const;
};

struct PlanOptions {
  json cap;                           // the hub's limit; 30 when it cannot be read
  std::set<std::string> keep_local;   // ticked "keep on this PC only"
  json claimed = json::object();      // {gid: sid or null}, or a list of gids
  std::set<std::string> taken_sids;   // ids of local strategies not in the plan
  std::vector<json> other_names;      // names of local strategies not in the plan
  std::optional<int64_t> local_total;
  std::map<std::string, Action> claimed_actions;  // sid -> decide(first_round)
};

// What the first round will do, without writing anything. Throws
// std::invalid_argument for a claimed action without sid or a claimed sid that is
// also planned.
Plan plan_first(const std::vector<PlanLocal>& locals, const std::vector<PlanHub>& hub, const PlanOptions& opts);

// ===========================================================================
// Device sync-key wrapping

inline constexpr int64_t WRAP_VERSION = 1;
inline constexpr size_t NONCE_BYTES = 16;
inline constexpr size_t KEY_BYTES = 32;
inline constexpr size_t TAG_BYTES = 16;
// The subkey labels of the device key's wrap: fixed for every version, since a
// key wrapped by one version is unwrapped by the next.
inline constexpr std::string_view ENC_LABEL = "enc";
inline constexpr std::string_view MAC_LABEL = "mac";

inline constexpr std::string_view ERR_K_SIZE = "wrap key must be 32 bytes";
inline constexpr std::string_view ERR_DEVICE_KEY_SIZE = "device key must be 32 bytes";
inline constexpr std::string_view ERR_NONCE_SIZE = "nonce must be 16 bytes";
inline constexpr std::string_view ERR_UNKNOWN_FORMAT = "unknown wrapped key format";
inline constexpr std::string_view ERR_MISMATCH = "the wrapped sync key does not match - sign in again";

// Encrypt-then-MAC pieces shared by every secret wrapped under K.
struct Subkeys {
  std::string enc, mac;
};
// HMAC-SHA256 of each label under K; throws WrapError unless K is 32 bytes.
Subkeys derive_subkeys(std::string_view k, std::string_view enc_label, std::string_view mac_label);
// The first TAG_BYTES of HMAC-SHA256(mac key, nonce || cipher text).
std::string seal_tag(std::string_view mac_key, std::string_view nonce, std::string_view cipher);
// Compares the tag in constant time; throws WrapError(ERR_MISMATCH) on a difference.
void check_tag(std::string_view mac_key, std::string_view nonce, std::string_view cipher, std::string_view tag);

struct WrappedKey {
  std::string n, c, t;  // base64url without padding
  json to_json() const;  // {"v": 1, "n", "c", "t"}
};

// Throws sync_wire::WrapError.
WrappedKey wrap_key(std::string_view device_key, std::string_view k,
                    std::optional<std::string_view> nonce = std::nullopt);
std::string unwrap_key(const json& stored, std::string_view k);

}  // namespace qzv::builder_sync
