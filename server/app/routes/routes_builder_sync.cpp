// The Sync tab's routes and the older versions of a strategy: request checks,
// the hand-over to the sync runner or the builder's sync hooks, and the mapping
// of their answers.
#include "app/routes/routes_builder_sync.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <vector>

#include "app/routes/routes_builder_internal.hpp"
#include "builder/service/builder_service.hpp"
#include "platform/pyfmt.hpp"
#include "platform/tasks.hpp"
#include "sync/strategy_sync.hpp"
#include "sync/strategy_sync_call.hpp"
#include "sync/strategy_sync_local.hpp"

namespace qzv::routes_builder {

using namespace internal;

namespace {

// The match is exact and case-sensitive, so "Now" is not "now". An empty list holds nothing, which
// is how an operation without fields comes to refuse every extra one.
bool in(Names names, std::string_view s) { return std::find(names.begin(), names.end(), s) != names.end(); }

// The separator is added only once out holds something, so the first name gets none. List order is
// kept: the refusal texts are sorted only because the constants passed in are.
std::string joined(Names names) {
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// These lists have static storage, so what BUILDER_SYNC_FIELDS returns never refers to an array
// local to a call.
constexpr std::array<std::string_view, 1> FIELDS_PASSWORD = {"password"};
constexpr std::array<std::string_view, 1> FIELDS_KEEP = {"keepLocal"};
constexpr std::array<std::string_view, 4> FIELDS_RESOLVE = {"sid", "choice", "rev", "tag"};
constexpr std::array<std::string_view, 1> FIELDS_GID = {"gid"};
constexpr std::array<std::string_view, 1> FIELDS_SID = {"sid"};
constexpr std::array<std::string_view, 1> FIELDS_UNSAVED = {"strategy"};

// The type is tested before the text is read, since reading a non-string as a string would throw a
// JSON error instead of the 400. It serves single ids as well as each entry of keepLocal.
std::string sync_sid(const json& v) {
  if (!v.is_string() || !BUILDER_SYNC_SID_RE(v.get<std::string>()))
    throw bad_request("strategy id must look like s_0123456789");
  return v.get<std::string>();
}

// A whole number that is no boolean, above 0 and below 2^53. The JSON reader keeps
// whole numbers as integers, so 2.0 (a float) and 1.5 are no version numbers.
bool version_number(const json& v) {
  // Unsigned values are compared at full width first, because is_number_integer is also true for
  // them. 18446744073709551615 is thus refused as too large and is never squeezed into an int64_t,
  // where it would turn negative.
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    return n > 0 && n < static_cast<uint64_t>(BUILDER_SYNC_REV_LIMIT);
  }
  // Only signed values get here, such as a parsed -3, which fails the test for being above 0.
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    return n > 0 && n < BUILDER_SYNC_REV_LIMIT;
  }
  return false;
}

// An absent runner is a failure of the server and not of the request, hence a plain runtime_error
// and no bad_request. The reference borrows from the shared pointer in the route state, so a
// handler must keep its StatePtr while it uses it.
BuilderSyncRunner& sync_of(const State& st) {
  if (!st.deps.sync) throw std::runtime_error("strategy sync is not running");
  return *st.deps.sync;
}

// ---- the Sync tab ------------------------------------------------------------------

Task<Response> get_sync(StatePtr st, Request& req) {
  const std::string account = gate(*st, req);
  // Called only for its throw, so that a station without a runner fails before a worker is taken.
  sync_of(*st);
  // The job owns a share of the runner interface and a copy of the account, so it needs nothing
  // from this coroutine's frame while it runs on the worker.
  std::shared_ptr<BuilderSyncRunner> sync = st->deps.sync;
  // The view reads builder.sqlite: a worker, not the sync thread.
  auto job = [sync, account] { return sync->view(account); };
  json view = co_await tasks::on_worker(st->pool(), job);
  // The view goes out as it is and not through _builder_sync_answer, so a `status` key inside it
  // survives.
  co_return _builder_json(view);
}

// The order of checks is part of the contract: account, field names, op, arguments, and only then
// the runner's state. A malformed request therefore gets the same 400 whether or not a round is
// running.
Task<Response> post_sync(StatePtr st, Request& req) {
  const std::string account = gate(*st, req);
  const json& body = _builder_fields(req.json_body, BUILDER_SYNC_BODY);
  const json& op_v = field(body, "op");
  // An op that is absent or no string becomes "", which is in no list, so {} and {"op": 1} get the
  // same refusal as an unknown name.
  const std::string op = op_v.is_string() ? op_v.get<std::string>() : std::string();
  if (!in(BUILDER_SYNC_OPS, op)) throw bad_request("op must be one of " + joined(BUILDER_SYNC_OPS));
  json args = _builder_sync_args(op, body);
  BuilderSyncRunner& sync = sync_of(*st);
  // A quick refusal; the runner guards its hub operations with its own lock too.
  // Resume, include and notice only change a row or the state: they wait their turn.
  // "Turn off" is never refused: it stops a running round and answers once that
  // round has ended, so a hub that holds a round cannot keep sync on.
  if (op != "off" && in(BUILDER_SYNC_HUB_OPS, op) && sync.busy())
    throw _BuilderRefusal(409, "busy", std::string(BUILDER_SYNC_BUSY));
  // The busy look above is only a snapshot; a round may begin before this call reaches the sync
  // thread, and the operation then waits or is refused there. args is moved because nothing below
  // needs it.
  auto running = sync.call(op, account, std::move(args));
  json answer = co_await std::move(running);
  co_return _builder_sync_answer(answer);
}

// Listing the trash shares the sync thread with the rounds, so it is refused while one runs
// instead of holding the request open until the round ends.
Task<Response> get_trash(StatePtr st, Request& req) {
  const std::string account = gate(*st, req);
  BuilderSyncRunner& sync = sync_of(*st);
  if (sync.busy()) throw _BuilderRefusal(409, "busy", std::string(BUILDER_SYNC_BUSY));
  auto running = sync.trash(account);
  json answer = co_await std::move(running);
  co_return _builder_sync_answer(answer);
}

// ---- older versions and the window's unsaved version -------------------------------

Task<Response> get_versions(StatePtr st, Request& req) {
  const std::string account = gate(*st, req);
  const std::string sid = _builder_sid(req.path_params.str_or("sid", ""));
  auto svc = st->service();
  auto job = [svc, account, sid] { return strategy_sync::versions(*svc, account, sid); };
  json versions = co_await tasks::on_worker(st->pool(), job);
  // Anything but a list means the account has no such strategy. An empty list is a valid answer:
  // the strategy exists and has no backups.
  if (!versions.is_array()) throw not_found();
  co_return _builder_json(json{{"ok", true}, {"versions", std::move(versions)}});
}

Task<Response> post_version_copy(StatePtr st, Request& req) {
  const std::string account = gate(*st, req);
  const std::string sid = _builder_sid(req.path_params.str_or("sid", ""));
  const std::string bid = req.path_params.str_or("bid", "");
  if (!BUILDER_VERSION_RE(bid)) throw bad_request("version id must be a number");
  // No body reads as {}; any field is one too many.
  _builder_fields(req.json_body, Names{});
  // BUILDER_VERSION_RE lets at most 16 digits through, so the largest value is 9999999999999999.
  // That fits int64_t, and std::stoll can neither overflow nor meet a non-digit.
  const json backup_id = static_cast<int64_t>(std::stoll(bid));
  auto svc = st->service();
  // The rights are looked up in a worker job of their own before the copy starts, and the copy job
  // takes them by value.
  auto rights_job = [st, account] { return rights_of(*st, account); };
  json rights = co_await tasks::on_worker(st->pool(), rights_job);
  auto copy_job = [svc, account, sid, backup_id, rights] {
    return strategy_sync::copy_version(*svc, account, sid, backup_id, rights, _builder_vctx());
  };
  builder_service::SaveResult saved = co_await tasks::on_worker(st->pool(), copy_job);
  // No strategy in the result means the save was refused; the reason then has to be read from the
  // problems list.
  if (!saved.strategy) {
    std::string code = builder_service::refusal_code(saved.problems);
    if (code.empty()) code = "invalid";
    // Only "not_found" maps to 404. Every other code, such as "limit" at the strategy cap or the
    // fallback "invalid", is a 409, and the whole problems list rides along for the window to
    // show.
    throw _BuilderRefusal(code == "not_found" ? 404 : 409, code, _builder_first_error(saved.problems),
                          json{{"problems", saved.problems}});
  }
  // Comparing with json(true) makes an absent or non-boolean `armed` read as false.
  const bool armed = field(*saved.strategy, "armed") == json(true);
  co_return _builder_json(
      json{{"ok", true}, {"strategy", *saved.strategy}, {"problems", saved.problems}, {"armed", armed}});
}

Task<Response> post_unsaved(StatePtr st, Request& req) {
  const std::string account = gate(*st, req);
  const std::string sid = _builder_sid(req.path_params.str_or("sid", ""));
  const json& body = _builder_fields(req.json_body, FIELDS_UNSAVED);
  // A copy and not a reference, since the job carries the strategy to another thread. An absent
  // field fails the object test below and gets the same refusal as a wrong type.
  const json strategy = field(body, "strategy");
  if (!strategy.is_object()) throw bad_request("strategy must be an object");
  auto svc = st->service();
  auto job = [svc, account, sid, strategy] { return strategy_sync::keep_unsaved(*svc, account, sid, strategy); };
  json kept = co_await tasks::on_worker(st->pool(), job);
  // Only a literal true counts as kept, so a record without `ok` is handled as a refusal.
  if (field(kept, "ok") != json(true)) {
    std::string code = field(kept, "code").is_string() ? kept["code"].get<std::string>() : std::string();
    std::string error = field(kept, "error").is_string() ? kept["error"].get<std::string>() : std::string();
    if (code.empty()) code = "bad_request";
    if (error.empty()) error = "not kept";
    // For example "too_big" becomes 413 and "not_found" 404; any other code, including the
    // "bad_request" filled in above, becomes 400.
    const int status = code == "not_found" ? 404 : code == "too_big" ? 413 : 400;
    throw _BuilderRefusal(status, code, error);
  }
  co_return _builder_json(kept);
}

// ---- the station's runner ------------------------------------------------------------

std::vector<std::string> texts_of(const json& list) {
  // Entries that are no strings are dropped silently, and a value that is no list gives an empty
  // result. Lists that come through _builder_sync_args hold checked ids only, so nothing is lost
  // on that path.
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& v : list)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// A gap here means that _builder_sync_args and run_op disagree about positions, which is no
// mistake of the client, so the error is an invalid_argument and not a 400.
std::string arg(const json& args, size_t i) {
  if (!args.is_array() || i >= args.size() || !args[i].is_string())
    throw std::invalid_argument("a sync operation lacks its arguments");
  return args[i].get<std::string>();
}

// One operation with its checked arguments, on the sync thread.
json run_op(strategy_sync::SyncRunner& r, const std::string& op, const std::string& account, const json& args) {
  // The indexes below must match the lists built by _builder_sync_args. Changing the order in one
  // place without the other hands a value to the wrong parameter.
  if (op == "preview") return r.preview(account, arg(args, 0));
  // The keep list is itself the first argument, so args looks like [["s_0123456789"]]; without it
  // the start gets an empty list.
  if (op == "start") return r.start(account, texts_of(args.is_array() && !args.empty() ? args[0] : json()));
  if (op == "cancel") return r.cancel(account);
  if (op == "now") return r.now(account);
  if (op == "off") return r.off(account);
  if (op == "wipe") return r.wipe(account, arg(args, 0));
  if (op == "resolve") {
    // The version number is passed on as JSON, because arg() accepts strings only. It is null when
    // the list is too short.
    const json rev = args.is_array() && args.size() > 2 ? args[2] : json();
    return r.resolve(account, arg(args, 0), arg(args, 1), rev, arg(args, 3));
  }
  if (op == "restore") return r.restore(account, arg(args, 0));
  if (op == "purge") return r.purge(account, arg(args, 0));
  if (op == "resume") return r.resume(account, arg(args, 0));
  if (op == "include") return r.include(account, arg(args, 0));
  if (op == "notice") return r.renew_notice(account);
  // "trash" is not among BUILDER_SYNC_OPS, so a POST cannot select it; it arrives only through
  // StationSync::trash.
  if (op == "trash") return r.trash(account);
  throw std::invalid_argument("no sync operation '" + pyfmt::cp_prefix(op, FIELD_NAME_SHOWN) + "'");
}

class StationSync final : public BuilderSyncRunner {
 public:
  explicit StationSync(std::function<strategy_sync::SyncRunner*()> runner) : runner_(std::move(runner)) {}

  // Without a runner this answers false and does not throw. The call that follows then reports the
  // absence through runner().
  bool busy() const override {
    strategy_sync::SyncRunner* r = runner_ ? runner_() : nullptr;
    return r && r->busy();
  }

  // The parameters are taken by value because the coroutine may be suspended long after the
  // caller's own strings are gone.
  http::Task<json> call(std::string op, std::string account, json args) override {
    strategy_sync::SyncRunner& r = runner();
    // Whatever runs or waits before the off on the sync thread stops at its next
    // guard (a hub call in flight within a progress tick); the off clears the mark.
    if (op == "off" && !r.closing()) r.halt_rounds();
    // op is moved into the job, so every test of it has to stand above this line. The job holds a
    // plain pointer, which means the runner must outlive the operation.
    auto job = [rp = &r, op = std::move(op), account = std::move(account), args = std::move(args)] {
      return run_op(*rp, op, account, args);
    };
    auto running = strategy_sync::call(r, std::move(job));
    json answer = co_await std::move(running);
    co_return answer;
  }

  // Going through call() puts the listing in the same queue as the other operations, so it never
  // runs beside one of them.
  http::Task<json> trash(std::string account) override {
    auto running = call("trash", std::move(account), json::array());
    json answer = co_await std::move(running);
    co_return answer;
  }

  // This runs directly on the caller's thread and skips the sync queue, which is why the tab can
  // be shown during a round.
  json view(const std::string& account) override { return runner().view(account); }

 private:
  // The function is asked anew on each use, so a runner created later or already gone is noticed.
  // An empty function counts as no runner.
  strategy_sync::SyncRunner& runner() const {
    strategy_sync::SyncRunner* r = runner_ ? runner_() : nullptr;
    if (!r) throw std::runtime_error("strategy sync is not running");
    return *r;
  }
  std::function<strategy_sync::SyncRunner*()> runner_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Matchers and checks

Names BUILDER_SYNC_FIELDS(std::string_view op) {
  // An unknown operation also ends up with the empty list, so the name must have been checked
  // beforehand, as post_sync does.
  if (op == "preview" || op == "wipe") return FIELDS_PASSWORD;
  if (op == "start") return FIELDS_KEEP;
  if (op == "resolve") return FIELDS_RESOLVE;
  if (op == "restore" || op == "purge") return FIELDS_GID;
  if (op == "resume" || op == "include") return FIELDS_SID;
  return {};  // cancel, now, off, notice
}

bool BUILDER_SYNC_SID_RE(std::string_view s) {
  // The length test comes first and makes begin() + 2 valid: two characters of prefix and ten hex
  // digits are 12. Capital letters fail lower_hex.
  return s.size() == 12 && s.starts_with("s_") && std::all_of(s.begin() + 2, s.end(), lower_hex);
}

bool BUILDER_SYNC_TAG_RE(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), lower_hex);
}

bool BUILDER_VERSION_RE(std::string_view s) {
  // The emptiness test guards s[0]. Refusing a leading zero gives every id a single spelling, so
  // "0" and "01" both fail.
  return !s.empty() && s.size() <= 16 && s[0] >= '1' && s[0] <= '9' && std::all_of(s.begin(), s.end(), digit);
}

json _builder_sync_args(std::string_view op_in, const json& body) {
  const std::string op(op_in);
  const Names takes = BUILDER_SYNC_FIELDS(op);
  // 1. A field counts by its presence, whatever its value (null too).
  std::set<std::string> extra;
  // The set sorts the surplus names, so the refusal is the same whatever order the client wrote:
  // with `tag` before `choice` in a "notice" body, `choice` is named.
  if (body.is_object())
    for (auto it = body.begin(); it != body.end(); ++it)
      if (it.key() != "op" && !in(takes, it.key())) extra.insert(it.key());
  if (!extra.empty())
    throw bad_request("op '" + op + "' takes no field '" + pyfmt::cp_prefix(*extra.begin(), FIELD_NAME_SHOWN) + "'");

  // 2. The account password.
  if (op == "preview" || op == "wipe") {
    // Absent, non-string, empty and overlong passwords share one sentence, and the value itself is
    // not repeated in it.
    const json& pw = field(body, "password");
    if (!pw.is_string() || pw.get<std::string>().empty() ||
        pyfmt::cp_len(pw.get<std::string>()) > BUILDER_SYNC_PASSWORD_MAX)
      throw bad_request("Enter your account password.");
    return json::array({pw});
  }
  // 3. The strategies to keep on this PC (none when absent; null is no list).
  if (op == "start") {
    // The result is a list inside a list: without keepLocal the answer is [[]], and run_op takes
    // its first element as the keep list.
    json keep = json::array();
    if (body.is_object() && body.contains("keepLocal")) {
      const json& list = body["keepLocal"];
      if (!list.is_array() || list.size() > BUILDER_SYNC_KEEP_MAX)
        throw bad_request("keepLocal must be a list of strategy ids");
      // One bad id refuses the whole request. Duplicates are passed on unchanged.
      for (const auto& v : list) keep.push_back(sync_sid(v));
    }
    return json::array({keep});
  }
  // 4. An answer to a waiting version; whether it fits the question is the runner's.
  if (op == "resolve") {
    // The fields are checked in the order sid, choice, rev, tag, so the first bad one in that
    // order decides the message.
    const std::string sid = sync_sid(field(body, "sid"));
    const json& choice = field(body, "choice");
    if (!choice.is_string() || !in(BUILDER_SYNC_CHOICES, choice.get<std::string>()))
      throw bad_request("choice must be one of " + joined(BUILDER_SYNC_CHOICES));
    const json& rev = field(body, "rev");
    if (!version_number(rev)) throw bad_request("rev must be the version number");
    const json& tag = field(body, "tag");
    if (!tag.is_string() || !BUILDER_SYNC_TAG_RE(tag.get<std::string>()))
      throw bad_request("tag must be the version tag");
    return json::array({sid, choice, rev, tag});
  }
  // 5. A strategy of the hub's recently deleted list.
  if (op == "restore" || op == "purge") {
    const json& gid = field(body, "gid");
    // The pattern is the one for strategy ids, but the check is written out here so that the
    // refusal names gid.
    if (!gid.is_string() || !BUILDER_SYNC_SID_RE(gid.get<std::string>()))
      throw bad_request("gid must look like s_0123456789");
    return json::array({gid});
  }
  // 6. A strategy of this PC.
  if (op == "resume" || op == "include") return json::array({sync_sid(field(body, "sid"))});
  // 7. cancel, now, off and notice take nothing.
  return json::array();
}

Response _builder_sync_answer(const json& answer) {
  if (!answer.is_object()) return _builder_fail(500, "internal", BUILDER_SYNC_ODD);
  // Both a false `ok` and a `status` key are needed for an HTTP refusal. A record with ok false
  // alone, such as a round that found the hub offline, goes out as a plain 200.
  if (answer.contains("ok") && answer["ok"] == json(false) && answer.contains("status")) {
    const json& s = answer["status"];
    // A status that is no error status (missing, 0, odd) reads as a conflict.
    int status = 409;
    // Only 400 to 599 is taken over: 503 stays 503, while 0, null or 200 leave the 409 in place.
    if (s.is_number_integer()) {
      const int64_t n = s.get<int64_t>();
      if (n >= 400 && n <= 599) status = static_cast<int>(n);
    }
    auto text = [&](const char* key) {
      const json& v = field(answer, key);
      return v.is_string() ? v.get<std::string>() : std::string();
    };
    std::string code = text("code");
    if (code.empty()) code = "refused";
    std::string error = text("error");
    // The `text` of the record stands in for an absent or empty `error`, and the general sentence
    // comes last, so the refusal never has an empty error.
    if (error.empty()) error = text("text");
    if (error.empty()) error = "sync refused";
    // All other keys are carried over, for instance the new `preview` of a "changed" refusal.
    // `text` stays among them even when it has also served as the error.
    json extra = json::object();
    for (auto it = answer.begin(); it != answer.end(); ++it)
      if (it.key() != "ok" && it.key() != "status" && it.key() != "code" && it.key() != "error")
        extra[it.key()] = it.value();
    return _builder_fail(status, code, error, extra);
  }
  json out = answer;
  out.erase("status");
  return _builder_json(out);
}

// The function may return null at this point; it is asked only when a route needs the runner, so
// the routes can be registered before the runner exists.
std::shared_ptr<BuilderSyncRunner> builder_sync_runner(std::function<strategy_sync::SyncRunner*()> runner) {
  return std::make_shared<StationSync>(std::move(runner));
}

// ---------------------------------------------------------------------------
// Registration

namespace internal {

void register_builder_sync_routes(http::Router& router, const StatePtr& st) {
  // own_page is attached with check_first to each route, so a cross-site request is turned away
  // before its body is parsed.
  const auto own_page = st->deps.own_page;
  auto route = [st](Body body) { return framed_route(st, body); };
  router.get("/api/builder/sync", route(get_sync)).check_first(own_page);
  router.post("/api/builder/sync", route(post_sync)).check_first(own_page).json_object();
  router.get("/api/builder/sync/trash", route(get_trash)).check_first(own_page);
  router.get("/api/builder/strategies/{sid}/versions", route(get_versions)).check_first(own_page);
  // The copy route is the one POST that may come without a body; the other two demand a JSON
  // object.
  router.post("/api/builder/strategies/{sid}/versions/{bid}/copy", route(post_version_copy))
      .check_first(own_page)
      .json_object_optional();
  router.post("/api/builder/strategies/{sid}/unsaved", route(post_unsaved)).check_first(own_page).json_object();
}

}  // namespace internal

}  // namespace qzv::routes_builder
