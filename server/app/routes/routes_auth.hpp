#pragma once
// The sign-in, sign-out and session routes of the pages:
//   POST /api/qzv/login    {user, password, accept_legal} -> {ok, offline} + cookie
//   POST /api/qzv/logout   -> {ok: true}, cookie deleted
//   GET  /api/qzv/session  -> {required, version, user}
// The hub calls, the password key derivation (up to 1,000,000 PBKDF2 rounds) and
// the consent records run on the worker pool, never on the event loop.
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "http/http_router.hpp"
#include "http/http_types.hpp"
#include "core/auth.hpp"

namespace qzv::routes_auth {

// What the routes call besides the sign-in manager. own_page and the two consent
// callbacks are required; every other hook may be empty (its service is not part
// of this build).
struct AuthRouteDeps {
  auth::AuthManager* auth = nullptr;
  boost::asio::thread_pool* pool = nullptr;
  // The own-page check: returns, or throws http::HttpError.
  std::function<void(const http::Request&)> own_page;
  // Whether the account accepted the current terms (blocking: runs on a worker).
  std::function<bool(const std::string& user)> legal_accepted;
  // Records the acceptance with the device identifier (blocking: runs on a
  // worker); throws with the reason when it cannot be recorded.
  std::function<void(const std::string& user, const std::string& hwid)> legal_record;

  // An account leaves the seat (another account signed in): its running
  // analytics AI job is cancelled.
  std::function<void(const std::string& user)> cancel_analytics_job;
  // Its builder AI runs and AI creator build are cancelled.
  std::function<void(const std::string& user)> cancel_builder_user;
  // The strategy sync forgets the account (sign_out) / learns of a sign-in.
  std::function<void(const std::string& user)> sync_sign_out;
  std::function<void(const std::string& user, bool offline)> sync_note_login;
  // Brings the outside data services in line with the seated account's consents.
  std::function<http::Task<void>()> feeds_sync;
  // Stops the phone tunnel, then the phone server.
  std::function<http::Task<void>()> stop_phone;
  // Cancels every running analytics AI job.
  std::function<void()> cancel_all_analytics_jobs;
};

inline constexpr std::string_view LOGIN_PATH = "/api/qzv/login";
inline constexpr std::string_view LOGOUT_PATH = "/api/qzv/logout";
inline constexpr std::string_view SESSION_PATH = "/api/qzv/session";

// The Set-Cookie values of a new session and of its deletion.
std::string session_cookie(std::string_view token);
std::string deleted_session_cookie();

// Registers the three routes. Throws std::invalid_argument when a required
// dependency is missing.
void register_auth_routes(http::Router& router, AuthRouteDeps deps);

}  // namespace qzv::routes_auth
