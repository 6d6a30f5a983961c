/*
 * Reports the install status of four platform add-ons and installs them on request. Status and
 * install calls run on the worker pool, and standard exceptions they throw become JSON answers
 * rather than failed requests. Three platforms share one status route, driven by a table of
 * function pointers, while Bookmap has its own because its status also depends on the live feed.
 * An install request passes the own-page check, then the JSON body guard, then the reading of the
 * folder, and only then reaches a worker.
 */
#include "app/routes/routes_installers.hpp"

#include <memory>
#include <stdexcept>

#include "http/guard.hpp"
#include "app/tasks.hpp"
#include "core/config.hpp"
#include "platform/json_out.hpp"
#include "setup/atas_install.hpp"
#include "setup/bookmap_install.hpp"
#include "setup/bridge_install.hpp"
#include "setup/mt5_install.hpp"

namespace qzv::routes_installers {

namespace {

using http::Request;
using http::Response;
using http::Task;
using install_common::Context;

struct State {
  InstallerRouteDeps deps;
};
using StatePtr = std::shared_ptr<const State>;

json not_checked() { return json{{"done", false}, {"reason", "not checked yet"}}; }

// An unset callback and one that returns something other than an object both give the "not checked
// yet" record, so the page can rely on an object.
json record_of(const std::function<json()>& f) {
  if (!f) return not_checked();
  json r = f();
  return r.is_object() ? r : not_checked();
}

using StatusFn = json (*)(const Context&);
using InstallFn = install_common::InstallResult (*)(const Context&, std::string_view);

// These wrappers give the platforms' functions one signature each for status and install, so that
// plain pointers to them fit the route table.
json nt_status(const Context& c) { return bridge_install::status(c); }
json mt5_status(const Context& c) { return mt5_install::status(c); }
json atas_status(const Context& c) { return atas_install::status(c); }
install_common::InstallResult nt_install(const Context& c, std::string_view d) { return bridge_install::install(c, d); }
install_common::InstallResult mt5_install_fn(const Context& c, std::string_view d) { return mt5_install::install(c, d); }
install_common::InstallResult atas_install_fn(const Context& c, std::string_view d) { return atas_install::install(c, d); }
install_common::InstallResult bookmap_install_fn(const Context& c, std::string_view d) {
  return bookmap_install::install(c, d);
}

// The status of one platform in a worker, plus `auto` (and for NinjaTrader the clock line).
Task<Response> status_route(StatePtr state, StatusFn fn, int which, Request& req) {
  // The result is not used, so a refusal has to arrive as an exception; the check stands first so
  // that nothing is started for a refused request.
  state->deps.own_page(req);
  Context ctx = state->deps.context;
  auto job = [ctx, fn]() -> json {
    try {
      return fn(ctx);
    } catch (const std::exception& e) {
      return json{{"state", "error"}, {"message", e.what()}};
    }
  };
  json answer = co_await app::on_worker(*state->deps.pool, job);
  const auto& d = state->deps;
  // The selector must agree with the numbers in the registration table: 0 is the bridge, 1 is MT5
  // and any other value falls to ATAS. The record is fetched after the worker is done.
  answer["auto"] = record_of(which == 0 ? d.bridge_auto : which == 1 ? d.mt5_auto : d.atas_auto);
  if (which == 0) {
    ClockLine line = d.clock ? d.clock() : ClockLine{};
    answer["clock"] = line.text;
    answer["clockWarn"] = line.warn;
  }
  co_return Response::json(answer);
}

// The named folder of an install body: text, or missing / null / empty for the
// automatic choice; nullopt for anything else.
std::optional<std::string> dir_of(const json& body) {
  auto it = body.find("dir");
  // An empty string means the automatic choice and nullopt means a wrong type, so callers must
  // test the optional itself and not the text.
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Task<Response> install_route(StatePtr state, InstallFn fn, Request& req) {
  auto dir = dir_of(req.json_body);
  // A folder of the wrong type is answered as a failed install, before any work is queued.
  if (!dir) co_return Response::json(install_common::InstallResult::failure(std::string(TXT_DIR_NOT_TEXT)).to_json());
  Context ctx = state->deps.context;
  // The job owns this string, and the view handed to the installer points into that copy, which
  // lives as long as the call.
  std::string named = *dir;
  auto job = [ctx, fn, named]() -> json {
    try {
      return fn(ctx, named).to_json();
    } catch (const std::exception& e) {
      return install_common::InstallResult::failure(std::string("copy failed: ") + e.what()).to_json();
    }
  };
  json answer = co_await app::on_worker(*state->deps.pool, job);
  co_return Response::json(answer);
}

// The own-page check before the body is looked at.
Task<Response> checked_install(StatePtr state, std::shared_ptr<const http::Handler> inner, Request& req) {
  state->deps.own_page(req);
  // The shared pointer is a by-value parameter, so the coroutine frame keeps the inner handler
  // alive until its answer is complete.
  Response r = co_await (*inner)(req);
  co_return r;
}

std::string listening_of(const config::Settings* settings) {
  if (!settings || !settings->flag("bookmap_enabled")) return "";
  json port = settings->get("bookmap_port");
  // The port setting may be text or a number; 5000 and "5000" both end up as ":5000", without
  // quotes.
  std::string port_text = port.is_string() ? port.get<std::string>() : json_out::compact(port);
  return settings->str("bookmap_host", "") + ":" + port_text;
}

// Turns a loosely typed JSON value into an integer, with 0 for whatever cannot be read. Fractions
// are cut, so 12.9 gives 12, and text is read up to the first non-digit, so "12ab" gives 12; text
// without a leading number or out of range throws inside and ends as 0.
int64_t int_of(const json& v) {
  try {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number()) return static_cast<int64_t>(v.get<double>());
    if (v.is_string()) return std::stoll(v.get<std::string>());
  } catch (...) {
  }
  return 0;
}

Task<Response> bookmap_route(StatePtr state, Request& req) {
  state->deps.own_page(req);
  json feed = state->deps.bookmap_feed ? state->deps.bookmap_feed() : json::object();
  if (!feed.is_object()) feed = json::object();
  // A listening value supplied by the feed wins; the settings only fill the gap.
  if (!feed.contains("listening")) feed["listening"] = listening_of(state->deps.settings);
  // The running version is taken from the feed before the job starts, so the worker gets plain
  // values and never calls the feed callback.
  BookmapRunning r = running_of(feed);
  bookmap_install::Running running{r.version, r.stamp, r.seen_ms};
  Context ctx = state->deps.context;
  auto job = [ctx, running]() -> json {
    try {
      return bookmap_install::status(ctx, running);
    } catch (const std::exception& e) {
      return json{{"state", "error"}, {"message", e.what()}};
    }
  };
  json answer = co_await app::on_worker(*state->deps.pool, job);
  answer["feed"] = feed;
  co_return Response::json(answer);
}

}  // namespace

BookmapRunning running_of(const json& feed) {
  BookmapRunning out;
  if (!feed.is_object()) return out;
  auto connected = feed.find("connected");
  // Only a boolean true counts as connected; a 1 or the text "true" leaves the defaults, so
  // details of a closed connection are not reported as running.
  if (connected == feed.end() || !connected->is_boolean() || !connected->get<bool>()) return out;
  auto text = [&](const char* key) {
    auto it = feed.find(key);
    return it != feed.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out.version = text("version");
  out.stamp = text("stamp");
  auto rx = feed.find("stampRx");
  // The fallback applies when stampRx is missing or null, not when it is 0. With versionRx 1700
  // and no stampRx, seen_ms becomes 1700; with neither it is 0.
  if (rx == feed.end() || rx->is_null()) rx = feed.find("versionRx");
  out.seen_ms = rx == feed.end() ? 0 : int_of(*rx);
  return out;
}

void register_installer_routes(http::Router& router, InstallerRouteDeps deps) {
  // Both are used without a test in the routes, so their absence stops registration; the other
  // callbacks and the settings are tested before use.
  if (!deps.pool || !deps.own_page)
    throw std::invalid_argument("register_installer_routes: pool and own_page are required");
  auto state = std::make_shared<const State>(State{std::move(deps)});

  struct Platform {
    const char* path;
    StatusFn status;
    InstallFn install;
    int which;
  };
  const Platform platforms[] = {{"/api/qzv/bridge", nt_status, nt_install, 0},
                                {"/api/qzv/mt5", mt5_status, mt5_install_fn, 1},
                                {"/api/qzv/atas", atas_status, atas_install_fn, 2}};
  auto add_install = [&](const std::string& path, InstallFn fn) {
    http::Handler body = [state, fn](Request& req) { return install_route(state, fn, req); };
    // The guard wraps the install route and the own-page check wraps the guard, so the check comes
    // first when a request arrives.
    auto inner = std::make_shared<const http::Handler>(guard::json_only(std::string(TXT_BODY_REQUIRED), body));
    router.post(path, http::Handler([state, inner](Request& req) { return checked_install(state, inner, req); }));
  };
  for (const auto& p : platforms) {
    // The handler outlives this loop and the local table, so it captures copies of the pointer and
    // the selector instead of a reference to the entry.
    StatusFn fn = p.status;
    int which = p.which;
    router.get(p.path, http::Handler([state, fn, which](Request& req) { return status_route(state, fn, which, req); }));
    add_install(std::string(p.path) + "/install", p.install);
  }
  router.get("/api/qzv/bookmap", http::Handler([state](Request& req) { return bookmap_route(state, req); }));
  add_install("/api/qzv/bookmap/install", bookmap_install_fn);
}

}  // namespace qzv::routes_installers
