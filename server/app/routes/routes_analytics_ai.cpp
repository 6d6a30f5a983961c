// The analytics window's AI routes: the analysis jobs (start, state, cancel),
// the auto mode, the newest AI result of a market and the AI level alerts.
#include <algorithm>

#include "analytics/ai_alerts.hpp"
#include "analytics/analytics_ai_jobs.hpp"
#include "analytics/analytics_auto.hpp"
#include "app/app_analytics.hpp"
#include "http/guard.hpp"
#include "app/routes/routes_analytics.hpp"
#include "app/routes/routes_consent.hpp"
#include "app/stream.hpp"
#include "core/auth.hpp"
#include "core/legal.hpp"
#include "market/hub.hpp"
#include "market/hub_state.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::app {

namespace ra = routes_analytics;
using ra::AnalyticsError;

namespace {

// Passed to tv_consent_needed by the three routes here that refuse without consent, so they all
// name the feature alike.
const std::string AI_FEATURE = "The AI analysis";


// A body field as text: missing, null and what is no text read as empty.
std::string field_text(const json& body, const char* key) {
  // The contains check must come first: operator[] on a const json is undefined for a missing key.
  // A value of another type does not raise an error, so {"root": 5} reads like an empty root and
  // resolve_root decides what happens.
  if (!body.contains(key)) return {};
  const json& v = body[key];
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Both branches are const lvalues, so the result is a reference and not a copy. It points into
// body or at the static null, and must not outlive body.
const json& field(const json& body, const char* key) {
  static const json none = nullptr;
  return body.contains(key) ? body[key] : none;
}

// The timeframe of a body: "1d" when missing, null or empty; a value that is no
// text is no timeframe.
std::string tf_field(const json& body) {
  const json& v = field(body, "tf");
  if (v.is_null()) return analytics_days::tf_arg("");
  // The type is checked before get<std::string>(), whose own type error is no AnalyticsError and
  // would pass through ra::checked uncaught.
  if (!v.is_string()) throw AnalyticsError(400, "bad_request", std::string(analytics_days::TF_ERROR));
  return analytics_days::tf_arg(v.get<std::string>());
}

}  // namespace

// Registers the routes that start, read and cancel a job. Each handler runs its checks inside
// ra::checked, which turns an AnalyticsError into the contract's answer and lets other exceptions
// through. What the handler needs afterwards is declared outside the lambda.
void App::register_analytics_ai_routes() {
  const auto own_page = guard::own_page_checker(bound_host);

  router
      .post("/api/analytics/ai",
            [this](http::Request& req) -> http::Response {
              const std::string account = session_user_of(req);
              std::string root;
              std::string id;
              std::optional<http::Response> busy;
              // The order decides which refusal a caller sees: the form of the request comes first
              // (400), then the seat, then the consent (403). A malformed body is thus answered
              // with 400 even when nobody is signed in.
              auto refused = ra::checked([&] {
                ra::analytics_query(req, ra::ANALYTICS_AI_PARAMS);
                const json body = ra::analytics_request_body(req);
                ra::check_fields(body, ra::ANALYTICS_AI_FIELDS);
                root = analytics_days::resolve_root(field_text(body, "root"), "");
                const std::string tf = tf_field(body);
                const int days = ra::ai_days_arg(field(body, "days"), tf);
                const analytics_ai::Overlays overlays = ra::ai_overlays(field(body, "overlays"), root);
                // The job's parameters are the body with root, tf and days replaced by their
                // checked values, so defaults are filled in. The overlays are taken out because
                // they travel separately, in the context factory.
                json params = body;
                params.erase("overlays");
                params["root"] = root;
                params["tf"] = tf;
                params["days"] = days;
                analytics_ai::normalise_params(params, settings);
                // Seat and consent are settled before auto_cancel below, so a click refused by any
                // of these checks leaves the auto mode's run alone.
                ra::seat_check(account, current_account(), root);
                if (!tv_consent->granted(account))
                  throw AnalyticsError(403, "consent", routes_consent::tv_consent_needed(AI_FEATURE), root);
                // A click takes precedence over the auto mode.
                auto_cancel(account);
                try {
                  id = ai_jobs().start(account, params, ai_context_factory(account, root, days, tf, overlays));
                } catch (const AnalyticsError& e) {
                  // Only a 409 is handled here, because its answer needs one more field than the
                  // contract's error form: the job already running. Any other refusal is thrown on
                  // to ra::checked.
                  if (e.status != 409) throw;
                  // Asked separately after the failed start, so there may be no running job by
                  // now; the answer then carries job null.
                  const auto running = ai_jobs().busy(account);
                  const json doc = {{"ok", false},
                                    {"code", e.code},
                                    {"error", e.message},
                                    {"root", root},
                                    {"job", running ? json(*running) : json(nullptr)}};
                  busy = ra::analytics_bytes(ra::analytics_json(doc), 409);
                }
              });
              // At most one of the two is set: a refusal leaves the lambda by exception, while
              // busy is filled on its normal way out. With neither set, id holds the new job.
              if (refused) return std::move(*refused);
              if (busy) return std::move(*busy);
              return ra::analytics_bytes(ra::analytics_json({{"ok", true}, {"job", id}, {"root", root}}));
            })
      .check_first(own_page);

  router
      .get("/api/analytics/ai/{job}",
           [this](http::Request& req) -> http::Response {
             json view;
             auto refused = ra::checked([&] {
               ra::analytics_query(req, ra::ANALYTICS_AI_PARAMS);
               const std::string account = session_user_of(req);
               // The path names a job and no market, so the refusals of this route carry an empty
               // root.
               ra::seat_check(account, current_account(), "");
               if (!tv_consent->granted(account))
                 throw AnalyticsError(403, "consent", routes_consent::tv_consent_needed(AI_FEATURE), "");
               view = ai_jobs().get(account, req.path_params.req_str("job"));
             });
             if (refused) return std::move(*refused);
             // Encoding stands outside ra::checked because a NaN or infinity in the result raises
             // NonFiniteError, which the contract's catch does not cover. Here it becomes a 500 in
             // the usual error form.
             try {
               return ra::analytics_bytes(ra::analytics_json(view));
             } catch (const std::exception&) {
               return ra::analytics_error(AnalyticsError(500, "internal", std::string(ra::AI_NOT_ENCODABLE)));
             }
           })
      .check_first(own_page);

  // Neither seat nor consent: an account that just withdrew its consent can still
  // stop its job.
  router
      .del("/api/analytics/ai/{job}",
           [this](http::Request& req) -> http::Response {
             const std::string id = req.path_params.req_str("job");
             bool cancelled = false;
             auto refused = ra::checked([&] {
               ra::analytics_query(req, ra::ANALYTICS_AI_PARAMS);
               // The session's account goes along with the id. A false result is no error: the
               // answer is still ok true, with cancelled false.
               cancelled = ai_jobs().cancel(session_user_of(req), id);
             });
             if (refused) return std::move(*refused);
             return ra::analytics_bytes(ra::analytics_json({{"ok", true}, {"job", id}, {"cancelled", cancelled}}));
           })
      .check_first(own_page);
}

// ---------------------------------------------------------------------------
// The auto mode, the newest result and the AI level alerts

namespace {

// True as soon as one of the names is a key of body, whatever its value; a field sent as null
// counts as present.
bool has_any(const json& body, ra::Names names) {
  for (std::string_view n : names)
    if (body.contains(std::string(n))) return true;
  return false;
}

// Builds the list for the refusal sentence from the same table the check uses, so the two cannot
// drift apart. The separator precedes each value but the first: 0 and 60 would read "0, 60".
std::string intervals_text() {
  std::string out;
  for (int64_t v : analytics_auto::INTERVALS) out += (out.empty() ? "" : ", ") + std::to_string(v);
  return out;
}

// One value of since or epoch: 1 to 16 decimal digits, or empty.
json seq_arg(const http::Request& req, const char* name) {
  // All values are fetched so that a repeated parameter is refused instead of one of them being
  // picked silently.
  const std::vector<std::string> all = req.query.all(name);
  if (all.size() > 1) throw AnalyticsError(400, "bad_request", std::string(name) + " is given twice");
  // Null stands for "not given" and is handed on as such, which keeps it distinct from an explicit
  // 0.
  if (all.empty() || all[0].empty()) return nullptr;
  const std::string& v = all[0];
  // The length limit protects stoll below: the largest accepted value, 9999999999999999, is far
  // under the 64-bit maximum of about 9.2e18. Signs and blanks are no digits, so "-5" and "+5" are
  // refused; "007" gives 7.
  const bool digits = v.size() <= 16 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) throw AnalyticsError(400, "bad_request", std::string(name) + " must be a whole number");
  return std::stoll(v);
}

// The checked POST body of the auto mode, before any write.
struct AutoPost {
  // Empty only for a POST that carries nothing but the consent and names no market; the consent
  // belongs to the account.
  std::string root;
  // Decides in the route whether the seat check is replaced by a mere sign-in check.
  bool off_only = false;
  std::optional<std::pair<bool, bool>> consent;  // (schedule, statement)
  bool clear = false;
  // Null means the body had no interval, while 0 means switching off; the writes depend on that
  // difference.
  json interval = nullptr;  // the body's interval, checked
  // Holds just the alert settings the body named, so the others are not part of the write.
  json settings = json::object();
  // Set when the body has a run field or switches an interval on; otherwise the stored run stays
  // as it is.
  std::optional<json> run;
  // Found from the run that will apply, new or stored; empty without a root.
  std::string provider;
};

}  // namespace

namespace {

// The auto-mode state answer of an account and market (none: the empty root).
json auto_answer(App& app, const std::string& account, const std::string& root) {
  analytics_auto::AutoPlanner& planner = app.auto_planner();
  const double now_s = static_cast<double>(hub::now_ms()) / 1000.0;
  const json view = planner.get(account);
  const bool enabled = planner.enabled();
  json out = json::object();
  out["ok"] = true;
  out["root"] = root;
  out["enabled"] = enabled;
  json consent = view.contains("consent") && view["consent"].is_object() ? view["consent"] : json::object();
  consent["title"] = std::string(ra::AUTO_CONSENT_TITLE);
  out["consent"] = std::move(consent);
  json markets = json::object();
  // Only the interval of each market is passed on; whatever else the planner's view holds there
  // stays inside.
  if (view.contains("markets") && view["markets"].is_object())
    for (auto it = view["markets"].begin(); it != view["markets"].end(); ++it)
      markets[it.key()] = {{"interval", it.value().value("interval", json(0))}};
  out["markets"] = markets;
  out["intervals"] = analytics_auto::INTERVALS;
  out["cliMinInterval"] = analytics_auto::CLI_MIN_INTERVAL;
  out["runsToday"] = view.value("runsToday", json(0));
  out["cap"] = view.value("cap", json(planner.cap()));
  if (root.empty()) return out;
  // A market without an entry reads as interval 0, the same as one switched off.
  out["interval"] = markets.contains(root) ? markets[root]["interval"] : json(0);
  const json st = planner.state(account, root, now_s);
  hub::StatePtr state = app.hub->resolve(root);
  const analytics_days::FeedVerdict v =
      analytics_days::feed_refusal(root, state.get(), app.hub->feed, app.stream->crypto_block(), hub::now_ms());
  // True only when the account's automatic run is on this very market; a run on another market
  // gives false.
  const bool running = app.auto_running_root(account) == root;
  out["state"] = {{"next", st.value("next", json(nullptr))},
                  {"reason", enabled ? st.value("reason", json("")) : json("off")},
                  {"feed", v.code},
                  {"running", running}};
  out["settings"] = app.ai_level_book().settings(account, root);
  out["run"] = app.auto_run(account, root);
  out["running"] = running;
  const std::optional<json> latest = app.ai_latest(account, root);
  out["latestTs"] = latest && latest->contains("ts") ? (*latest)["ts"] : json(0);
  return out;
}


// The checks of a POST body after the account check, in the order of the
// auto mode's arguments; nothing is written here.
AutoPost auto_post_args(App& app, const std::string& account, const json& body, AutoPost a) {
  // Clearing goes alone.
  if (body.contains("clear")) {
    // Compared with the JSON value true, so 1 or "true" is refused as well.
    if (body["clear"] != true) throw AnalyticsError(400, "bad_request", "clear must be true", a.root);
    for (auto it = body.begin(); it != body.end(); ++it)
      if (it.key() != "root" && it.key() != "clear")
        throw AnalyticsError(400, "bad_request", "clear goes alone - send only root and clear", a.root);
    a.clear = true;
  }
  // The consent.
  if (body.contains("schedule") || body.contains("statement")) {
    // A missing schedule stays null and fails the boolean check, so a statement cannot come alone.
    // A missing statement counts as false, which is enough for {"schedule": false}.
    const json schedule = body.contains("schedule") ? body["schedule"] : json();
    const json statement = body.contains("statement") ? body["statement"] : json(false);
    if (!schedule.is_boolean() || !statement.is_boolean())
      throw AnalyticsError(400, "bad_request", "schedule and statement must be true or false", a.root);
    // Only switching on needs the confirmed statement; switching off passes with statement false.
    if (schedule.get<bool>() && !statement.get<bool>())
      throw AnalyticsError(400, "consent", std::string(analytics_auto::STATEMENT_TEXT), a.root);
    a.consent = std::pair{schedule.get<bool>(), statement.get<bool>()};
  }
  // The interval.
  if (body.contains("interval")) {
    const json& v = body["interval"];
    // whole_number must stand before the search: it guards get<int64_t>() against texts and
    // booleans, and keeps 60.5 from being cut to 60.
    const bool allowed = ra::whole_number(v) && std::find(analytics_auto::INTERVALS.begin(),
                                                          analytics_auto::INTERVALS.end(),
                                                          v.get<int64_t>()) != analytics_auto::INTERVALS.end();
    if (!allowed)
      throw AnalyticsError(400, "bad_request", "interval must be one of " + intervals_text() + " (seconds)", a.root);
    a.interval = v;
  }
  // The alert settings.
  for (std::string_view name : ra::ANALYTICS_AUTO_SETTINGS) {
    const std::string key(name);
    if (!body.contains(key)) continue;
    const json& v = body[key];
    if (key == "closeTicks") {
      // Both limits are themselves allowed. The type test comes first, since the comparisons read
      // the value as an integer.
      if (!ra::whole_number(v) || v.get<int64_t>() < ai_alerts::CLOSE_TICKS_MIN ||
          v.get<int64_t>() > ai_alerts::CLOSE_TICKS_MAX)
        throw AnalyticsError(400, "bad_request",
                             "closeTicks must be a whole number from " + std::to_string(ai_alerts::CLOSE_TICKS_MIN) +
                                 " to " + std::to_string(ai_alerts::CLOSE_TICKS_MAX),
                             a.root);
    } else if (!v.is_boolean()) {
      throw AnalyticsError(400, "bad_request", key + " must be true or false", a.root);
    }
    a.settings[key] = v;
  }
  // The run parameters, checked as a click's.
  const bool interval_on = a.interval.is_number() && a.interval.get<int64_t>() > 0;
  // Switching an interval on also fixes the run parameters, even if the body names none of them:
  // the stored ones are then checked and saved again.
  if (has_any(body, ra::ANALYTICS_AUTO_RUN) || interval_on) {
    const json stored = app.auto_run(account, a.root);
    json params = {{"root", a.root}, {"days", stored["days"]}};
    // The body wins field by field and the stored run fills the gaps, so a POST may change the
    // question alone.
    for (const char* k : {"provider", "model", "effort", "tf", "question"})
      params[k] = body.contains(k) ? body[k] : stored[k];
    const json norm = analytics_ai::normalise_params(params, app.settings);
    const std::string tf = norm.value("tf", std::string("1d"));
    int days = 0;
    if (body.contains("days"))
      days = ra::ai_days_arg(body["days"], tf);
    else
      days = tf == stored["tf"] ? stored["days"].get<int>() : analytics_ai::days_for_tf(tf);
    const json overlays =
        body.contains("overlays") ? ra::overlays_json(ra::ai_overlays(body["overlays"], a.root)) : stored["overlays"];
    a.run = json{{"provider", norm.value("provider", std::string())},
                 {"model", norm.value("model", std::string())},
                 {"effort", norm.value("effort", std::string())},
                 {"tf", tf},
                 {"days", days},
                 {"question", norm.value("question", std::string())},
                 {"overlays", overlays}};
  }
  // The interval with the provider that really computes; a stored interval is
  // checked again against new run parameters.
  json interval = a.interval;
  // A POST can change the provider of a market that is already switched on without naming the
  // interval, so the stored one, if above 0, must pass interval_error with the new provider too.
  if (interval.is_null() && a.run && !a.root.empty()) {
    const json markets = app.auto_planner().markets(account);
    const json current = markets.contains(a.root) ? markets[a.root].value("interval", json(0)) : json(0);
    if (current.is_number() && current.get<int64_t>() > 0) interval = current;
  }
  a.provider = a.root.empty() ? std::string() : app.auto_provider(a.run ? *a.run : app.auto_run(account, a.root));
  if (!interval.is_null()) {
    const std::string err = analytics_auto::interval_error(interval, a.provider);
    if (!err.empty()) throw AnalyticsError(400, "interval", err, a.root);
  }
  return a;
}

// The writes of a checked POST, in their order.
void auto_post_write(App& app, const std::string& account, const AutoPost& a) {
  if (a.consent) {
    const auto [ok, sentence] = app.auto_planner().set_consent(account, a.consent->first, a.consent->second);
    if (!ok) throw AnalyticsError(400, "consent", sentence.empty() ? "consent not stored" : sentence, a.root);
    // Withdrawing the consent concerns the whole account, so the cancel names no market; an
    // interval of 0 further down cancels for its own market only.
    if (!a.consent->first) app.auto_cancel(account);
  }
  if (!a.settings.empty()) {
    // The level book reports a bad setting with an ordinary exception, which ra::checked would not
    // catch, so it is turned into the contract's 400 with its own sentence.
    try {
      app.ai_level_book().set_settings(account, a.root, a.settings);
    } catch (const std::exception& e) {
      const std::string sentence = e.what();
      throw AnalyticsError(400, "bad_request", sentence.empty() ? "bad setting" : sentence, a.root);
    }
  }
  if (!a.interval.is_null()) {
    const auto [ok, sentence] = app.auto_planner().set_interval(account, a.root, a.interval, a.provider);
    if (!ok) throw AnalyticsError(400, "interval", sentence.empty() ? "interval refused" : sentence, a.root);
    if (a.interval.get<int64_t>() == 0) app.auto_cancel(account, a.root);
  }
  // Saved after set_interval, so a refused interval leaves the stored run unchanged.
  if (a.run) app.auto_run_save(account, a.root, *a.run);
  if (a.clear) {
    try {
      app.ai_level_book().clear(account, a.root, hub::now_ms());
    } catch (const std::exception& e) {
      const std::string sentence = e.what();
      throw AnalyticsError(400, "bad_request", sentence.empty() ? "marks not cleared" : sentence, a.root);
    }
  }
}

}  // namespace

// Registers the auto mode, newest result and alert routes. The handlers are coroutines: they
// refuse first, then await the loading of the stores they read, and build the answer from there.
void App::register_analytics_auto_routes() {
  const auto own_page = guard::own_page_checker(bound_host);

  router
      .get("/api/analytics/auto",
           [this](http::Request& req) -> http::Task<http::Response> {
             std::string root, account;
             auto refused = ra::checked([&] {
               ra::analytics_query(req, ra::ANALYTICS_AUTO_PARAMS);
               root = analytics_days::resolve_root(ra::query_text(req, "root"), "");
               account = session_user_of(req);
               ra::seat_check(account, current_account(), root);
             });
             if (refused) co_return std::move(*refused);
             // auto_answer reads the intervals, alert settings and run parameters synchronously,
             // so all three loads have to finish before it is called.
             co_await auto_planner().ensure_loaded(account);
             co_await ai_level_book().ensure_loaded(account);
             co_await autorun_ready();
             co_return ra::analytics_bytes(ra::analytics_json(auto_answer(*this, account, root)));
           })
      .check_first(own_page);

  router
      .post("/api/analytics/auto",
            [this](http::Request& req) -> http::Task<http::Response> {
              const std::string account = session_user_of(req);
              AutoPost a;
              json body;
              auto refused = ra::checked([&] {
                ra::analytics_query(req, ra::ANALYTICS_AUTO_PARAMS);
                body = ra::analytics_request_body(req);
                ra::check_fields(body, ra::ANALYTICS_AUTO_FIELDS);
                // Starts from the presence of a consent field and is disproved by any key besides
                // root, schedule and statement. {"schedule": false} thus needs no market, while an
                // empty body does.
                bool consent_only = body.contains("schedule") || body.contains("statement");
                for (auto it = body.begin(); it != body.end(); ++it)
                  if (it.key() != "root" && it.key() != "schedule" && it.key() != "statement") consent_only = false;
                const std::string root_text = field_text(body, "root");
                // The root is resolved before the account is checked, so that the login refusals
                // can carry it.
                if (!root_text.empty() || !consent_only) a.root = analytics_days::resolve_root(root_text, "");
                a.off_only = ra::auto_off_only(body);
                // Switching off needs no seat, so an account that is signed in but no longer
                // seated can still stop its auto mode. Where sign-in is not required, even an
                // empty account passes.
                if (a.off_only) {
                  if (auth->required() && account.empty())
                    throw AnalyticsError(403, "login", "Analytics needs a signed-in account - sign in first", a.root);
                } else {
                  ra::seat_check(account, current_account(), a.root);
                }
              });
              if (refused) co_return std::move(*refused);
              co_await auto_planner().ensure_loaded(account);
              co_await ai_level_book().ensure_loaded(account);
              co_await autorun_ready();
              // The request is moved in and comes back completed. If a check throws, a is left
              // moved-from, which does no harm because the next line returns.
              refused = ra::checked([&] { a = auto_post_args(*this, account, body, std::move(a)); });
              if (refused) co_return std::move(*refused);
              // The writes begin only after every argument has passed, and no co_await lies
              // between the two steps, so the coroutine is not suspended there.
              refused = ra::checked([&] { auto_post_write(*this, account, a); });
              if (refused) co_return std::move(*refused);
              // Built after the writes, so the window gets the state as it is now stored.
              co_return ra::analytics_bytes(ra::analytics_json(auto_answer(*this, account, a.root)));
            })
      .check_first(own_page);

  router
      .get("/api/analytics/ai-latest",
           [this](http::Request& req) -> http::Task<http::Response> {
             std::string root, account;
             auto refused = ra::checked([&] {
               ra::analytics_query(req, ra::ANALYTICS_AUTO_PARAMS);
               root = analytics_days::resolve_root(ra::query_text(req, "root"), "");
               account = session_user_of(req);
               ra::seat_check(account, current_account(), root);
               if (!tv_consent->granted(account))
                 throw AnalyticsError(403, "consent", routes_consent::tv_consent_needed(AI_FEATURE), root);
             });
             if (refused) co_return std::move(*refused);
             co_await ai_level_book().ensure_loaded(account);
             const std::optional<json> latest = ai_latest(account, root);
             // Without a result, or with one lacking meta, this is null; the is_object test below
             // is then needed, since value() throws on anything but an object.
             const json meta = latest && latest->contains("meta") ? (*latest)["meta"] : json(nullptr);
             json out = {{"ok", true},
                         {"root", root},
                         {"ts", latest && latest->contains("ts") ? (*latest)["ts"] : json(0)},
                         {"auto", meta.is_object() && meta.value("auto", json()) == true},
                         {"meta", meta},
                         {"result", latest && latest->contains("result") ? (*latest)["result"] : json(nullptr)},
                         {"marks", _ai_book_marks(account, root, hub::now_ms())}};
             try {
               co_return ra::analytics_bytes(ra::analytics_json(out));
             } catch (const std::exception&) {
               co_return ra::analytics_error(AnalyticsError(500, "internal", std::string(ra::AI_NOT_ENCODABLE), root));
             }
           })
      .check_first(own_page);

  router
      .get("/api/analytics/ai-alerts",
           [this](http::Request& req) -> http::Task<http::Response> {
             std::string account;
             json since, epoch;
             auto refused = ra::checked([&] {
               ra::analytics_query(req, ra::ANALYTICS_ALERT_PARAMS);
               since = seq_arg(req, "since");
               epoch = seq_arg(req, "epoch");
               account = session_user_of(req);
               ra::seat_check(account, current_account(), "");
             });
             if (refused) co_return std::move(*refused);
             co_await ai_level_book().ensure_loaded(account);
             // Null for since or epoch is passed on as it is. The returned object becomes the
             // answer, extended below by ok, acct and marks.
             json out = ai_level_book().events(account, since, epoch);
             out["ok"] = true;
             out["acct"] = builder_acct(account);
             json marks = json::object();
             // Read once, so that the marks of all markets refer to the same moment.
             const int64_t now = hub::now_ms();
             for (const auto& inst : config::INSTRUMENTS()) {
               const std::string root(inst.root);
               json m = _ai_book_marks(account, root, now);
               // Markets without marks are left out, so a missing key means an empty list. What is
               // stored is the whole object around the array, not the array alone.
               if (m.contains("marks") && m["marks"].is_array() && !m["marks"].empty()) marks[root] = std::move(m);
             }
             out["marks"] = std::move(marks);
             co_return ra::analytics_bytes(ra::analytics_json(out));
           })
      .check_first(own_page);
}


}  // namespace qzv::app
