/*
 * Relays the support thread and the changelog between the page and the account hub. A support
 * request passes the own-page check, then the session lookup, and only then does a pool worker
 * make the hub call while the coroutine waits. A failed hub call comes back from the worker as a
 * short kind string and is answered as JSON with ok false, not as an error status. The handlers
 * share one State, which holds the dependencies and the changelog cache.
 */
#include "app/routes/routes_support.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>

#include "app/tasks.hpp"
#include "core/config.hpp"
#include "core/support.hpp"

namespace qzv::routes_support {

namespace {

using http::Request;
using http::Response;
using http::Task;

// Puts the kind in place of the first %s, so "no connection" gives "the support server is not
// reachable (no connection)". The text must contain %s, or replace throws std::out_of_range.
std::string unreachable(std::string_view kind) {
  std::string out(support::TXT_UNREACHABLE);
  out.replace(out.find("%s"), 2, kind);
  return out;
}

struct State {
  SupportRouteDeps deps;
  support::ChangelogCache changelog;
  double now() const {
    if (deps.now_s) return deps.now_s();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  // The cookie session's account, or 401 "sign in first".
  std::string account(const Request& req) const {
    auto user = deps.auth->session_user(req.cookie(auth::SESSION_COOKIE).value_or(""));
    if (!user) throw http::HttpError(401, std::string(support::TXT_SIGN_IN_FIRST));
    return *user;
  }
};

// Turns a caught exception into the text shown to the page: a HubError gives its own kind, another
// std::exception gives "error". The pointer must hold an exception.
std::string failure_kind(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const auth::HubError& h) {
    return h.kind_name;
  } catch (const std::exception&) {
    return "error";
  }
}

}  // namespace

void register_support_routes(http::Router& router, SupportRouteDeps deps) {
  if (!deps.auth || !deps.settings || !deps.pool || !deps.own_page)
    throw std::invalid_argument("register_support_routes: auth, settings, pool and own_page are required");
  auto state = std::make_shared<State>();
  state->deps = std::move(deps);

  router.get(std::string(MESSAGES_PATH), [state](Request& req) -> Task<Response> {
    state->deps.own_page(req);
    std::string user = state->account(req);
    int64_t since = std::max<int64_t>(0, req.query.int_or("since", 0));
    auth::AuthManager* manager = state->deps.auth;
    // The job catches its own exceptions, so a failed hub call becomes a value and the route can
    // still answer 200. It captures copies, not the request.
    auto job = [manager, user, since]() -> std::pair<json, std::string> {
      try {
        return {manager->support(user, "", since), ""};
      } catch (...) {
        return {json(), failure_kind(std::current_exception())};
      }
    };
    std::pair<json, std::string> got = co_await app::on_worker(*state->deps.pool, std::move(job));
    const json& answer = got.first;
    const std::string& failed = got.second;
    if (!failed.empty())
      co_return Response::json(
          {{"ok", false}, {"messages", json::array()}, {"user", user}, {"error", unreachable(failed)}});
    // Only an explicit false counts as not allowed; a missing or wrongly typed allowed reads as
    // true, and the other two fields fall back to an empty list or text.
    auto messages = answer.find("messages");
    auto allowed = answer.find("allowed");
    auto notice = answer.find("notice");
    co_return Response::json(
        {{"ok", true},
         {"user", user},
         {"messages", messages != answer.end() && messages->is_array() ? *messages : json::array()},
         {"allowed", !(allowed != answer.end() && allowed->is_boolean() && !allowed->get<bool>())},
         {"notice", notice != answer.end() && notice->is_string() ? *notice : json("")},
         {"maxWords", support::SUPPORT_MAX_WORDS}});
  });

  router.post(std::string(SEND_PATH), [state](Request& req) -> Task<Response> {
    state->deps.own_page(req);
    std::string user = state->account(req);
    auto it = req.json_body.find("body");
    support::QuestionCheck check = support::check_question(it != req.json_body.end() ? *it : json());
    if (!check.ok) throw http::HttpError(400, check.error);
    auth::AuthManager* manager = state->deps.auth;
    std::string question = check.text;
    auto job = [manager, user, question]() -> std::string {
      try {
        manager->support(user, question);
        return {};
      } catch (...) {
        return failure_kind(std::current_exception());
      }
    };
    std::string failed = co_await app::on_worker(*state->deps.pool, std::move(job));
    if (!failed.empty()) co_return Response::json({{"ok", false}, {"error", unreachable(failed)}});
    co_return Response::json({{"ok", true}});
  }).json_object();

  router.get(std::string(CHANGELOG_PATH), [state](Request&) -> Task<Response> {
    if (state->changelog.stale(state->now())) {
      std::string url = state->deps.settings->str("qzv_hub_url");
      auto job = [url] { return support::fetch_changelog(url); };
      json entries = co_await app::on_worker(*state->deps.pool, std::move(job));
      // The clock is read again after the fetch, so the entries age from their arrival, not from
      // the start of the request.
      state->changelog.store(state->now(), std::move(entries));
    }
    co_return Response::json(
        {{"version", std::string(config::QZV_VERSION)}, {"entries", state->changelog.entries()}});
  });
}

}  // namespace qzv::routes_support
