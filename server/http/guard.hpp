#pragma once
// The guard of the HTTP surface. The server listens on 127.0.0.1, where any page
// open in the user's browser can reach it, so three layers keep it to the
// station's own pages and signed-in users:
//  - the guard middleware (every HTTP request): the optional access token for
//    /api paths, the sign-in requirement, and the security headers on every
//    answer it passes on;
//  - the open paths of auth_paths.hpp, which need neither;
//  - the own-page check, which every route that changes or reveals state runs
//    first (wrap its handler in own_page).
// The Host check (make_host_check) runs on every HTTP request as well, so that a
// foreign site whose name briefly resolves to 127.0.0.1 (DNS rebinding) reads
// nothing, not even the pages.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_router.hpp"
#include "http/http_types.hpp"

namespace qzv::guard {

// Where the access token may be given: this header, or when it is missing or
// empty, this query parameter.
inline constexpr std::string_view TOKEN_HEADER = "x-auth-token";
inline constexpr std::string_view TOKEN_QUERY_PARAM = "token";
// The session cookie set at sign-in.
inline constexpr std::string_view SESSION_COOKIE_NAME = "qzv_session";
inline constexpr std::string_view LOGIN_PAGE = "/login";

inline constexpr std::string_view DETAIL_UNAUTHORISED = "unauthorised";
inline constexpr std::string_view DETAIL_LOGIN_REQUIRED = "qzv login required";
inline constexpr std::string_view DETAIL_CROSS_SITE = "cross-site request refused";
inline constexpr std::string_view DETAIL_UNKNOWN_HOST = "unknown host";
inline constexpr std::string_view DETAIL_CROSS_ORIGIN = "cross-origin request refused";

struct SecurityHeader {
  std::string_view name;
  std::string_view value;
};

// Set on every answer the guard passes on, replacing fields of the same name.
inline constexpr std::array<SecurityHeader, 4> SECURITY_HEADERS = {{
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
     "script-src 'self'; connect-src 'self' ws: wss:; font-src 'self'; media-src 'self' data: blob:; "
     "object-src 'none'; base-uri 'none'; frame-ancestors 'none'"},
}};

// What the guard reads at every request; callbacks, because the setting and the
// session table change while the server runs. All three must be set.
struct GuardConfig {
  // The access token for /api paths; empty switches the token check off.
  std::function<std::string()> auth_token;
  // Whether sign-in is required (read at every request).
  std::function<bool()> login_required;
  // The account of the session with that token, or nullopt.
  std::function<std::optional<std::string>(std::string_view token)> session_user;
};

// The guard middleware, in this order:
//  1. with an access token set, a non-open path starting with "/api" must carry
//     it (header x-auth-token, else query parameter token; compared in constant
//     time), else 401 {"detail": "unauthorised"};
//  2. with sign-in required, a non-open path needs the cookie of an open session,
//     else 401 {"detail": "qzv login required"} for paths starting with "/api"
//     and 303 to "/login" without a body for all others;
//  3. otherwise the request goes on, and SECURITY_HEADERS are set on its answer.
// The refusals of steps 1 and 2 carry no security headers. Nothing is logged (the
// token never reaches a log). Throws std::invalid_argument when a callback is
// missing.
http::Middleware make_guard(GuardConfig config);

// Whether the Host header names this machine, with the address the server socket
// is bound to as the one additional own name.
bool host_is_own(const http::Request& req, std::string_view bound_host);

// The own-page check. Returns when the request comes from the station's own pages
// (or from a client that is no browser: no Sec-Fetch-Site and no Origin, as the
// desktop shell or curl); otherwise throws http::HttpError:
//  - Sec-Fetch-Site present and neither "same-origin" nor "none":
//    403 "cross-site request refused";
//  - Host not naming this machine (host_is_own): 421 "unknown host";
//  - Origin present and the part after its last "//" not exactly the Host header
//    (an Origin of "null" therefore fails): 403 "cross-origin request refused".
void own_page_only(const http::Request& req, std::string_view bound_host);

// own_page_only bound to the server's address, for route modules that take the
// check as a callback.
std::function<void(const http::Request&)> own_page_checker(std::string bound_host);

// Middleware for every HTTP request: a Host that does not name this machine is
// answered 421 {"detail": "unknown host"}. Register it before the guard.
http::Middleware make_host_check(std::string bound_host);

// Marks a route as one that changes or reveals state: the own-page check runs
// before the handler, its refusal is the route's answer.
http::Handler own_page(std::string bound_host, http::Handler handler);
http::Handler own_page(std::string bound_host, http::SyncHandler handler);

// For routes that demand a JSON object as body with their own 400 sentence: a
// Content-Type other than application/json (parameters and case ignored), a body
// that is not JSON or not an object are answered 400 {"detail": sentence}; the
// handler finds the object in req.json_body. Register the route with the default
// body policy and wrap it as own_page(host, json_only(sentence, handler)) so that
// the own-page check comes first.
http::Handler json_only(std::string bad_body_detail, http::Handler handler);
http::Handler json_only(std::string bad_body_detail, http::SyncHandler handler);

}  // namespace qzv::guard
