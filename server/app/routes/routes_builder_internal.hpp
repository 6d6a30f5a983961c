#pragma once
// The builder routes' shared frame pieces, for the route files of this module.
#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "app/routes/routes_builder.hpp"
#include "builder/service/builder_service.hpp"
#include "builder/service/builder_store.hpp"
#include "platform/json_out.hpp"
#include "platform/pyfmt.hpp"
#include "platform/tasks.hpp"

namespace qzv::routes_builder::internal {

using http::Request;
using http::Response;
using http::Task;
using builder_service::BuilderService;
using ServicePtr = std::shared_ptr<BuilderService>;

inline bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
inline bool lower_letter(char c) { return c >= 'a' && c <= 'z'; }
inline bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

inline _BuilderRefusal bad_request(std::string error, json extra = json::object()) {
  return _BuilderRefusal(400, "bad_request", std::move(error), std::move(extra));
}

inline _BuilderRefusal not_found(std::string error = builder_service::NOT_FOUND_TEXT, json extra = json::object()) {
  return _BuilderRefusal(404, "not_found", std::move(error), std::move(extra));
}

inline bool allowed_name(Names allowed, std::string_view name) {
  return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

inline const json& field(const json& body, const char* key) {
  static const json none = nullptr;
  if (!body.is_object()) return none;
  auto it = body.find(key);
  return it == body.end() ? none : *it;
}

inline int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct State {
  BuilderRouteDeps deps;
  ServicePtr service() const {
    auto s = deps.service();
    if (!s) throw std::runtime_error("the builder service is not running");
    return s;
  }
  int64_t now() const { return deps.clock ? deps.clock() : wall_ms(); }
  boost::asio::thread_pool& pool() const { return *deps.pool; }
};
using StatePtr = std::shared_ptr<const State>;

// A route that cannot do its work because builder.sqlite failed: answered 503
// {"detail": the sentence}, never the framework's bare server error.
struct StoreFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline Response store_failure_answer(const std::string& detail) {
  Response r = Response::error(503, detail);
  r.headers.set("Cache-Control", "no-store");
  return r;
}

// The sentence of a builder.sqlite that the opening refused, or none.
inline std::optional<std::string> store_refusal(const State& st) {
  auto svc = st.deps.service();
  return svc ? svc->store().refusal() : std::nullopt;
}

// The gate: sign-in (when the station requires it) and unknown query parameters,
// then (unless the route reports the builder's state itself) a refused
// builder.sqlite. The own-page check ran before the body was read (the route's
// first check).
inline std::string gate(const State& st, const Request& req, Names allowed = BUILDER_PARAMS,
                        bool needs_store = true) {
  const std::string user = st.deps.session_user(req);
  if (user.empty() && st.deps.login_required()) throw _BuilderRefusal(401, "login", std::string(BUILDER_LOGIN_MSG));
  std::set<std::string> unknown;
  for (const auto& pair : req.query.pairs())
    if (!allowed_name(allowed, pair.first)) unknown.insert(pair.first);
  if (!unknown.empty()) throw bad_request("unknown parameter '" + *unknown.begin() + "'");
  if (needs_store)
    if (auto why = store_refusal(st)) throw StoreFailure(*why);
  return user;
}

// What a route could not do when builder.sqlite fails under it.
inline constexpr const char* STORE_READ_FAILED = "builder.sqlite could not be read";

// AI work belongs to the account seated at the station (names compared as given).
inline void ai_gate(const State& st, const std::string& account) {
  const auto seated = st.deps.current_account();
  if (account.empty() || !seated || *seated != account)
    throw _BuilderRefusal(403, "seat", builder_service::SEAT_TEXT);
}

inline std::string query_text(const Request& req, std::string_view name) {
  const std::string* v = req.query.find(name);
  return v ? *v : std::string();
}

inline json query_or_null(const Request& req, std::string_view name) {
  const std::string* v = req.query.find(name);
  return v ? json(*v) : json(nullptr);
}

inline void once(const Request& req, std::string_view name) {
  if (req.query.all(name).size() > 1) throw bad_request(std::string(name) + " is given twice");
}

inline std::string signal_root(const Request& req) {
  const std::string root = query_text(req, "root");
  if (!SIGNAL_ROOT_RE(root)) throw bad_request("root must be a market such as NQ");
  return pyfmt::upper_ascii(root);
}

inline json rights_of(const State& st, const std::string& account) {
  return st.deps.rights ? st.deps.rights(account) : json::object();
}

// The 503 answer of a failure of builder.sqlite: a refused file gives its own
// sentence, any other failure "<what the route could not do>: <the reason>".
inline Response store_error_answer(const builder_store::BuilderStoreError& e, const char* failed) {
  if (dynamic_cast<const builder_store::BuilderStoreDamaged*>(&e)) return store_failure_answer(e.what());
  return store_failure_answer(std::string(failed) + ": " + e.what());
}

// Runs a route body; a refusal becomes its answer, a failure of builder.sqlite a 503.
template <class F>
Task<Response> framed(F body, const char* failed = STORE_READ_FAILED) {
  std::optional<Response> refused;
  try {
    auto answer = body();
    Response r = co_await std::move(answer);
    co_return r;
  } catch (const _BuilderRefusal& r) {
    refused = r.response();
  } catch (const StoreFailure& e) {
    refused = store_failure_answer(e.what());
  } catch (const builder_store::BuilderStoreError& e) {
    refused = store_error_answer(e, failed);
  }
  co_return std::move(*refused);
}

using Body = Task<Response> (*)(StatePtr, Request&);
using SyncBody = Response (*)(const State&, Request&);

// A route whose body runs in the frame: a refusal becomes its answer; a failure
// of builder.sqlite answers 503 with `failed` (what the route could not do).
inline http::Handler framed_route(StatePtr st, Body body, const char* failed = STORE_READ_FAILED) {
  return [st, body, failed](Request& req) -> Task<Response> {
    auto run = [st, body, &req] { return body(st, req); };
    auto framed_answer = framed(run, failed);
    co_return co_await std::move(framed_answer);
  };
}

// A route that stays on the event loop (job views and cancels).
inline http::SyncHandler loop_route(StatePtr st, SyncBody body) {
  return [st, body](Request& req) -> Response {
    try {
      return body(*st, req);
    } catch (const _BuilderRefusal& r) {
      return r.response();
    } catch (const StoreFailure& e) {
      return store_failure_answer(e.what());
    }
  };
}

// The routes that reach the AI lifecycle, consent and status (routes_builder_ai.cpp).
void register_builder_ai_routes(http::Router& router, const StatePtr& st);
// The Sync tab's and the older versions' routes (routes_builder_sync.cpp).
void register_builder_sync_routes(http::Router& router, const StatePtr& st);

// The AI Creator's routes and the wish routes (routes_builder_claude.cpp).
void register_builder_claude_routes(http::Router& router, const StatePtr& st);

}  // namespace qzv::routes_builder::internal
