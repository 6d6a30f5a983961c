/*
 * Signs accounts in and out of the station and reports who is signed in. A login passes the
 * own-page check, the legal consent and the password check in that order; only then does the
 * account take the single seat, and work left by a different previous account is stopped before
 * the session cookie is sent. A logout empties the seat first and then stops what the seated
 * account and the session's account had running. Consent lookups, password checks and consent
 * records run on the worker pool while the coroutine waits. The routes share one constant set of
 * dependencies, kept alive by shared pointers.
 */
#include "app/routes/routes_auth.hpp"

#include <memory>
#include <stdexcept>

#include "app/tasks.hpp"
#include "core/config.hpp"
#include "core/hwid.hpp"
#include "core/user_key.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::routes_auth {

namespace {

using http::Request;
using http::Response;
using http::Task;

// A field read as text: missing or null is empty.
std::string text_field(const json& body, const char* key) {
  // A value that is neither text nor null comes back as its compact JSON, so a password sent as
  // the number 1234 is read as "1234".
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return json_out::compact(*it);
}

// A field read as a flag: missing, null, false, 0 and empty values are not set.
bool flag_field(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  // Text counts by being empty or not, and its content is not interpreted.
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_array() || it->is_object()) return !it->empty();
  return false;
}

std::string session_token(const Request& req) { return req.cookie(auth::SESSION_COOKIE).value_or(""); }

// Declared ahead because register_auth_routes uses both, while their bodies stand further down
// inside the region where a compiler warning is switched off.
Task<Response> login_route(std::shared_ptr<const AuthRouteDeps> deps, Request& req);
Task<Response> logout_route(std::shared_ptr<const AuthRouteDeps> deps, Request& req);

}  // namespace

// The token is inserted without quoting or escaping, so it must consist of characters that a
// cookie value may hold.
std::string session_cookie(std::string_view token) {
  return std::string(auth::SESSION_COOKIE) + "=" + std::string(token) + "; HttpOnly; Max-Age=" +
         std::to_string(auth::SESSION_MAX_AGE_S) + "; Path=/; SameSite=Lax";
}

// A browser replaces a cookie only if name and path match, so Path=/ must stay the same as in
// session_cookie or the old cookie would survive.
std::string deleted_session_cookie() {
  return std::string(auth::SESSION_COOKIE) +
         "=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Max-Age=0; Path=/; SameSite=Lax";
}

void register_auth_routes(http::Router& router, AuthRouteDeps deps_in) {
  // A missing required part fails at registration instead of at the first request. The other
  // callbacks are optional and are tested before each call.
  if (!deps_in.auth || !deps_in.pool || !deps_in.own_page || !deps_in.legal_accepted || !deps_in.legal_record)
    throw std::invalid_argument("register_auth_routes: auth, pool, own_page and the consent callbacks are required");
  auto deps = std::make_shared<const AuthRouteDeps>(std::move(deps_in));

  router.post(std::string(LOGIN_PATH), [deps](Request& req) { return login_route(deps, req); }).json_object();
  router.post(std::string(LOGOUT_PATH), [deps](Request& req) { return logout_route(deps, req); });
  router.get(std::string(SESSION_PATH), [deps](Request& req) -> Response {
    deps->own_page(req);
    // Without a cookie the token is empty. A token without a session gives a null user, not an
    // error.
    auto user = deps->auth->session_user(session_token(req));
    return Response::json({{"required", deps->auth->required()},
                           {"version", std::string(config::QZV_VERSION)},
                           {"user", user ? json(*user) : json(nullptr)}});
  });
}

namespace {

// GCC 12 reports Asio's coroutine frame allocator (aligned new through the
// thread's recycling cache, matching delete) as mismatched in this ramp: a false
// positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

Task<Response> login_route(std::shared_ptr<const AuthRouteDeps> deps, Request& req) {
  // The result of own_page is not looked at, so it can refuse a request only by throwing. It
  // therefore comes before anything is read or changed.
  deps->own_page(req);
  const json& body = req.json_body;
  std::string user = text_field(body, "user");
  std::string password = text_field(body, "password");
  bool accept_legal = flag_field(body, "accept_legal");
  // The stripped name serves the consent, the seat and the comparison with the previous account,
  // while login() receives the text as typed.
  std::string name = pyfmt::strip(user);
  auto& pool = *deps->pool;

  // The job gets its own copies of the callback and the name, so it does not reach into the
  // request from a worker thread.
  auto legal_accepted = deps->legal_accepted;
  // Jobs are named before they are awaited: GCC 12 mishandles a temporary
  // lambda in a full-expression that also holds a co_await.
  auto ask_legal = [legal_accepted, name] {
    try {
      return legal_accepted(name);
    } catch (...) {
      return false;  // an unreadable record counts as no acceptance
    }
  };
  bool accepted = co_await app::on_worker(pool, std::move(ask_legal));
  // Either an earlier record or this request's flag is enough. Without both the reply is sent
  // before the password is tried, and legal_required tells this case from a wrong password.
  if (!accepted && !accept_legal) {
    co_return Response::json({{"ok", false},
                              {"legal_required", true},
                              {"error", std::string(auth::LEGAL_REQUIRED_TEXT)}},
                             403);
  }

  auth::AuthManager* manager = deps->auth;
  auto sign_in = [manager, user, password] { return manager->login(user, password); };
  auth::LoginResult result = co_await app::on_worker(pool, std::move(sign_in));
  if (!result.ok) co_return Response::json({{"ok", false}, {"error", result.error}}, 401);

  // Recorded only after the password was accepted, so a failed login leaves no consent under that
  // name. A failure to record is logged and does not stop the login.
  if (!accepted) {
    auto legal_record = deps->legal_record;
    auto record = [legal_record, name, manager]() -> std::string {
      try {
        legal_record(name, manager->machine_id());
        return {};
      } catch (const std::exception& e) {
        // An empty result means success, so an exception with an empty text needs a replacement or
        // its failure would go unnoticed.
        return e.what()[0] ? std::string(e.what()) : std::string("unknown error");
      } catch (...) {
        return "unknown error";
      }
    };
    std::string error = co_await app::on_worker(pool, std::move(record));
    if (!error.empty())
      log::get("qzv.legal")->warn("consent for {} not recorded: {}", pyfmt::quote(name), error);
  }

  // Read before seat() puts the new name in its place.
  auto previous = manager->seated();
  manager->seat(name);
  // Keys are compared instead of the typed names, so an account that signs in again under another
  // spelling of the same key does not cancel its own work.
  if (previous && !previous->empty() && user_key::user_key(*previous) != user_key::user_key(name)) {
    if (deps->cancel_analytics_job) deps->cancel_analytics_job(*previous);
    if (deps->cancel_builder_user) deps->cancel_builder_user(*previous);
    if (deps->sync_sign_out) deps->sync_sign_out(*previous);
    // The previous account's phones must not go on trading on this account's seat.
    if (deps->stop_phone) co_await deps->stop_phone();
  }
  if (deps->sync_note_login) deps->sync_note_login(name, result.offline);
  if (deps->feeds_sync) co_await deps->feeds_sync();

  Response r = Response::json({{"ok", true}, {"offline", result.offline}});
  r.headers.add("Set-Cookie", session_cookie(result.token));
  co_return r;
}

Task<Response> logout_route(std::shared_ptr<const AuthRouteDeps> deps, Request& req) {
  deps->own_page(req);
  auth::AuthManager* manager = deps->auth;
  std::string token = session_token(req);
  // Both names are read before logout() and unseat(), after which they could no longer be asked
  // for.
  std::string seated = manager->seated().value_or("");
  std::string session_name = manager->session_user(token).value_or("");
  manager->logout(token);
  manager->unseat();
  std::vector<std::string> names;
  // The seated account and the cookie's account can differ, and then both are stopped. Names with
  // the same key are handled once.
  for (const std::string& n : {seated, session_name}) {
    if (n.empty()) continue;
    bool seen = false;
    for (const auto& m : names) seen = seen || user_key::user_key(m) == user_key::user_key(n);
    if (!seen) names.push_back(n);
  }
  for (const auto& n : names) {
    if (deps->cancel_builder_user) deps->cancel_builder_user(n);
    if (deps->sync_sign_out) deps->sync_sign_out(n);
  }
  if (deps->stop_phone) co_await deps->stop_phone();
  if (deps->feeds_sync) co_await deps->feeds_sync();
  // This covers the jobs of all accounts, which is why the loop above cancels none by name.
  if (deps->cancel_all_analytics_jobs) deps->cancel_all_analytics_jobs();
  Response r = Response::json({{"ok", true}});
  r.headers.add("Set-Cookie", deleted_session_cookie());
  co_return r;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

}  // namespace qzv::routes_auth
