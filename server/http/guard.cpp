/*
 * Decides for each request whether it may reach its handler, through two middlewares and two route
 * wrappers. The factories at the end move their settings into a shared constant object and return
 * a small closure, and the coroutines in the anonymous namespace do the work per request. The
 * middlewares answer a refusal with a ready Response, while the own-page and JSON checks throw
 * http::HttpError before the wrapped handler is called. Synchronous handlers are turned into
 * coroutine handlers first, so each wrapper has a single implementation.
 */
#include "http/guard.hpp"

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/auth_paths.hpp"
#include "platform/crypto.hpp"
#include "platform/host_check.hpp"
#include "platform/json_out.hpp"

namespace qzv::guard {

namespace {

using http::Handler;
using http::Next;
using http::Request;
using http::Response;
using http::Task;

// A bare prefix test without a closing slash, so "/apiary" counts as an API path as well as
// "/api/status".
bool is_api_path(std::string_view path) { return path.starts_with("/api"); }

// The access token the request offers: the header, or the query parameter when
// the header is missing or empty.
std::string_view offered_token(const Request& req) {
  std::string_view header = req.headers.get(TOKEN_HEADER);
  // A non-empty header ends the search, so a wrong header is not rescued by a right query
  // parameter.
  if (!header.empty()) return header;
  const std::string* param = req.query.find(TOKEN_QUERY_PARAM);
  return param ? std::string_view(*param) : std::string_view{};
}

// The guard's own refusal of steps 1 and 2, or nullopt to let the request on.
std::optional<Response> refusal(const GuardConfig& cfg, const Request& req) {
  const bool open = auth::path_is_open(req.path);
  if (open) return std::nullopt;

  // Fetched once per request, so the emptiness test and the comparison below see the same value
  // even if the setting changes in between.
  const std::string token = cfg.auth_token();
  if (!token.empty() && is_api_path(req.path) && !crypto::ct_equal(offered_token(req), token))
    return Response::error(401, DETAIL_UNAUTHORISED);

  if (cfg.login_required()) {
    std::optional<std::string> cookie = req.cookie(SESSION_COOKIE_NAME);
    // A missing or empty cookie is settled without calling session_user. Only the presence of an
    // account counts, not its text.
    bool signed_in = cookie && !cookie->empty() && cfg.session_user(*cookie).has_value();
    if (!signed_in) {
      if (is_api_path(req.path)) return Response::error(401, DETAIL_LOGIN_REQUIRED);
      // 303 makes the browser fetch the login page with GET, whatever method the refused request
      // used.
      return Response::redirect(std::string(LOGIN_PAGE), 303);
    }
  }
  return std::nullopt;
}

void set_security_headers(Response& res) {
  for (const SecurityHeader& h : SECURITY_HEADERS) res.headers.set(h.name, std::string(h.value));
}

// The coroutines take their state as parameters (copied into the frame), so an
// answer in flight never depends on where the router keeps the closure.
Task<Response> run_guard(std::shared_ptr<const GuardConfig> cfg, Request& req, Next next) {
  if (std::optional<Response> refused = refusal(*cfg, req)) co_return std::move(*refused);
  Response res = co_await next(req);
  // Runs after the inner answer is complete, so these values win over what the route set itself.
  set_security_headers(res);
  co_return res;
}

Task<Response> run_host_check(std::shared_ptr<const std::string> bound_host, Request& req, Next next) {
  if (!host_is_own(req, *bound_host)) co_return Response::error(421, DETAIL_UNKNOWN_HOST);
  co_return co_await next(req);
}

struct OwnPageRoute {
  std::string bound_host;
  Handler handler;
};

Task<Response> run_own_page(std::shared_ptr<const OwnPageRoute> route, Request& req) {
  // Throws on refusal, so the line below is reached only by accepted requests.
  own_page_only(req, route->bound_host);
  co_return co_await route->handler(req);
}

struct JsonRoute {
  std::string bad_body_detail;
  Handler handler;
};

Task<Response> run_json_only(std::shared_ptr<const JsonRoute> route, Request& req) {
  // Comes before the look at json_body, so a body that was already parsed does not excuse a wrong
  // Content-Type.
  if (!http::has_json_content_type(req)) throw http::HttpError(400, route->bad_body_detail);
  // A route registered with a JSON body policy already holds the parsed object.
  if (!req.json_body.is_object()) {
    try {
      req.json_body = json_out::parse(req.body, /*allow_nan=*/false, /*skip_bom=*/true);
    } catch (const std::exception&) {
      // A parse failure becomes JSON null, which the object test below refuses together with valid
      // non-objects such as [1].
      req.json_body = nullptr;
    }
    if (!req.json_body.is_object()) {
      req.json_body = nullptr;
      throw http::HttpError(400, route->bad_body_detail);
    }
  }
  co_return co_await route->handler(req);
}

Task<Response> run_sync(std::shared_ptr<const http::SyncHandler> fn, Request& req) { co_return (*fn)(req); }

Handler to_handler(http::SyncHandler h) {
  // Shared, so copies of the returned Handler all call the same function object and its captured
  // state.
  auto fn = std::make_shared<const http::SyncHandler>(std::move(h));
  return [fn](Request& req) { return run_sync(fn, req); };
}

}  // namespace

http::Middleware make_guard(GuardConfig config) {
  // An empty std::function is caught here at set-up instead of throwing std::bad_function_call at
  // a request.
  if (!config.auth_token || !config.login_required || !config.session_user)
    throw std::invalid_argument("the HTTP guard needs the auth_token, login_required and session_user callbacks");
  auto cfg = std::make_shared<const GuardConfig>(std::move(config));
  return [cfg](Request& req, Next next) { return run_guard(cfg, req, next); };
}

bool host_is_own(const Request& req, std::string_view bound_host) {
  std::vector<std::string> own;
  // An empty bound_host adds no name of its own.
  if (!bound_host.empty()) own.emplace_back(bound_host);
  return host_check::host_is_safe(req.headers.get("host"), own);
}

void own_page_only(const Request& req, std::string_view bound_host) {
  if (const std::string* site = req.headers.find("sec-fetch-site")) {
    if (*site != "same-origin" && *site != "none") throw http::HttpError(403, std::string(DETAIL_CROSS_SITE));
  }
  // Must come before the Origin test: a rebinding page sends an Origin that agrees with its own
  // foreign Host, so that comparison means something only once the Host is accepted.
  if (!host_is_own(req, bound_host)) throw http::HttpError(421, std::string(DETAIL_UNKNOWN_HOST));
  if (const std::string* origin = req.headers.find("origin")) {
    std::string_view o = *origin;
    size_t cut = o.rfind("//");
    std::string_view origin_host = cut == std::string_view::npos ? o : o.substr(cut + 2);
    if (origin_host != req.headers.get("host")) throw http::HttpError(403, std::string(DETAIL_CROSS_ORIGIN));
  }
}

std::function<void(const Request&)> own_page_checker(std::string bound_host) {
  return [host = std::move(bound_host)](const Request& req) { own_page_only(req, host); };
}

http::Middleware make_host_check(std::string bound_host) {
  auto host = std::make_shared<const std::string>(std::move(bound_host));
  return [host](Request& req, Next next) { return run_host_check(host, req, next); };
}

Handler own_page(std::string bound_host, Handler handler) {
  if (!handler) throw std::invalid_argument("own_page needs a handler");
  auto route = std::make_shared<const OwnPageRoute>(OwnPageRoute{std::move(bound_host), std::move(handler)});
  return [route](Request& req) { return run_own_page(route, req); };
}

Handler own_page(std::string bound_host, http::SyncHandler handler) {
  // Needed here as well: to_handler wraps even an empty function in a non-empty closure, which
  // would pass the test in the other overload.
  if (!handler) throw std::invalid_argument("own_page needs a handler");
  return own_page(std::move(bound_host), to_handler(std::move(handler)));
}

Handler json_only(std::string bad_body_detail, Handler handler) {
  if (!handler) throw std::invalid_argument("json_only needs a handler");
  auto route = std::make_shared<const JsonRoute>(JsonRoute{std::move(bad_body_detail), std::move(handler)});
  return [route](Request& req) { return run_json_only(route, req); };
}

Handler json_only(std::string bad_body_detail, http::SyncHandler handler) {
  // As in own_page, an empty function has to be caught before to_handler hides it.
  if (!handler) throw std::invalid_argument("json_only needs a handler");
  return json_only(std::move(bad_body_detail), to_handler(std::move(handler)));
}

}  // namespace qzv::guard
