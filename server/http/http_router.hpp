#pragma once
// The router of the HTTP layer: method and path patterns with {name} segments,
// matched in registration order; a middleware chain around every HTTP request;
// per-route body policies; static files under a prefix. It knows nothing of
// sockets: the server hands it a Request and writes back the Response, and route
// tests call it directly.
//
// Handlers run on the event loop. A handler is either synchronous
// (Response(Request&)) or a coroutine (Task<Response>(Request&)) that may await
// worker jobs; it must not block. In coroutines, keep each co_await in a
// statement of its own ("auto r = co_await f();"): GCC 12 miscompiles
// "if (!(co_await f()))" on a non-trivial result and a temporary lambda in the
// same expression as a co_await.
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_types.hpp"

namespace qzv::http {

template <class T>
using Task = boost::asio::awaitable<T>;

using Handler = std::function<Task<Response>(Request&)>;
using SyncHandler = std::function<Response(Request&)>;

class Router;

// The rest of the chain after one middleware: the next middleware, or the route.
class Next {
 public:
  Task<Response> operator()(Request& req) const;

 private:
  friend class Router;
  Next(const Router* router, size_t index) : router_(router), index_(index) {}
  const Router* router_;
  size_t index_;
};

// Sees every HTTP request (static files and unmatched paths included, websocket
// upgrades not): answers it itself or co_awaits next(req) and may change the answer.
using Middleware = std::function<Task<Response>(Request&, Next)>;

enum class BodyPolicy {
  any,                 // the handler reads req.body as it likes
  json_object,         // a JSON object, else 422 (a non-JSON Content-Type too)
  json_object_or_400,  // a JSON object, else 400 with the route's own sentence
  // No body, or a JSON object (a non-JSON Content-Type too is 422); an empty body
  // reads as the empty object.
  json_object_optional,
  // Any JSON value, sent as JSON (the json_object reader and Content-Type rule);
  // malformed JSON or a non-JSON Content-Type is 422. The handler decides what a
  // value that is no object means.
  json_any,
};

struct Route {
  std::string method;   // "GET" also answers HEAD
  std::string pattern;  // "/api/templates/{kind}/{name}"
  Handler handler;
  BodyPolicy body = BodyPolicy::any;
  std::string bad_body_detail;  // the 400 sentence of json_object_or_400
  // A body limit of the route's own (0: the server's), and the 413 sentence for a
  // larger body. The server applies it while reading, before the body is held.
  size_t body_limit = 0;
  std::string too_large_detail;

  // Demands a JSON object as body: 422 when the body is not one (or when a
  // Content-Type other than JSON is sent). The handler finds it in req.json_body.
  Route& json_object() {
    body = BodyPolicy::json_object;
    return *this;
  }
  // Demands a JSON object as body, answering 400 {"detail": sentence} otherwise.
  Route& json_object_or(std::string sentence) {
    body = BodyPolicy::json_object_or_400;
    bad_body_detail = std::move(sentence);
    return *this;
  }

  // Demands a JSON body of any kind (422 when it is not JSON or not sent as JSON);
  // the handler finds the value in req.json_body.
  Route& json_any() {
    body = BodyPolicy::json_any;
    return *this;
  }

  // A body that may be left out: empty reads as {}, anything else must be a
  // JSON object sent as JSON (422 otherwise).
  Route& json_object_optional() {
    body = BodyPolicy::json_object_optional;
    return *this;
  }

  // A check that runs before the body policy (and so before the handler): it
  // throws HttpError to refuse. The own-page check of routes that move money
  // comes first, so that a foreign page learns nothing from the body's verdict.
  std::function<void(const Request&)> precheck;
  Route& check_first(std::function<void(const Request&)> check) {
    precheck = std::move(check);
    return *this;
  }

  Route& max_body(size_t limit, std::string sentence) {
    body_limit = limit;
    too_large_detail = std::move(sentence);
    return *this;
  }

  // Split pattern: literal segments, or {name} (name kept, is_param true).
  struct Segment {
    std::string text;
    bool is_param = false;
  };
  std::vector<Segment> segments;
};

// Texts of the layer's own answers.
inline constexpr std::string_view DETAIL_NOT_FOUND = "Not Found";
inline constexpr std::string_view DETAIL_METHOD_NOT_ALLOWED = "Method Not Allowed";
inline constexpr std::string_view DETAIL_INTERNAL_ERROR = "Internal Server Error";
inline constexpr std::string_view DETAIL_BODY_NOT_JSON = "request body is not valid JSON";
inline constexpr std::string_view DETAIL_BODY_NOT_OBJECT = "request body must be a JSON object";
inline constexpr std::string_view DETAIL_BODY_CONTENT_TYPE = "request body must be sent as application/json";

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Routes are tried in the order they are added; the first whose method and
  // pattern match answers. A pattern segment "{name}" matches one non-empty
  // segment. References stay valid while the router lives.
  Route& add(std::string method, std::string pattern, Handler handler);
  Route& add(std::string method, std::string pattern, SyncHandler handler);
  template <class F>
  Route& get(std::string pattern, F&& f) { return add("GET", std::move(pattern), wrap(std::forward<F>(f))); }
  template <class F>
  Route& post(std::string pattern, F&& f) { return add("POST", std::move(pattern), wrap(std::forward<F>(f))); }
  template <class F>
  Route& put(std::string pattern, F&& f) { return add("PUT", std::move(pattern), wrap(std::forward<F>(f))); }
  template <class F>
  Route& del(std::string pattern, F&& f) { return add("DELETE", std::move(pattern), wrap(std::forward<F>(f))); }

  // Serves the files below folder under prefix ("/static/"), at this place in the
  // route order: GET and HEAD only, content type by extension, 404 for a missing
  // file, a folder, or any path that would leave the folder (".." segments,
  // absolute paths, symbolic links pointing outside).
  void static_files(std::string prefix, std::filesystem::path folder);

  // Middleware runs in the order added, the first outermost.
  void use(Middleware middleware);

  // The whole chain for one request. Never throws: an HttpError becomes its
  // answer, any other exception a logged 500.
  Task<Response> handle(Request& req) const;
  // Runs handle to completion on a private event loop: for tests and tools.
  Response call(Request& req) const;
  Response call(Request&& req) const { return call(req); }

  const std::deque<Route>& routes() const { return routes_; }
  // The route that will answer this method and path (static mounts and routes
  // tried in table order), or nullptr: for limits applied before the body is read.
  const Route* route_for(std::string_view method, std::string_view path) const;

 private:
  friend class Next;
  struct StaticMount {
    std::string prefix;
    std::filesystem::path folder;
  };
  // One entry of the ordered table: a route or a static mount.
  struct Entry {
    Route* route = nullptr;
    const StaticMount* mount = nullptr;
  };

  static Handler wrap(Handler h) { return h; }
  static Handler wrap(SyncHandler h);
  template <class F>
  static Handler wrap(F&& f) {
    if constexpr (std::is_convertible_v<F, Handler>)
      return Handler(std::forward<F>(f));
    else
      return wrap(SyncHandler(std::forward<F>(f)));
  }

  Task<Response> run_chain(Request& req, size_t index) const;
  Task<Response> dispatch(Request& req) const;
  Response serve_static(const StaticMount& mount, Request& req) const;

  std::deque<Route> routes_;
  std::deque<StaticMount> mounts_;
  std::vector<Entry> table_;
  std::vector<Middleware> middleware_;
};

// Media type of a file name by its extension (text types with "; charset=utf-8").
std::string content_type_for(const std::filesystem::path& file);

}  // namespace qzv::http
