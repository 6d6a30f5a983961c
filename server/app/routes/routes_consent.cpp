/*
 * Answers the pages' questions about stored consents, stores their answers and opens listed
 * documents. Each handler runs the own-page check first, then settles the account or the named
 * document, and hands store and file work to the pool while its coroutine waits. A posted consent
 * must pass consent_question_stale before anything is written. TradingView answers also share one
 * revision counter, raised before the write; feed answers have no revision and are followed by a
 * sync of the gate, so that the reply shows the state they led to.
 */
#include "app/routes/routes_consent.hpp"

#include <stdexcept>

#include "app/tasks.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/u8path.hpp"

namespace qzv::routes_consent {

using http::HttpError;
using http::Request;
using http::Response;
using http::Task;

// "Analytics" gives "Analytics loads its candles from TradingView (USA) - ...". The template must
// keep its "%s": without it find returns npos and replace throws std::out_of_range.
std::string tv_consent_needed(std::string_view feature) {
  std::string out(TV_CONSENT_NEEDED);
  out.replace(out.find("%s"), 2, feature);
  return out;
}

// Account, text and revision are checked in this order, and the first mismatch picks the refusal.
// For account "Ana" at revision 1, a body with user "Bob" and rev 0 is refused for the account.
std::string consent_question_stale(const json& body, const std::string& account, std::string_view version,
                                   std::optional<int64_t> rev) {
  if (!body.is_object() || !body.contains("user")) return std::string(CONSENT_NO_QUESTION);
  const json& user = body["user"];
  if (!user.is_string() || user.get_ref<const std::string&>() != account) return std::string(CONSENT_STALE_ACCOUNT);
  // A version that is sent must match even in a refusal: a null version with grant false is stale,
  // while leaving the key out is accepted.
  if (body.contains("version")) {
    const json& v = body["version"];
    if (!v.is_string() || v.get_ref<const std::string&>() != version) return std::string(CONSENT_STALE_TEXT);
  } else if (body.contains("grant") && body["grant"].is_boolean() && body["grant"].get<bool>()) {
    // A consent must name the text it agrees to; a refusal or withdrawal may omit it.
    return std::string(CONSENT_NO_QUESTION);
  }
  // Where no revision applies, as for the feeds, a "rev" in the body is ignored.
  if (rev) {
    if (!body.contains("rev")) return std::string(CONSENT_NO_QUESTION);
    const json& r = body["rev"];
    if (!r.is_number_integer()) return std::string(CONSENT_STALE_REV);  // booleans and 1.0 included
    // The parser keeps non-negative integers as unsigned, so these are compared as uint64_t. Read
    // as int64_t, 18446744073709551615 would turn into -1.
    bool same = r.is_number_unsigned() ? (*rev >= 0 && r.get<uint64_t>() == static_cast<uint64_t>(*rev))
                                       : r.get<int64_t>() == *rev;
    if (!same) return std::string(CONSENT_STALE_REV);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Opening a document

OpenResult open_with_default_program(const fs::path& file) {
  auto started = process::open_with_default_program(file);
  return {started.ok, std::move(started.error)};
}

// ---------------------------------------------------------------------------
// Routes

namespace {

// Worker jobs capture by reference only: the awaiting frame outlives the job,
// and GCC 12 may destroy a temporary of a co_await expression twice, which is
// harmless only for captures without destructors.

// The request's JSON object; 400 with a clear detail for another media type or body.
json json_object_body(const Request& req) {
  if (!http::has_json_content_type(req)) throw HttpError(400, std::string(http::DETAIL_BODY_CONTENT_TYPE));
  json body = json_out::parse_or_discarded(req.body, /*allow_nan=*/false);
  // This one test covers arrays, numbers and a discarded value alike, so callers can use find and
  // contains without checking the type again.
  if (!body.is_object()) throw HttpError(400, std::string(http::DETAIL_BODY_NOT_OBJECT));
  return body;
}

// Throws 400 for a missing grant, "yes" or 1. Reading those as false would store a withdrawal
// nobody gave.
bool grant_of(const json& body) {
  auto it = body.find("grant");
  if (it == body.end() || !it->is_boolean()) throw HttpError(400, std::string(DETAIL_GRANT));
  return it->get<bool>();
}

// Prefers the store's own reason, and falls back to the general text when it is missing, empty or
// not a string.
std::string store_error(const json& result) {
  auto it = result.find("error");
  if (it != result.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  return std::string(DETAIL_NOT_STORED);
}

// A missing or non-boolean "ok" counts as a failed write, so a consent is not reported as stored
// on an unclear result.
bool ok_of(const json& result) {
  auto it = result.find("ok");
  return it != result.end() && it->is_boolean() && it->get<bool>();
}

// Overwrites keys that out already has, so a caller sets the fields that must win after the merge.
void merge_into(json& out, const json& fields) {
  for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = it.value();
}

std::string services_list() {
  std::string out;
  for (std::string_view s : legal::FEED_SERVICES) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// Resolves links and ".." in both paths before comparing them. A link in the folder that leads to
// a file beside it yields "../secret.pdf", whose first part gives it away. A path that cannot be
// resolved counts as outside.
bool is_within(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  fs::path f = fs::canonical(file, ec);
  if (ec) return false;
  fs::path d = fs::canonical(folder, ec);
  if (ec) return false;
  auto rel = f.lexically_relative(d);
  // The relative path is empty when none exists, as between two Windows drives; that is tested
  // first because an empty path has no first part to read.
  return !rel.empty() && *rel.begin() != ".." && rel.is_relative();
}

}  // namespace

// cancel_ai_job may stay empty, since tv_post tests it before the call; an empty open_document
// gets the default opener.
ConsentRoutes::ConsentRoutes(ConsentRoutesDeps deps) : d_(std::move(deps)) {
  if (!d_.legal || !d_.tv || !d_.feed || !d_.gate || !d_.pool || !d_.own_page_only || !d_.session_account ||
      !d_.machine_id)
    throw std::invalid_argument("the consent routes need their stores, gate, pool and callbacks");
  if (!d_.open_document) d_.open_document = open_with_default_program;
}

// The handlers hold this object by pointer, so it must outlive the router's use of them.
void ConsentRoutes::register_routes(http::Router& router) {
  router.post("/api/qzv/legal", http::Handler([this](Request& r) { return legal(r); }));
  router.get("/api/qzv/tradingview-consent", http::Handler([this](Request& r) { return tv_get(r); }));
  router.post("/api/qzv/tradingview-consent", http::Handler([this](Request& r) { return tv_post(r); }));
  router.get("/api/qzv/feed-consent", http::Handler([this](Request& r) { return feed_get(r); }));
  router.post("/api/qzv/feed-consent", http::Handler([this](Request& r) { return feed_post(r); }));
  router.post("/api/qzv/open-doc", http::Handler([this](Request& r) { return open_doc(r); }));
}

Task<Response> ConsentRoutes::legal(Request& req) {
  // Open before sign-in, but it tells which names have accepted on this
  // computer, so only the station's own pages may ask.
  d_.own_page_only(req);
  json body = json_object_body(req);
  auto it = body.find("user");
  // A missing or non-string user becomes the empty name and is looked up like any other, not
  // refused.
  std::string user = (it != body.end() && it->is_string()) ? it->get<std::string>() : std::string();
  json info = co_await app::on_worker(*d_.pool, [&] { return d_.legal->info(user); });
  // This answer is given for any name without a session, so the store's "at" field is left out.
  info.erase("at");
  co_return Response::json(info);
}

Task<Response> ConsentRoutes::tv_get(Request& req) {
  d_.own_page_only(req);
  std::string account = d_.session_account(req).value_or("");
  json info = co_await app::on_worker(*d_.pool, [&] { return d_.tv->info(account); });
  json out = {{"ok", true}};
  merge_into(out, info);
  out["user"] = account;
  out["rev"] = tv_rev_;
  co_return Response::json(out);
}

Task<Response> ConsentRoutes::tv_post(Request& req) {
  d_.own_page_only(req);
  json body = json_object_body(req);
  bool grant = grant_of(body);
  std::string account = d_.session_account(req).value_or("");
  // No co_await stands between this check and the claim below. A suspension here would let a
  // second answer pass the check on the same revision.
  std::string stale = consent_question_stale(body, account, legal::TV_CONSENT_VERSION, tv_rev_);
  if (!stale.empty()) {
    log::get("qzv.legal")->info("TradingView consent answer refused: {}", stale);
    co_return Response::error(409, stale);
  }
  // The answer claims the revision before its write: a second answer to the same
  // dialog that arrives while the file is written is then stale. A failed write
  // gives the claim back unless a later answer has claimed since.
  const int64_t rev_before = tv_rev_;
  // At revision 4 this claims 5, so another answer built on 4 is refused from here on.
  const int64_t claimed = ++tv_rev_;
  struct Outcome {
    bool was;
    json result;
  };
  // The old state is read in the same job, just before the write that replaces it.
  Outcome outcome = co_await app::on_worker(*d_.pool, [&] {
    bool was = d_.tv->granted(account);
    return Outcome{was, d_.tv->set(account, grant, d_.machine_id())};
  });
  if (!ok_of(outcome.result)) {
    // If a later answer has raised the counter to 6 meanwhile, it stays there; going back would
    // hand out the same numbers twice.
    if (tv_rev_ == claimed) tv_rev_ = rev_before;
    co_return Response::error(500, store_error(outcome.result));
  }
  // Reached only once the withdrawal is stored; after a failed write the job keeps running.
  if (!grant && d_.cancel_ai_job) d_.cancel_ai_job(account);
  json after = co_await app::on_worker(*d_.pool, [&] { return d_.tv->info(account); });
  json out = {{"ok", true}};
  merge_into(out, after);
  out["user"] = account;
  out["was"] = outcome.was;
  out["revBefore"] = rev_before;
  // The current counter, which is more than revBefore + 1 if another answer claimed during the
  // waits.
  out["rev"] = tv_rev_;
  co_return Response::json(out);
}

Task<Response> ConsentRoutes::feed_get(Request& req) {
  d_.own_page_only(req);
  auto account = d_.gate->feed_request_account(d_.session_account(req));
  // Without an account the services are still listed, under the empty key, and the reply says user
  // null and signedIn false.
  std::string key = account.value_or("");
  json services = co_await app::on_worker(*d_.pool, [&] {
    json list = json::array();
    for (std::string_view s : legal::FEED_SERVICES) list.push_back(d_.feed->info(s, key));
    return list;
  });
  json out = {{"ok", true},
              {"user", account ? json(*account) : json(nullptr)},
              {"signedIn", account.has_value()},
              {"services", std::move(services)},
              {"state", d_.gate->feed_state()}};
  co_return Response::json(out);
}

Task<Response> ConsentRoutes::feed_post(Request& req) {
  d_.own_page_only(req);
  json body = json_object_body(req);
  auto sit = body.find("service");
  // Must come before the label and version lookups below, which take the service name as known.
  if (sit == body.end() || !sit->is_string() || !legal::is_feed_service(sit->get_ref<const std::string&>())) {
    std::string detail(DETAIL_SERVICE);
    detail.replace(detail.find("%s"), 2, services_list());
    co_return Response::error(400, detail);
  }
  std::string service = sit->get<std::string>();
  bool grant = grant_of(body);
  auto account = d_.gate->feed_request_account(d_.session_account(req));
  if (!account) co_return Response::error(401, DETAIL_SIGN_IN_FIRST);
  std::string_view label = consent_gate::feed_label(service);
  // Feeds pass no revision, so only the account and the text version tie the answer to its
  // question.
  std::string stale = consent_question_stale(body, *account, legal::feed_service(service).version, std::nullopt);
  if (!stale.empty()) {
    log::get("qzv.legal")->info("{} consent answer refused: {}", label, stale);
    co_return Response::error(409, stale);
  }
  std::string key = *account;
  json result = co_await app::on_worker(*d_.pool, [&] { return d_.feed->set(service, key, grant, d_.machine_id()); });
  if (!ok_of(result)) co_return Response::error(500, store_error(result));
  // The answer takes effect before the route answers: a consent starts the
  // service, a withdrawal stops it.
  try {
    co_await d_.gate->feeds_sync();
  } catch (const std::exception& e) {
    // The answer is stored; the state below shows what the services did.
    log::get("qzv.legal")->error("outside sources not brought in line after the {} answer: {}", label, e.what());
  }
  log::get("qzv.legal")->info("{} consent {}", label, grant ? "granted" : "refused/withdrawn");
  json after = co_await app::on_worker(*d_.pool, [&] { return d_.feed->info(service, key); });
  json out = {{"ok", true}, {"was", result.value("was", false)}};
  merge_into(out, after);
  // Read after the sync, so the page sees whether the service has started or stopped.
  out["state"] = d_.gate->feed_state();
  co_return Response::json(out);
}

Task<Response> ConsentRoutes::open_doc(Request& req) {
  // Starts a program on this computer: only the station's own pages may ask.
  d_.own_page_only(req);
  json body = json_object_body(req);
  auto it = body.find("name");
  std::string name = (it != body.end() && it->is_string()) ? it->get<std::string>() : std::string();
  bool known = false;
  // Only an exact name from the list passes, so "../secret.pdf" is refused before a path is built
  // from it.
  for (std::string_view doc : DOC_FILES) known = known || doc == name;
  if (!known) co_return Response::error(400, DETAIL_UNKNOWN_DOCUMENT);
  fs::path file = d_.docs_dir / u8path::from_utf8(name);
  // 0 opened, 1 missing (or leading out of the folder), 2 failed.
  struct Opened {
    int outcome;
    std::string error;
  };
  Opened r = co_await app::on_worker(*d_.pool, [&]() -> Opened {
    std::error_code ec;
    // is_regular_file follows links, so a listed name that links to a file elsewhere passes it and
    // is stopped by is_within.
    if (!fs::is_regular_file(file, ec) || !is_within(file, d_.docs_dir)) return {1, ""};
    OpenResult o = d_.open_document(file);
    return o.ok ? Opened{0, ""} : Opened{2, o.error};
  });
  if (r.outcome == 1) co_return Response::error(404, DETAIL_DOCUMENT_MISSING);
  if (r.outcome == 2) {
    std::string detail(DETAIL_OPEN_FAILED);
    detail.replace(detail.find("%s"), 2, r.error);
    co_return Response::error(500, detail);
  }
  co_return Response::json(json{{"ok", true}});
}

}  // namespace qzv::routes_consent

