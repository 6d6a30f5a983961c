// The AI Creator's routes: a picture upload, the start of a plan or build job,
// its view and its cancel; and the account's wish list. The seat is checked
// again right before a picture is accepted or a build starts, with no wait
// between that check and the answer or the start, so a sign-out either is seen
// by the check or finds the job to cancel. A refused build request never leaves
// its pictures behind.
#include <array>
#include <exception>

#include "ai/ai_bridge.hpp"
#include "app/routes/routes_builder.hpp"
#include "app/routes/routes_builder_internal.hpp"
#include "builder/service/builder_ai.hpp"
#include "builder/creator/builder_claude.hpp"
#include "core/config.hpp"
#include "core/user_key.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "platform/tasks.hpp"

namespace qzv::routes_builder {

using namespace internal;
namespace bc = builder_claude;

// Both picture upload and build call this inside a worker job, because the provider probe looks
// for program files. Only a JSON true counts as installed; null or any other value reads as
// absent.
bool _builder_claude_installed(const BuilderRouteDeps& deps) {
  return field(_builder_providers(deps.providers), "claude") == json(true);
}

json _builder_claude_images(const json& providers) {
  if (field(providers, "claude") != json(true)) return false;
  const auto exe = ai_bridge::which(ai_bridge::CLAUDE_EXECUTABLES);
  // The provider list and this lookup are separate probes, so the tool can be listed and still not
  // be found here. That case answers false, like a missing tool, and not null, which is kept for a
  // tool that has not been probed yet.
  if (!exe) return false;
  const std::optional<bool> state = bc::probe_state(exe);
  // The test is on the optional and not on the bool inside it, so a finished probe that found no
  // picture support stays false and only a missing probe result becomes null.
  return state ? json(*state) : json(nullptr);
}

std::pair<std::string, std::string> _builder_claude_defaults(const json& strategy) {
  std::string root = "NQ", tf = "5m";
  const json& r = field(strategy, "root");
  if (r.is_string()) {
    // The text is stripped and uppercased before the lookup and replaces the default only when the
    // instrument table knows it: " nq " becomes "NQ", while an unknown root or a value that is not
    // text leaves NQ in place.
    const std::string upper = pyfmt::upper_ascii(pyfmt::strip(r.get_ref<const std::string&>()));
    if (config::find_instrument(upper)) root = upper;
  }
  // canonical_timeframe reports a text it cannot read by throwing. The catch turns that into the
  // 5m default, so an odd timeframe in the open strategy does not fail the whole build request.
  try {
    const json& t = field(strategy, "tf");
    if (t.is_string()) tf = config::canonical_timeframe(t);
  } catch (const std::exception&) {
    tf = "5m";
  }
  return {root, tf};
}

// Returns the refusal instead of throwing it, so that post_image can first delete the picture it
// just saved; seat_again is the throwing form. An empty account, nobody seated or no
// current_account callback all count as a lost seat.
std::optional<_BuilderRefusal> _builder_claude_refusal(const BuilderRouteDeps& deps, const std::string& account) {
  const auto seated = deps.current_account ? deps.current_account() : std::nullopt;
  if (account.empty() || !seated || *seated != account ||
      user_key::user_key(account) != user_key::user_key(*seated))
    return _BuilderRefusal(403, "seat", builder_service::SEAT_TEXT);
  return std::nullopt;
}

namespace {

constexpr size_t MIB = 1048576;
constexpr std::string_view NO_CLI_TEXT = bc::NOT_INSTALLED;
constexpr std::string_view NO_BUILD = "no such build";

auto rlog() { return log::get("qzv.builder"); }

// The returned shared_ptr keeps this store alive for the rest of the request and inside worker
// jobs, even when a lifespan start replaces the current one. A missing store is a plain
// runtime_error and not a refusal with a code of its own.
std::shared_ptr<bc::UploadStore> uploads_of(const State& st) {
  auto u = st.deps.uploads ? st.deps.uploads() : nullptr;
  if (!u) throw std::runtime_error("the AI Creator's picture store is missing");
  return u;
}

// Read when the build is about to start or a job is asked for, not kept in the State, because a
// lifespan start makes a fresh registry.
std::shared_ptr<bc::BuildJobs> builds_of(const State& st) {
  auto j = st.deps.claude_jobs ? st.deps.claude_jobs() : nullptr;
  if (!j) throw std::runtime_error("the AI Creator's build registry is not running");
  return j;
}

// A seat check holds only until the next co_await, since the signed-in account can change while
// the coroutine waits for a worker. That is why handlers repeat it after worker hops.
void seat_again(const State& st, const std::string& account) {
  if (auto refusal = _builder_claude_refusal(st.deps, account)) throw *refusal;
}

// An upload refusal as it travels out of a worker.
struct Refused {
  std::string code, message;
};

// Deletes the named pictures of the account, in a worker; a failure is a warning.
Task<void> delete_pictures(const State& st, std::shared_ptr<bc::UploadStore> uploads, std::string account,
                           std::vector<std::string> ids) {
  // With no account, no ids or no store there is nothing to delete, so the worker hop is skipped.
  // st is held by reference across the wait below, so the caller has to keep the State alive until
  // this task is done; both callers hold a StatePtr and await it at once.
  if (account.empty() || ids.empty() || !uploads) co_return;
  auto job = [uploads, account, ids]() -> std::string {
    try {
      uploads->remove(account, ids);
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  // The worker returns the error text instead of throwing, so a failed deletion cannot replace the
  // refusal that the caller is about to send.
  const std::string failed = co_await tasks::on_worker(*st.deps.pool, std::move(job));
  if (!failed.empty()) rlog()->warn("deleting the pictures of a refused build failed: {}", failed);
}

// The order runs from cheap to costly: the body's shape, the AI gate, the installed check on a
// worker, the seat, the save, and the seat once more because the save waited.
Task<Response> post_image(StatePtr st, Request& req) {
  const std::string account = gate(*st, req);
  static constexpr std::array<std::string_view, 1> FIELDS = {"data"};
  const json& body = _builder_fields(req.json_body, FIELDS);
  const json& data = field(body, "data");
  if (!data.is_string() || data.get_ref<const std::string&>().empty())
    throw bad_request("data must be the picture as a data URL (data:image/png;base64,...)");
  ai_gate(*st, account);
  auto installed_job = [st] { return _builder_claude_installed(st->deps); };
  const bool installed = co_await tasks::on_worker(st->pool(), std::move(installed_job));
  if (!installed) throw _BuilderRefusal(409, "no_cli", std::string(NO_CLI_TEXT));
  seat_again(*st, account);
  auto uploads = uploads_of(*st);
  // The data URL is copied into the job, so the worker does not read from the request body while
  // it decodes and stores the picture.
  auto save = [uploads, account, url = data.get<std::string>()]() -> std::pair<std::string, std::optional<Refused>> {
    try {
      return {uploads->save(account, url), std::nullopt};
    } catch (const bc::UploadError& e) {
      return {"", Refused{e.code, e.what()}};
    }
  };
  auto saved = co_await tasks::on_worker(st->pool(), std::move(save));
  // The code "write" means that storing failed, not that the picture broke a rule, so it leaves as
  // a StoreFailure. Every other code is a refusal whose status comes from upload_status.
  if (saved.second && saved.second->code == "write")
    throw StoreFailure("the picture could not be saved: " + saved.second->message);
  if (saved.second) throw _BuilderRefusal(bc::upload_status(saved.second->code), saved.second->code, saved.second->message);
  // A picture saved while the account lost its seat goes before the refusal.
  if (auto refusal = _builder_claude_refusal(st->deps, account)) {
    std::vector<std::string> just_saved = {saved.first};
    auto drop = delete_pictures(*st, uploads, account, std::move(just_saved));
    co_await std::move(drop);
    // This throws the refusal found before the deletion without checking again: the picture has
    // been given up by now, so a seat regained meanwhile must not lead to an answer with its id.
    throw *refusal;
  }
  co_return _builder_json(json{{"ok", true}, {"id", saved.first}});
}

// Steps 4 to 17 of a build request; every refusal here deletes the request's pictures.
Task<Response> build_after_ids(StatePtr st, const Request& req, std::string account, json messages,
                               std::vector<std::string> ids, std::shared_ptr<bc::UploadStore> uploads) {
  // The references taken from the body are used again after several waits, so the request must
  // outlive this coroutine. Whatever the started job needs is copied into the BuildRequest
  // instead.
  const json& body = req.json_body;
  const json& strategy = field(body, "strategy");
  if (!strategy.is_null() && !strategy.is_object()) throw bad_request("strategy must be an object");
  const json& model = field(body, "model");
  const json& effort = field(body, "effort");
  if (!model.is_null() && !model.is_string()) throw _BuilderRefusal(400, "bad_args", "model must be text");
  if (!effort.is_null() && !effort.is_string()) throw _BuilderRefusal(400, "bad_args", "effort must be text");
  // A null model or effort becomes an empty text, so the argument check and the build see text in
  // both cases.
  const json model_text = model.is_null() ? json("") : model;
  const json effort_text = effort.is_null() ? json("") : effort;
  if (std::string why = builder_ai::check_model_args(model_text, effort_text); !why.empty())
    throw _BuilderRefusal(400, "bad_args", why);
  const json& step_in = field(body, "step");
  // A null step means "build". A step that is not text becomes empty and so fails the next check:
  // 3 is refused just like "draft".
  const std::string step = step_in.is_null() ? "build" : step_in.is_string() ? step_in.get<std::string>() : "";
  if (step != "plan" && step != "build") throw bad_request(std::string(bc::STEP_BAD));
  const json& plan = field(body, "plan");
  if (!plan.is_null()) {
    if (!plan.is_object()) throw bad_request("plan must be an object");
    json_out::Style style;
    style.item_sep = ", ";
    style.key_sep = ": ";
    style.ensure_ascii = true;
    if (pyfmt::cp_len(json_out::dump(plan, style)) > BUILDER_PLAN_MAX_CHARS)
      throw bad_request("the plan may hold at most " + std::to_string(BUILDER_PLAN_MAX_CHARS) + " characters");
  }
  ai_gate(*st, account);
  auto installed_job = [st] { return _builder_claude_installed(st->deps); };
  const bool installed = co_await tasks::on_worker(st->pool(), std::move(installed_job));
  if (!installed) throw _BuilderRefusal(409, "no_cli", std::string(NO_CLI_TEXT));
  seat_again(*st, account);

  std::vector<bc::Image> loaded;
  if (!ids.empty()) {
    auto load = [uploads, account, ids]() -> std::pair<std::vector<bc::Image>, std::optional<Refused>> {
      try {
        return {uploads->load(account, ids), std::nullopt};
      } catch (const bc::UploadError& e) {
        return {{}, Refused{e.code, e.what()}};
      }
    };
    auto got = co_await tasks::on_worker(st->pool(), std::move(load));
    if (got.second) {
      seat_again(*st, account);  // a lost seat is the answer, not the picture
      throw _BuilderRefusal(bc::upload_status(got.second->code), got.second->code, got.second->message);
    }
    loaded = std::move(got.first);
  }
  // The sum is over the loaded picture bytes, not the longer data URLs of the uploads. A total
  // equal to the limit passes, and the message shows the limit in whole MiB, rounded down.
  size_t total = 0;
  for (const auto& img : loaded) total += img.bytes.size();
  if (total > bc::IMAGES_TOTAL_MAX_BYTES)
    throw _BuilderRefusal(413, "too_big",
                          "The pictures of one message may hold at most " +
                              std::to_string(bc::IMAGES_TOTAL_MAX_BYTES / MIB) + " MB together.");

  // The rights are read once here and travel inside the request, so the job works with the rights
  // as they stood at its start.
  auto rights_job = [st, account] { return rights_of(*st, account); };
  json rights = co_await tasks::on_worker(st->pool(), std::move(rights_job));
  const auto [root, tf] = _builder_claude_defaults(strategy);
  bc::BuildRequest q;
  q.messages = std::move(messages);
  // Ids and pictures are paired by position, so load has to return the pictures in the order of
  // ids. The double bound keeps the loop inside both lists if their lengths differ.
  for (size_t i = 0; i < ids.size() && i < loaded.size(); ++i) q.images[ids[i]] = loaded[i];
  q.strategy = strategy;
  q.rights = std::move(rights);
  q.model = model_text;
  q.effort = effort_text;
  q.root_default = root;
  q.tf_default = tf;
  std::vector<std::string> roots;
  for (const auto& i : config::INSTRUMENTS()) roots.push_back(i.root);
  q.known_roots = std::move(roots);
  q.canonical_tf = [](std::string_view t) { return config::canonical_timeframe(t); };
  q.timeframes = std::vector<std::string>(config::TIMEFRAME_PRESETS.begin(), config::TIMEFRAME_PRESETS.end());
  q.user = account;
  q.step = step;
  q.plan = plan;
  // The registry, the service and the settings are all fetched before the last seat check, so
  // nothing between that check and the start has to wait.
  auto builds = builds_of(*st);
  auto service = st->service();
  boost::asio::thread_pool* pool = st->deps.pool;
  const config::Settings settings = *st->deps.settings;
  // The job goes on after this request has been answered, so it captures everything by value and
  // holds the service by shared_ptr. A reference to the request or to a local of this coroutine
  // would dangle.
  bc::BuildJobs::CancellableWork work = [q, service, pool, settings, account](bc::BuildJobs::Progress progress,
                                                                              process::CancelToken token) {
    bc::BuildDeps d;
    d.pool = pool;
    d.cli.pool = pool;
    // This token links the registry to the command line run: it comes from BuildJobs with the job
    // and is handed to the CLI options, as progress is handed to the build.
    d.cli.cancel = std::move(token);
    d.progress = std::move(progress);
    d.audit = [service, account](const json& entry) { return service->record_build_run(account, entry); };
    return bc::run_build(settings, q, std::move(d));
  };
  // The request's pictures go with the job, then every picture older than an hour.
  bc::BuildJobs::OnEnd on_end = [uploads, account, ids] {
    uploads->remove(account, ids);
    uploads->sweep();
  };
  seat_again(*st, account);  // no wait between this check and the start
  // From an accepted start on, on_end is what removes the pictures. A start that is turned down
  // becomes a refusal below, and post_build deletes them.
  json started = builds->start(account, std::move(work), std::move(on_end));
  if (field(started, "ok") != json(true)) {
    const json& code_v = field(started, "code");
    // Missing or empty fields get defaults: {ok: false} alone is answered 409 "busy" with the
    // general busy text. Only the code "login" changes the status, to 401.
    const std::string code = code_v.is_string() && !code_v.get<std::string>().empty() ? code_v.get<std::string>() : "busy";
    const json& error_v = field(started, "error");
    const std::string error = error_v.is_string() && !error_v.get<std::string>().empty() ? error_v.get<std::string>()
                                                                                         : std::string(bc::BUILD_BUSY_TEXT);
    json extra = json::object();
    if (field(started, "job").is_string()) extra["job"] = started["job"];
    throw _BuilderRefusal(code == "login" ? 401 : 409, code, error, extra);
  }
  co_return _builder_json(json{{"ok", true}, {"job", started["job"]}, {"state", started["state"]}});
}

// The work is split around the picture ids. Checks up to last_image_ids throw directly, as no ids
// are known yet; from build_after_ids on, a refusal is caught so that the pictures can be deleted
// first.
Task<Response> post_build(StatePtr st, Request& req) {
  const std::string account = gate(*st, req);
  const json& body = _builder_fields(req.json_body, BUILDER_CLAUDE_FIELDS);
  const bc::CheckedMessages checked = bc::check_messages(field(body, "messages"));
  if (!checked.error.empty()) throw bad_request(checked.error);
  std::vector<std::string> ids = bc::last_image_ids(checked.messages);
  auto uploads = uploads_of(*st);
  std::optional<_BuilderRefusal> refused;
  try {
    auto rest = build_after_ids(st, req, account, checked.messages, ids, uploads);
    Response answer = co_await std::move(rest);
    co_return answer;
  } catch (const _BuilderRefusal& r) {
    // The refusal is copied out because co_await is not allowed inside a catch handler, and the
    // deletion has to be awaited.
    refused = r;
  }
  auto drop = delete_pictures(*st, uploads, account, ids);
  co_await std::move(drop);
  // This line is reached only through the catch above, as the try block otherwise returns or lets
  // another exception pass, so refused always holds a value here.
  throw *refused;
}

std::string job_id(const Request& req) {
  const std::string id = req.path_params.str_or("job", "");
  // A missing parameter reads as empty and fails the pattern as well. "0a1b2c3d" passes;
  // "0A1B2C3D" is refused because only lower-case hex digits are accepted.
  if (!BUILDER_JOB_RE(id)) throw bad_request("bad job id");
  return id;
}

Response get_job(const State& st, Request& req) {
  const std::string account = gate(st, req);
  const std::string id = job_id(req);
  // The lookup takes the account along with the id, and an empty result is answered with the one
  // 404, without saying why there is no such job.
  const auto view = builds_of(st)->view(account, id);
  if (!view) throw _BuilderRefusal(404, "no_job", std::string(NO_BUILD));
  return _builder_json(json{{"ok", true}, {"job", *view}});
}

Response delete_job(const State& st, Request& req) {
  const std::string account = gate(st, req);
  const std::string id = job_id(req);
  const auto cancelled = builds_of(st)->cancel(account, id);
  // Only an empty result is a 404. The value inside is not judged here but passed on as
  // "cancelled".
  if (!cancelled) throw _BuilderRefusal(404, "no_job", std::string(NO_BUILD));
  return _builder_json(json{{"ok", true}, {"cancelled", *cancelled}});
}

// ---- wishes -----------------------------------------------------------------------

bool wish_id(std::string_view s) {
  // Accepts 1 to 16 digits without a leading zero, so "0" and "007" are refused. The largest
  // value, 9999999999999999, fits a 64-bit integer, so the std::stoll in delete_wish can neither
  // overflow nor meet a character it cannot read.
  return !s.empty() && s.size() <= 16 && s[0] != '0' &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Task<Response> get_wishes(StatePtr st, Request& req) {
  const std::string account = gate(*st, req);
  auto svc = st->service();
  auto job = [svc, account] { return svc->wishes(account); };
  std::vector<json> rows = co_await tasks::on_worker(st->pool(), std::move(job));
  co_return _builder_json(json{{"ok", true}, {"wishes", rows}, {"max", builder_service::WISHES_MAX}});
}

Task<Response> post_wish(StatePtr st, Request& req) {
  const std::string account = gate(*st, req);
  static constexpr std::array<std::string_view, 3> FIELDS = {"text", "missing", "prompt"};
  const json& body = _builder_fields(req.json_body, FIELDS);
  // The shape is checked on the loop, so a malformed wish is refused without a worker hop or a
  // touch of the store.
  if (std::string why = builder_service::check_wish(body); !why.empty()) throw bad_request(why);
  auto svc = st->service();
  // The init captures copy the three fields, as field returns references into the request body.
  auto job = [svc, account, text = field(body, "text"), missing = field(body, "missing"),
              prompt = field(body, "prompt")] { return svc->add_wish(account, text, missing, prompt); };
  std::optional<json> wish = co_await tasks::on_worker(st->pool(), std::move(job));
  // add_wish can still return nothing for a body that passed check_wish; that is answered as an
  // empty wish, not as a store failure.
  if (!wish) throw bad_request(builder_service::WISH_EMPTY_TEXT);
  co_return _builder_json(json{{"ok", true}, {"wish", *wish}});
}

Task<Response> delete_wish(StatePtr st, Request& req) {
  const std::string account = gate(*st, req);
  const std::string wid = req.path_params.str_or("wid", "");
  if (!wish_id(wid)) throw bad_request("bad wish id");
  auto svc = st->service();
  // The conversion relies on the wish_id check above. The id reaches the service as a JSON number,
  // not as the text from the path.
  auto job = [svc, account, id = std::stoll(wid)] { return svc->delete_wish(account, json(id)); };
  const bool gone = co_await tasks::on_worker(st->pool(), std::move(job));
  if (!gone) throw _BuilderRefusal(404, "not_found", builder_service::WISH_UNKNOWN_TEXT);
  co_return _builder_json(json{{"ok", true}});
}

}  // namespace

namespace internal {

void register_builder_claude_routes(http::Router& router, const StatePtr& st) {
  const auto own_page = st->deps.own_page;
  // The second argument is the failure text handed to framed_route; routes that do not name one
  // use STORE_READ_FAILED.
  auto route = [st](Body body, const char* failed = STORE_READ_FAILED) { return framed_route(st, body, failed); };
  // A picture of 4 MiB is a data part of up to 5596504 characters: every body the
  // upload's own rules judge reaches them; a far larger one is refused while read.
  router.post("/api/builder/claude/images", route(post_image))
      .check_first(own_page)
      .json_any()
      .max_body(BUILDER_IMAGE_BODY_MAX, "A picture may be at most 4 MB.");
  router.post("/api/builder/claude/build", route(post_build)).check_first(own_page).json_any();
  // View and cancel are plain functions that never wait, so they go through loop_route and touch
  // the build registry on the loop that owns it; the coroutine handlers go through route.
  router.get("/api/builder/claude/jobs/{job}", loop_route(st, get_job)).check_first(own_page);
  router.del("/api/builder/claude/jobs/{job}", loop_route(st, delete_job)).check_first(own_page);
  router.get("/api/builder/wishes", route(get_wishes)).check_first(own_page);
  router.post("/api/builder/wishes", route(post_wish, "the wish could not be saved")).check_first(own_page).json_any();
  router.del("/api/builder/wishes/{wid}", route(delete_wish, "the wish could not be deleted")).check_first(own_page);
}

}  // namespace internal

}  // namespace qzv::routes_builder
