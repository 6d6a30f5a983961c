/*
 * Serves the setup pages: the account hub address, the update channel, and the screenshot folder
 * and uploads. register_setup_routes checks the dependencies, puts them in one shared State and
 * binds a coroutine handler to each path. Each handler calls own_page before anything else, then
 * checks its input and hands network or file work to the worker pool, awaiting the result before
 * it builds the JSON reply. Malformed requests end in an HttpError, while many failures of the
 * work itself come back as a normal reply with "ok" false.
 */
#include "app/routes/routes_setup.hpp"

#include <stdexcept>

#include "app/tasks.hpp"
#include "core/auth.hpp"
#include "core/config.hpp"
#include "platform/pyfmt.hpp"
#include "platform/u8path.hpp"
#include "setup/hub_address.hpp"
#include "setup/screenshot.hpp"
#include "setup/update_channel.hpp"

namespace qzv::routes_setup {

namespace {

using http::Request;
using http::Response;
using http::Task;

// One instance is shared by all the handlers. Each coroutine takes the shared_ptr by value, so its
// frame keeps the dependencies alive while it waits for a worker.
struct State {
  SetupRouteDeps deps;
};

// Keeps only what stands before the first semicolon, so "Image/PNG; q=1" becomes "image/png".
// Without a semicolon find gives npos and substr takes the whole text.
std::string media_type(std::string_view content_type) {
  return pyfmt::lower_ascii(pyfmt::strip(content_type.substr(0, content_type.find(';'))));
}

// The whole-number division rounds down, and max keeps a limit under one mebibyte from being shown
// as 0. TXT_TOO_LARGE must contain "%d": otherwise find gives npos and replace throws
// std::out_of_range.
std::string too_large_text() {
  std::string out(TXT_TOO_LARGE);
  size_t mb = std::max<size_t>(1, screenshots::MAX_BYTES / 1048576);
  out.replace(out.find("%d"), 2, std::to_string(mb));
  return out;
}

// A Content-Length of digits only above the limit.
bool declared_too_large(std::string_view length, size_t limit) {
  std::string text = pyfmt::strip(length);
  if (text.empty()) return false;
  uint64_t n = 0;
  // Testing n before each multiplication keeps it from growing past ten times the limit plus nine,
  // so a very long number cannot wrap round to a small one. With a limit of 100, "100" gives
  // false, "1000" is caught by the final comparison, and "10000" returns true at its fifth digit.
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (n > limit) return true;  // already over; no need to read further digits
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n > limit;
}

// ---------------------------------------------------------------------------
// Account hub address

Task<Response> get_hub(std::shared_ptr<State> state, Request& req) {
  // Nothing is examined after this call, so own_page can stop a request only by throwing. It has
  // to stay ahead of any read or change of settings.
  state->deps.own_page(req);
  int64_t probe = req.query.int_or("probe", 0);
  json answer = hub_address::hub_state(*state->deps.settings);
  // The stored address is reported without network traffic unless the query asks for a probe. The
  // url is copied into the job, so the worker does not touch this coroutine's JSON.
  if (probe != 0) {
    std::string url = answer["url"].get<std::string>();
    auto job = [url] { return hub_address::probe_hub(url); };
    hub_address::ProbeResult result = co_await app::on_worker(*state->deps.pool, std::move(job));
    answer["probe"] = result.to_json();
  }
  co_return Response::json(answer);
}

Task<Response> post_hub(std::shared_ptr<State> state, Request& req) {
  state->deps.own_page(req);
  const json& body = req.json_body;
  // Turns a missing key into JSON null, so clean_hub_url and truthy handle absent and null alike.
  // The contains test is needed because operator[] on a const json must not be given an absent
  // key.
  auto field = [&body](const char* key) { return body.contains(key) ? body[key] : json(nullptr); };
  hub_address::CleanResult clean = hub_address::clean_hub_url(field("url"));
  if (!clean.ok) throw http::HttpError(400, clean.error);
  const bool test = hub_address::truthy(field("test"));
  const bool force = hub_address::truthy(field("force"));
  const std::string url = clean.url;

  auto job = [url] { return hub_address::probe_hub(url); };
  hub_address::ProbeResult probe = co_await app::on_worker(*state->deps.pool, std::move(job));
  // A test ends here with "ok" true even if the probe failed; the caller reads the outcome from
  // "probe". Nothing has been changed at this point.
  if (test)
    co_return Response::json({{"ok", true}, {"url", url}, {"probe", probe.to_json()}, {"saved", false}});
  // An address that does not answer is refused unless "force" is set, which allows a hub that is
  // down for now to be entered.
  if (!probe.ok && !force) {
    std::string error = probe.error.empty() ? std::string(hub_address::TXT_NO_ANSWER) : probe.error;
    co_return Response::json(
        {{"ok", false}, {"url", url}, {"probe", probe.to_json()}, {"saved", false}, {"error", error}});
  }
  // Taken over first, written second: a failed write leaves the running server
  // on the new address and the next start on the old one.
  hub_address::take_over(*state->deps.settings, *state->deps.auth, url);
  std::filesystem::path file = state->deps.config_file;
  auto save = [url, file] { return config::save_tunables(json{{"qzv_hub_url", url}}, file); };
  // A failed write still gives "ok" true, because the new address is already in use; only "saved"
  // tells the caller that it was not stored.
  bool saved = co_await app::on_worker(*state->deps.pool, std::move(save));
  co_return Response::json({{"ok", true}, {"url", url}, {"probe", probe.to_json()}, {"saved", saved}});
}

// ---------------------------------------------------------------------------
// Update channel

Task<Response> get_update_channel(std::shared_ptr<State> state, Request& req) {
  state->deps.own_page(req);
  int64_t probe = req.query.int_or("probe", 0);
  std::filesystem::path file = state->deps.update_channel_file;
  auto read = [file] { return update_channel::state(file); };
  json answer = co_await app::on_worker(*state->deps.pool, std::move(read));
  if (probe != 0) {
    // The hub list is fetched per request, before the job starts. The job holds its own reference
    // to the cache, which is shared between requests.
    std::vector<std::string> hubs = state->deps.update_hubs();
    std::shared_ptr<update_channel::ProbeCache> cache = state->deps.probe;
    auto ask = [cache, hubs] { return cache->probe(hubs); };
    json result = co_await app::on_worker(*state->deps.pool, std::move(ask));
    answer["probe"] = std::move(result);
  }
  co_return Response::json(answer);
}

Task<Response> post_update_channel(std::shared_ptr<State> state, Request& req) {
  state->deps.own_page(req);
  if (!http::has_json_content_type(req)) throw http::HttpError(400, std::string(update_channel::TXT_BODY_NOT_JSON));
  // The body is parsed here instead of by the router, so broken JSON is answered with this route's
  // own text.
  json body = json_out::parse_or_discarded(req.body);
  if (body.is_discarded()) throw http::HttpError(400, std::string(update_channel::TXT_BODY_NOT_JSON));
  // Stays empty if the body is not an object, or if "channel" is missing or not a string. All of
  // these then fail the comparison below and give the same 400 as an unknown word.
  std::string channel;
  if (body.is_object()) {
    auto it = body.find("channel");
    if (it != body.end() && it->is_string()) channel = it->get<std::string>();
  }
  if (channel != "stable" && channel != "latest")
    throw http::HttpError(400, std::string(update_channel::TXT_BAD_CHANNEL));
  std::filesystem::path file = state->deps.update_channel_file;
  // Saving and reading back happen in one job, so the reply shows the state as read after the
  // write rather than an echo of the request. If the save failed, that state is dropped and a 500
  // is sent.
  auto write = [channel, file] {
    update_channel::SaveResult saved = update_channel::save_choice(channel, file);
    return std::make_pair(saved, update_channel::state(file));
  };
  std::pair<update_channel::SaveResult, json> done = co_await app::on_worker(*state->deps.pool, std::move(write));
  if (!done.first.ok) throw http::HttpError(500, done.first.error);
  co_return Response::json(done.second);
}

// ---------------------------------------------------------------------------
// Screenshots

Task<Response> get_screenshots(std::shared_ptr<State> state, Request& req) {
  state->deps.own_page(req);
  // A plain pointer, not an owning one: the Settings object must outlive the routes and any job
  // still running.
  config::Settings* settings = state->deps.settings;
  auto job = [settings] { return screenshots::status(*settings); };
  json answer = co_await app::on_worker(*state->deps.pool, std::move(job));
  co_return Response::json(answer);
}

Task<Response> post_screenshot_folder(std::shared_ptr<State> state, Request& req) {
  state->deps.own_page(req);
  json body = json_out::parse_or_discarded(req.body);
  if (body.is_discarded() || !body.is_object()) throw http::HttpError(400, std::string(TXT_JSON_REQUIRED));

  std::string value;
  auto reset = body.find("reset");
  // Only a JSON true counts as a reset; 1 or "true" goes on to the folder check. A reset skips
  // that check and stores the empty value.
  if (!(reset != body.end() && reset->is_boolean() && reset->get<bool>())) {
    json dir = body.contains("dir") ? body["dir"] : json(nullptr);
    auto check = [dir] { return screenshots::check_folder(dir); };
    screenshots::FolderCheck checked = co_await app::on_worker(*state->deps.pool, std::move(check));
    if (!checked.ok) co_return Response::json({{"ok", false}, {"saved", false}, {"error", checked.error}});
    value = u8path::to_utf8(checked.folder);
  }
  // Written first, taken second: a failed write leaves the old folder in use.
  std::filesystem::path file = state->deps.config_file;
  auto save = [value, file] { return config::save_tunables(json{{"screenshot_dir", value}}, file); };
  bool saved = co_await app::on_worker(*state->deps.pool, std::move(save));
  if (!saved)
    co_return Response::json({{"ok", false}, {"saved", false}, {"error", std::string(TXT_SETTING_NOT_WRITTEN)}});
  // The running settings change only after the file was written, and before status is read, so the
  // reply describes the new folder.
  state->deps.settings->set("screenshot_dir", value);
  config::Settings* settings = state->deps.settings;
  auto job = [settings] { return screenshots::status(*settings); };
  json answer = co_await app::on_worker(*state->deps.pool, std::move(job));
  answer["ok"] = true;
  answer["saved"] = true;
  co_return Response::json(answer);
}

// The checks run before any work is queued: type, kind, declared length, real length, then the PNG
// test. A body already declared too large is refused without looking at its bytes.
Task<Response> post_screenshot(std::shared_ptr<State> state, Request& req) {
  state->deps.own_page(req);
  if (media_type(req.header("content-type")) != "image/png") throw http::HttpError(415, std::string(TXT_NOT_PNG_TYPE));
  std::string kind = pyfmt::lower_ascii(pyfmt::strip(req.query.str_or("kind", "")));
  if (!screenshots::kind_word(kind)) throw http::HttpError(400, std::string(TXT_UNKNOWN_KIND));
  if (declared_too_large(req.header("content-length"), screenshots::MAX_BYTES))
    throw http::HttpError(413, too_large_text());
  // What actually arrived counts, whatever the Content-Length said (or whether
  // there was one at all).
  if (req.body.size() > screenshots::MAX_BYTES) throw http::HttpError(413, too_large_text());
  if (!screenshots::is_png(req.body)) throw http::HttpError(400, std::string(screenshots::TXT_NOT_PNG));

  std::string market = req.query.str_or("symbol", "");
  std::string tf = req.query.str_or("tf", "");
  // Moves the picture out of the request, so req.body must not be read after this line. Sharing it
  // lets the job be copied without copying the picture, and keeps the bytes for the size in the
  // reply.
  auto bytes = std::make_shared<const std::string>(std::move(req.body));
  config::Settings* settings = state->deps.settings;
  auto job = [settings, bytes, kind, market, tf] {
    return screenshots::save_for(*settings, *bytes, kind, market, tf);
  };
  screenshots::SaveResult saved = co_await app::on_worker(*state->deps.pool, std::move(job));
  if (!saved.ok) {
    // Data rejected as a picture is the client's error and gives a 400. Other save failures are
    // reported in a normal reply with "ok" false.
    if (saved.reason == "not_png") throw http::HttpError(400, saved.error);
    co_return Response::json({{"ok", false}, {"error", saved.error}});
  }
  co_return Response::json({{"ok", true},
                            {"path", u8path::to_utf8(saved.path)},
                            {"name", u8path::to_utf8(saved.path.filename())},
                            {"dir", u8path::to_utf8(saved.path.parent_path())},
                            {"desktop", saved.desktop},
                            {"bytes", bytes->size()}});
}

}  // namespace

void register_setup_routes(http::Router& router, SetupRouteDeps deps) {
  // Throws before any route is added, so a bad setup leaves the router untouched. The probe cache
  // and update_hubs may be left out, since defaults are filled in below.
  if (!deps.settings || !deps.auth || !deps.pool || !deps.own_page || deps.config_file.empty() ||
      deps.update_channel_file.empty())
    throw std::invalid_argument(
        "register_setup_routes: settings, auth, pool, own_page, config_file and update_channel_file are required");
  if (!deps.probe) deps.probe = std::make_shared<update_channel::ProbeCache>();
  if (!deps.update_hubs) deps.update_hubs = [] { return update_channel::update_hubs(); };
  auto state = std::make_shared<State>();
  state->deps = std::move(deps);

  // Coroutine handlers are free functions taking their state as a parameter: a
  // capturing coroutine lambda would keep its captures in a temporary closure.
  router.get(std::string(HUB_PATH), [state](Request& req) { return get_hub(state, req); });
  // post_hub reads req.json_body as an object without checking it, so it relies on json_object()
  // being set here.
  router.post(std::string(HUB_PATH), [state](Request& req) { return post_hub(state, req); }).json_object();
  router.get(std::string(UPDATE_CHANNEL_PATH), [state](Request& req) { return get_update_channel(state, req); });
  router.post(std::string(UPDATE_CHANNEL_PATH), [state](Request& req) { return post_update_channel(state, req); });
  router.get(std::string(SCREENSHOTS_PATH), [state](Request& req) { return get_screenshots(state, req); });
  router.post(std::string(SCREENSHOT_FOLDER_PATH),
              [state](Request& req) { return post_screenshot_folder(state, req); });
  // The server holds the picture's limit while reading, so a larger body is never
  // held in memory; the route's own checks stay for what the limit cannot see.
  router.post(std::string(SCREENSHOT_PATH), [state](Request& req) { return post_screenshot(state, req); })
      .max_body(screenshots::MAX_BYTES, too_large_text());
}

}  // namespace qzv::routes_setup
