// The analytics window's AI routes: the analysis jobs (start, state, cancel),
// the auto mode, the newest AI result of a market and the AI level alerts.
#include "analytics/analytics_ai_jobs.hpp"
#include "analytics/analytics_auto.hpp"
#include "app/app_analytics.hpp"
#include "app/guard.hpp"
#include "app/routes_analytics.hpp"
#include "app/routes_consent.hpp"
#include "core/legal.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::app {

namespace ra = routes_analytics;
using ra::AnalyticsError;

namespace {

const std::string AI_FEATURE = "The AI analysis";

// Runs the checks and turns a thrown AnalyticsError into its response; nullopt means they passed.
// Any other exception goes through to the caller.
template <class F>
std::optional<http::Response> checked(F&& checks) {
  try {
    checks();
    return std::nullopt;
  } catch (const AnalyticsError& e) {
    return ra::analytics_error(e);
  }
}

// A body field as text: missing, null and what is no text read as empty.
std::string field_text(const json& body, const char* key) {
  if (!body.contains(key)) return {};
  const json& v = body[key];
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The static null gives a missing key something to refer to, so missing and null look alike to the
// callers. Otherwise the reference points into body, which must outlive it.
const json& field(const json& body, const char* key) {
  static const json none = nullptr;
  return body.contains(key) ? body[key] : none;
}

// The timeframe of a body: "1d" when missing, null or empty; a value that is no
// text is no timeframe.
std::string tf_field(const json& body) {
  const json& v = field(body, "tf");
  if (v.is_null()) return analytics_days::tf_arg("");
  if (!v.is_string()) throw AnalyticsError(400, "bad_request", std::string(analytics_days::TF_ERROR));
  return analytics_days::tf_arg(v.get<std::string>());
}

}  // namespace

void App::register_analytics_ai_routes() {
  const auto own_page = guard::own_page_checker(bound_host);

  router
      .post("/api/analytics/ai",
            [this](http::Request& req) -> http::Response {
              const std::string account = session_user_of(req);
              std::string root;
              std::string id;
              std::optional<http::Response> busy;
              // The order decides which refusal wins: arguments first, then seat, then consent,
              // and only after these is the auto mode cancelled and a job started. With days 3 and
              // no consent the answer is therefore the 400 about days, not the 403.
              auto refused = checked([&] {
                ra::analytics_query(req, ra::ANALYTICS_AI_PARAMS);
                const json body = ra::analytics_request_body(req);
                ra::check_fields(body, ra::ANALYTICS_AI_FIELDS);
                root = analytics_days::resolve_root(field_text(body, "root"), "");
                const std::string tf = tf_field(body);
                // Needs the resolved tf, since the timeframe takes part in the day count: 4h
                // without days gives 45.
                const int days = ra::ai_days_arg(field(body, "days"), tf);
                const analytics_ai::Overlays overlays = ra::ai_overlays(field(body, "overlays"), root);
                // The job gets the resolved values in place of the raw ones: root NQ with tf 4h
                // and no days goes in as NQ, 4h, 45. The overlays leave params because the context
                // factory receives them separately.
                json params = body;
                params.erase("overlays");
                params["root"] = root;
                params["tf"] = tf;
                params["days"] = days;
                analytics_ai::normalise_params(params, settings);
                ra::seat_check(account, current_account(), root);
                if (!tv_consent->granted(account))
                  throw AnalyticsError(403, "consent", routes_consent::tv_consent_needed(AI_FEATURE), root);
                // A click takes precedence over the auto mode.
                auto_cancel(account);
                // A 409 means a job of this account is already running, and the answer has to
                // carry that job's id, so it is built here. Other statuses go on to checked.
                try {
                  id = ai_jobs().start(account, params, ai_context_factory(account, root, days, tf, overlays));
                } catch (const AnalyticsError& e) {
                  if (e.status != 409) throw;
                  // Looked up separately from the failed start, so it can come back empty; job is
                  // then null.
                  const auto running = ai_jobs().busy(account);
                  const json doc = {{"ok", false},
                                    {"code", e.code},
                                    {"error", e.message},
                                    {"root", root},
                                    {"job", running ? json(*running) : json(nullptr)}};
                  // Nothing is thrown on this path, so checked reports success and busy has to be
                  // tested after refused.
                  busy = ra::analytics_bytes(ra::analytics_json(doc), 409);
                }
              });
              if (refused) return std::move(*refused);
              if (busy) return std::move(*busy);
              return ra::analytics_bytes(ra::analytics_json({{"ok", true}, {"job", id}, {"root", root}}));
            })
      .check_first(own_page);

  router
      .get("/api/analytics/ai/{job}",
           [this](http::Request& req) -> http::Response {
             json view;
             auto refused = checked([&] {
               ra::analytics_query(req, ra::ANALYTICS_AI_PARAMS);
               const std::string account = session_user_of(req);
               ra::seat_check(account, current_account(), "");
               if (!tv_consent->granted(account))
                 throw AnalyticsError(403, "consent", routes_consent::tv_consent_needed(AI_FEATURE), "");
               // Looked up under the session's account: another account's job id answers 404, as
               // if the job did not exist.
               view = ai_jobs().get(account, req.path_params.req_str("job"));
             });
             if (refused) return std::move(*refused);
             // The checked wrapper catches only AnalyticsError, so a failure while encoding the
             // view is caught here and becomes a 500.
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
             // Stays false for a job that had already ended, which still answers ok; another
             // account's job is a 404.
             bool cancelled = false;
             auto refused = checked([&] {
               ra::analytics_query(req, ra::ANALYTICS_AI_PARAMS);
               cancelled = ai_jobs().cancel(session_user_of(req), id);
             });
             if (refused) return std::move(*refused);
             return ra::analytics_bytes(ra::analytics_json({{"ok", true}, {"job", id}, {"cancelled", cancelled}}));
           })
      .check_first(own_page);
}

}  // namespace qzv::app
