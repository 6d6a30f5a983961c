#pragma once
// The builder window's routes under /api/builder/ and the frame they share: the
// own-page check before the body is read, the gate (sign-in, unknown query
// parameters), the body and id checks, refusals as {ok: false, code, error, ...}
// with their HTTP status, and answers as compact JSON that is never cached and
// never broken (a lone surrogate of an old stored row goes out escaped; what cannot
// be JSON at all is a 500 "internal").
//
// Routes run on the event loop. Service calls that reach builder.sqlite, consent
// files or program files run on the worker pool; job views and cancels stay on the
// loop (the job registries belong to it). Nothing here logs a query (it may carry
// the access token) or a body.
#include <boost/asio/thread_pool.hpp>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "builder/service/builder_library.hpp"
#include "builder/creator/builder_claude.hpp"
#include "builder/service/builder_service.hpp"
#include "core/config.hpp"
#include "http/http_router.hpp"
#include "platform/json_out.hpp"

namespace qzv::routes_builder {

using Names = std::span<const std::string_view>;

// Query parameters every builder route accepts (the guard checks `token`).
inline constexpr std::array<std::string_view, 1> BUILDER_PARAMS = {"token"};
inline constexpr std::array<std::string_view, 3> BUILDER_HISTORY_PARAMS = {"node", "token", "strategy"};
inline constexpr std::array<std::string_view, 6> BUILDER_ALERT_PARAMS = {"acct",  "after", "epoch",
                                                                         "limit", "token", "history"};
inline constexpr std::array<std::string_view, 3> BUILDER_SIGNAL_PARAMS = {"root", "since", "token"};
inline constexpr std::array<std::string_view, 2> BUILDER_LEVELS_PARAMS = {"root", "token"};
inline constexpr std::array<std::string_view, 3> BUILDER_PROVIDER_ORDER = {"claude", "codex", "ollama"};
inline constexpr std::string_view BUILDER_LOGIN_MSG = "sign in first - the Strategie Builder belongs to an account";
inline constexpr std::string_view BUILDER_OFF_MSG =
    "The Strategie Builder is switched off on this station (builder_enabled) - no alerts are checked.";
inline constexpr std::string_view BUILDER_SEATED_ONLY_MSG =
    "Alerts are checked for the account signed in at the station only.";
inline constexpr int64_t AI_HISTORY_LIMIT = 20;
inline constexpr size_t QUERY_VALUE_MAX = 64;
inline constexpr size_t FIELD_NAME_SHOWN = 40;
inline constexpr size_t BOOK_NAME_MAX = 24;
inline constexpr double PAPER_ACCOUNT_MAX = 1000000000.0;
// The AI Creator's build request and its picture upload.
inline constexpr std::array<std::string_view, 6> BUILDER_CLAUDE_FIELDS = {"messages", "strategy", "model",
                                                                          "effort",   "step",     "plan"};
inline constexpr std::array<std::string_view, 2> BUILDER_CLAUDE_STEPS = {"plan", "build"};
inline constexpr size_t BUILDER_PLAN_MAX_CHARS = 20000;
// The upload's body limit: twice a 4 MiB picture's data URL, so that every body
// the picture rules judge reaches them and a far larger one is refused while read.
inline constexpr size_t BUILDER_IMAGE_BODY_MAX = 8 * 1048576;

// Whole-text matchers (a trailing line break never matches).
bool BUILDER_JOB_RE(std::string_view s);      // 8..32 of 0-9 a-f
bool BUILDER_EXAMPLE_RE(std::string_view s);  // optional "ex-", then 1..16 of a-z
bool BUILDER_LIBRARY_RE(std::string_view s);  // [a-z0-9] then up to 23 of [a-z0-9-]
bool SIGNAL_ROOT_RE(std::string_view s);      // 1..12 ASCII letters or digits
bool SIGNAL_SINCE_RE(std::string_view s);     // 1..16 digits
// The HTTP status of a manual AI run's refusal code.
int builder_run_status(std::string_view code);

// A refusal of the frame or of a route: answered as {ok: false, code, error} and the
// extra fields, with the status.
struct _BuilderRefusal : std::runtime_error {
  _BuilderRefusal(int status, std::string code, std::string error, json extra = json::object());
  int status;
  std::string code;
  std::string error;
  json extra;
  http::Response response() const;
};

// The answer: compact UTF-8 without NaN, Cache-Control no-store; a text that is not
// UTF-8 is sent again with non-ASCII (lone surrogates included) escaped; a payload
// that cannot be JSON is logged and answered 500 "internal".
http::Response _builder_json(const json& payload, int status = 200);
http::Response _builder_fail(int status, std::string_view code, std::string_view error,
                             const json& extra = json::object());

// The body when it is an object with allowed fields only; else a refusal.
const json& _builder_fields(const json& body, Names allowed);
// The id when it is a strategy id; else a refusal.
std::string _builder_sid(std::string_view id);
// The message of the first problem of level "error", else the general sentence.
std::string _builder_first_error(const json& problems);
// The catalog's markets: {root, label, group, tick, decimals} in table order.
json _builder_roots();
// What validation needs of the station: the instrument roots and the timeframe reader.
builder_service::VCtx _builder_vctx();
// {claude, codex, ollama} from the AI bridge's provider list (a worker: it looks for
// program files); a failing probe counts as none present.
json _builder_providers(const std::function<json()>& probe);
// The first present provider in BUILDER_PROVIDER_ORDER, or null.
json _builder_first_provider(const json& providers);

// The sync routes' view of the strategy sync runner (routes_builder_sync.hpp).
class BuilderSyncRunner;

struct BuilderRouteDeps {
  // The service now (a lifespan start replaces it: read it at every request).
  std::function<std::shared_ptr<builder_service::BuilderService>()> service;
  boost::asio::thread_pool* pool = nullptr;
  const config::Settings* settings = nullptr;
  // The own-page check (throws http::HttpError).
  std::function<void(const http::Request&)> own_page;
  // The account of the request's session ("" without one), the seated one.
  std::function<std::string(const http::Request&)> session_user;
  std::function<std::optional<std::string>()> current_account;
  std::function<bool()> login_required;
  // The builder rights record of an account (reads consent files: a worker).
  std::function<json(const std::string& account)> rights;
  // The AI bridge's provider list (program files: a worker); empty: the bridge's.
  std::function<json()> providers;
  // Whether the installed Claude tool reads pictures (true, false or null) given
  // the providers, asked only when the tool is present (a worker); empty: null.
  std::function<json(const json& providers)> claude_images;
  // The market context factory of a purpose ("preview", "ai") with frozen rights.
  std::function<builder_service::CtxFactory(const json& rights, const std::string& purpose)> ctx_factory;
  // The feed verdict code of a root now ("" for fresh live prints).
  std::function<std::string(const std::string& root, int64_t now)> feed_code;
  // The phone's station fields {running, paired, seat} of an account.
  std::function<json(const std::string& account)> phone_fields;
  // Whether the calendar service may be asked now.
  std::function<bool()> calendar_allowed;
  // The sync runner's row states (sid -> state) and status chip of an account (a worker).
  std::function<json(const std::string& account)> row_states;
  std::function<json(const std::string& account)> sync_chip;
  // The runner for the Sync tab's routes; null: those routes fail with a 500.
  std::shared_ptr<BuilderSyncRunner> sync;
  // The AI Creator's picture store and its build registry now (a lifespan start
  // makes the registry fresh: read it at every request).
  std::function<std::shared_ptr<builder_claude::UploadStore>()> uploads;
  std::function<std::shared_ptr<builder_claude::BuildJobs>()> claude_jobs;
  // The station clock in epoch ms; empty: the wall clock.
  std::function<int64_t()> clock;
  // The template library; empty: the station's (its web folder).
  std::function<builder_library::Library&()> library;
};

// The station fields of the status answer: {seated, phone, feeds: {calendar}}.
json _builder_station_fields(const BuilderRouteDeps& deps, const std::string& account);

// The AI Creator's route pieces. Whether the Claude tool is present (the provider
// list: a worker); whether it reads pictures (false without it, else its probe
// state: true, false or null before a probe; a worker); the build's default market
// and timeframe from the open strategy (else NQ and 5m); and the seat check
// repeated right before a picture is accepted or a build starts: the account must
// be the seated one by name and by account key.
bool _builder_claude_installed(const BuilderRouteDeps& deps);
json _builder_claude_images(const json& providers);
std::pair<std::string, std::string> _builder_claude_defaults(const json& strategy);
std::optional<_BuilderRefusal> _builder_claude_refusal(const BuilderRouteDeps& deps, const std::string& account);

// Registers every route of this module. Throws std::invalid_argument when service,
// pool, settings, own_page, session_user, current_account or login_required is missing.
void register_builder_routes(http::Router& router, BuilderRouteDeps deps);

}  // namespace qzv::routes_builder
