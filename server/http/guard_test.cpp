/*
 * Exercises the guard's middlewares and route wrappers, mostly by passing hand-built requests to a
 * Router and comparing status, body and headers of the answer. The GuardTest fixture keeps the
 * access token, the sign-in switch and the session table as plain members that the guard's
 * callbacks read, so a test can change a setting between two requests without building a new
 * router. One table of own-page cases is run twice, directly against the check and through a
 * wrapped route, so both must agree. Expected texts are written out here and not taken from the
 * header's constants.
 */
#include "http/guard.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http/http_router.hpp"
#include "core/auth_paths.hpp"
#include "testing/temp_dir.hpp"

namespace qzv {
namespace {

using http::Headers;
using http::make_request;
using http::Request;
using http::Response;

// Typed out independently of the header, so a changed constant shows up here.
const char* const EXPECTED_CSP =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src 'self' ws: wss:; font-src 'self'; media-src 'self' data: blob:; object-src 'none'; "
    "base-uri 'none'; frame-ancestors 'none'";

// HOST is what a client sends in its Host header, with the port; BOUND is the address handed to
// the guard, without it.
const char* const HOST = "127.0.0.1:7020";
const char* const BOUND = "127.0.0.1";
// A bound name that no resolver knows, so that only the bound-address rule admits it.
const char* const BOUND_NAME = "qzv-bound.test";

// Compares the values too, so a field that is present with another text fails.
bool has_security_headers(const Response& r) {
  return r.headers.get("X-Content-Type-Options") == "nosniff" && r.headers.get("X-Frame-Options") == "DENY" &&
         r.headers.get("Referrer-Policy") == "no-referrer" && r.headers.get("Content-Security-Policy") == EXPECTED_CSP;
}

// Looks at presence only. Negating has_security_headers would not do for refusals, since that is
// also satisfied when just one field is missing or differs.
bool has_any_security_header(const Response& r) {
  return r.headers.has("X-Content-Type-Options") || r.headers.has("X-Frame-Options") ||
         r.headers.has("Referrer-Policy") || r.headers.has("Content-Security-Policy");
}

// The closing slash decides for static files: "/static/" is open and "/static" is not. The other
// open paths tolerate neither an added slash, nor other case, nor a longer path.
TEST(AuthPaths, OpenPathsAreMatchedExactlyAndStaticIsAPrefix) {
  struct Case {
    const char* path;
    bool open;
  } cases[] = {
      {"/login", true},
      {"/api/qzv/login", true},
      {"/api/qzv/session", true},
      {"/healthz", true},
      {"/api/qzv/window-requests", true},
      {"/api/qzv/window-size", true},
      {"/api/qzv/shell-event", true},
      {"/api/qzv/changelog", true},
      {"/api/qzv/hub", true},
      {"/api/qzv/open-doc", true},
      {"/api/qzv/legal", true},
      {"/static/app.css", true},
      {"/static/", true},
      {"/", false},
      {"", false},
      {"/login/", false},
      {"/api/qzv/login/", false},
      {"/LOGIN", false},
      {"/login.html", false},
      {"/api/qzv/session/windows", false},
      {"/static", false},
      {"/ladder", false},
      {"/api/status", false},
  };
  for (const Case& c : cases) EXPECT_EQ(auth::path_is_open(c.path), c.open) << c.path;
}

// A router as the composition root builds it: the Host check, the guard, a few
// routes and the static files of a temporary web folder.
class GuardTest : public ::testing::Test {
 protected:
  // The callbacks capture this and read members declared after router_. That works because all
  // members exist before the constructor body runs, and no request is sent until a test does so.
  GuardTest() : web_("qzv-guard") {
    testing::write_file(web_ / "app.css", "body{}");
    // Registered before the guard, so a foreign Host is answered before any token or session is
    // looked at.
    router_.use(guard::make_host_check(BOUND));
    router_.use(guard::make_guard(guard::GuardConfig{
        [this] { return token_; },
        [this] { return required_; },
        [this](std::string_view t) -> std::optional<std::string> {
          // Records each value the guard looks up, known or not, so a test can tell what was taken
          // for a session token.
          seen_tokens_.emplace_back(t);
          auto it = sessions_.find(std::string(t));
          if (it == sessions_.end()) return std::nullopt;
          return it->second;
        },
    }));
    for (const char* path : {"/api/status", "/api/qzv/session", "/api/qzv/login", "/ladder", "/", "/login",
                             "/healthz", "/apiary"})
      router_.get(path, [](Request&) { return Response::text("ok"); });
    // Sets two of the guard's own fields, one of them in lower case, and one unrelated field, to
    // show which are replaced and which survive.
    router_.get("/framed", [](Request&) {
      Response r = Response::text("framed");
      r.headers.set("x-frame-options", "SAMEORIGIN");
      r.headers.set("Content-Security-Policy", "default-src *");
      r.headers.set("X-Other", "kept");
      return r;
    });
    router_.static_files("/static/", web_.path());
  }

  // Appends a valid Host itself, so callers must not pass one. Tests that need another Host, or
  // none, build the request and call the router directly.
  Response get(const std::string& target, std::vector<Headers::Field> headers = {}) {
    headers.emplace_back("Host", HOST);
    return router_.call(make_request("GET", target, {}, std::move(headers)));
  }

  testing::TempDir web_;
  http::Router router_;
  std::string token_;
  // With this false and token_ empty both checks are off, so each test switches on just what it
  // examines.
  bool required_ = false;
  std::map<std::string, std::string> sessions_;
  std::vector<std::string> seen_tokens_;
};

TEST_F(GuardTest, SignInRequiredWithoutCookie) {
  required_ = true;
  // "/nowhere" has no route, yet it is redirected and not answered 404, because the guard refuses
  // before the router's own answer is asked for.
  for (const char* page : {"/ladder", "/", "/login/", "/nowhere"}) {
    Response r = get(page);
    EXPECT_EQ(r.status, 303) << page;
    EXPECT_EQ(r.headers.get("Location"), "/login") << page;
    EXPECT_TRUE(r.body.empty()) << page;
    EXPECT_TRUE(r.content_type.empty()) << page;
    EXPECT_FALSE(has_any_security_header(r)) << page;
  }
  // A closing slash takes "/api/qzv/login/" off the open list, and "/apiary" gets the JSON answer
  // because only the prefix "/api" is tested.
  for (const char* api : {"/api/status", "/api/qzv/login/", "/api/qzv/session/windows", "/apiary"}) {
    Response r = get(api);
    EXPECT_EQ(r.status, 401) << api;
    EXPECT_EQ(r.body, R"({"detail":"qzv login required"})") << api;
    EXPECT_FALSE(has_any_security_header(r)) << api;
  }
  // Open paths pass without a cookie even while sign-in is required, and their answers still get
  // the security headers.
  for (const char* open : {"/static/app.css", "/login", "/api/qzv/session", "/healthz"}) {
    Response r = get(open);
    EXPECT_EQ(r.status, 200) << open;
    EXPECT_TRUE(has_security_headers(r)) << open;
  }
  // A missing static file is still the static files' own answer, not a redirect.
  EXPECT_EQ(get("/static/missing.js").status, 404);
}

TEST_F(GuardTest, SessionCookieAdmitsOnlyAnOpenSession) {
  required_ = true;
  sessions_["tok-1"] = "alice";
  // The session cookie stands second here, so it must be found among others in one Cookie field.
  Response ok = get("/api/status", {{"Cookie", "other=x; qzv_session=tok-1"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(has_security_headers(ok));
  EXPECT_EQ(get("/ladder", {{"Cookie", "qzv_session=tok-1"}}).status, 200);

  // "tok-2" is not in sessions_: a well-formed cookie is not enough, the session must exist.
  EXPECT_EQ(get("/api/status", {{"Cookie", "qzv_session=tok-2"}}).status, 401);
  EXPECT_EQ(get("/ladder", {{"Cookie", "qzv_session=tok-2"}}).status, 303);
  EXPECT_EQ(get("/ladder", {{"Cookie", "qzv_session="}}).status, 303);
  // The right token under another cookie name does not count.
  EXPECT_EQ(get("/ladder", {{"Cookie", "session=tok-1"}}).status, 303);

  // Sign-in switched off: no cookie needed.
  required_ = false;
  EXPECT_EQ(get("/api/status").status, 200);
  EXPECT_EQ(get("/ladder").status, 200);
}

TEST_F(GuardTest, AccessTokenForApiPaths) {
  token_ = "s3cret-token";
  // The header's name is matched without regard to case, its value exactly: a token one character
  // short, one with a trailing space and one in capitals are all refused. The last four rows need
  // no token, two because their API paths are open, "/ladder" because it is outside "/api", and
  // the static file because it is both.
  struct Case {
    const char* target;
    std::vector<Headers::Field> headers;
    int status;
  } cases[] = {
      {"/api/status", {}, 401},
      {"/api/status", {{"x-auth-token", "s3cret-token"}}, 200},
      {"/api/status", {{"X-Auth-Token", "s3cret-token"}}, 200},
      {"/api/status?token=s3cret-token", {}, 200},
      {"/api/status?token=s3cret-token", {{"x-auth-token", ""}}, 200},
      // A wrong header wins over a right query parameter.
      {"/api/status?token=s3cret-token", {{"x-auth-token", "wrong"}}, 401},
      {"/api/status", {{"x-auth-token", "s3cret-toke"}}, 401},
      {"/api/status", {{"x-auth-token", "s3cret-token "}}, 401},
      {"/api/status?token=S3CRET-TOKEN", {}, 401},
      {"/apiary", {}, 401},
      {"/api/qzv/session", {}, 200},
      {"/api/qzv/login", {}, 200},
      {"/ladder", {}, 200},
      {"/static/app.css", {}, 200},
  };
  for (const Case& c : cases) {
    Response r = get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target;
    // The 401 must be the token's own sentence, not the sign-in one, and must carry none of the
    // security fields.
    if (c.status == 401) {
      EXPECT_EQ(r.body, R"({"detail":"unauthorised"})") << c.target;
      EXPECT_FALSE(has_any_security_header(r)) << c.target;
    } else {
      EXPECT_TRUE(has_security_headers(r)) << c.target;
    }
  }
  // An empty setting switches the check off.
  token_.clear();
  // Sent without any token, the same request that was refused in the first row now passes.
  EXPECT_EQ(get("/api/status").status, 200);
}

TEST_F(GuardTest, TokenIsCheckedBeforeTheSession) {
  token_ = "t";
  required_ = true;
  sessions_["tok-1"] = "alice";
  // The session is valid and only the token is wrong, so the sentence in the body tells which of
  // the two checks refused.
  Response wrong = get("/api/status", {{"Cookie", "qzv_session=tok-1"}, {"x-auth-token", "u"}});
  EXPECT_EQ(wrong.body, R"({"detail":"unauthorised"})");
  // Now the token is right and the cookie is missing, so the request gets past the first check and
  // fails at the second.
  Response no_session = get("/api/status", {{"x-auth-token", "t"}});
  EXPECT_EQ(no_session.body, R"({"detail":"qzv login required"})");
  EXPECT_EQ(get("/api/status", {{"Cookie", "qzv_session=tok-1"}, {"x-auth-token", "t"}}).status, 200);
  // The access token is never taken for a session token.
  EXPECT_EQ(std::count(seen_tokens_.begin(), seen_tokens_.end(), "t"), 0);
}

TEST_F(GuardTest, SecurityHeadersReplaceTheRoutesOwnAndDecorateRouteErrors) {
  Response r = get("/framed");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has_security_headers(r));
  // The fields are counted because reading by name yields a single value and would hide a second
  // field left over from the route.
  int frame_fields = 0;
  int csp_fields = 0;
  for (const auto& [name, value] : r.headers.fields()) {
    // Both spellings are counted, as the route wrote the name in lower case and the guard writes
    // it capitalised; one field in total must remain.
    if (name == "X-Frame-Options" || name == "x-frame-options") ++frame_fields;
    if (name == "Content-Security-Policy") ++csp_fields;
  }
  EXPECT_EQ(frame_fields, 1);
  EXPECT_EQ(csp_fields, 1);
  EXPECT_EQ(r.headers.get("X-Other"), "kept");

  // The 404 for an unknown path also comes back through the guard, so it carries the headers like
  // a route's answer.
  Response missing = get("/no/such/route");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(has_security_headers(missing));
}

TEST_F(GuardTest, HostCheckGuardsEveryRequest) {
  // The static file and "/healthz" are open paths to the guard, but the Host check knows no such
  // exception.
  for (const char* target : {"/api/status", "/ladder", "/static/app.css", "/healthz"}) {
    Response r = router_.call(make_request("GET", target, {}, {{"Host", "evil.example.com:7020"}}));
    EXPECT_EQ(r.status, 421) << target;
    EXPECT_EQ(r.body, R"({"detail":"unknown host"})") << target;
  }
  EXPECT_EQ(router_.call(make_request("GET", "/healthz")).status, 421);  // no Host at all
  EXPECT_EQ(router_.call(make_request("GET", "/healthz", {}, {{"Host", "localhost:7020"}})).status, 200);
}

TEST(GuardConfig, MissingCallbackIsAProgrammingError) {
  // All three callbacks are empty here; the next case leaves out only session_user, so setting
  // some of them is not enough.
  EXPECT_THROW(guard::make_guard(guard::GuardConfig{}), std::invalid_argument);
  EXPECT_THROW(guard::make_guard(guard::GuardConfig{[] { return std::string(); }, [] { return false; }, nullptr}),
               std::invalid_argument);
}

// ---- the own-page check ----

struct OwnPageCase {
  const char* name;
  std::vector<Headers::Field> headers;
  int status;  // 0: passes
  // Compared only for refused rows, which is why passing rows leave it empty.
  const char* detail;
};

// The rows expect BOUND_NAME as the bound name, because the last one passes only then. Two rows
// fix the order of the checks: "same-site whatever the host" breaks both the site and the Host
// rule and must get 403, so the site is tested first, while in the rebinding row Origin and Host
// agree and the answer must still be 421.
std::vector<OwnPageCase> own_page_cases() {
  return {
      {"shell without Origin or Sec-Fetch-Site", {{"Host", HOST}}, 0, ""},
      {"same origin", {{"Host", HOST}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:7020"}}, 0, ""},
      {"typed address", {{"Host", HOST}, {"Sec-Fetch-Site", "none"}}, 0, ""},
      {"origin over plain http", {{"Host", HOST}, {"Origin", "http://127.0.0.1:7020"}}, 0, ""},
      {"localhost", {{"Host", "localhost:7020"}, {"Origin", "http://localhost:7020"}}, 0, ""},
      {"ipv6 loopback", {{"Host", "[::1]:7020"}, {"Origin", "http://[::1]:7020"}}, 0, ""},
      {"cross-site", {{"Host", HOST}, {"Sec-Fetch-Site", "cross-site"}}, 403, "cross-site request refused"},
      {"same-site is not same-origin",
       {{"Host", HOST}, {"Sec-Fetch-Site", "same-site"}, {"Origin", "http://127.0.0.1:7020"}},
       403,
       "cross-site request refused"},
      {"same-site whatever the host",
       {{"Host", "evil.example.com:7020"}, {"Sec-Fetch-Site", "same-site"}},
       403,
       "cross-site request refused"},
      {"empty Sec-Fetch-Site", {{"Host", HOST}, {"Sec-Fetch-Site", ""}}, 403, "cross-site request refused"},
      {"foreign host", {{"Host", "evil.example.com:7020"}}, 421, "unknown host"},
      {"rebinding: Origin agrees with a foreign Host",
       {{"Host", "evil.example.com:7020"}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example.com:7020"}},
       421,
       "unknown host"},
      {"no Host", {}, 421, "unknown host"},
      {"other port", {{"Host", HOST}, {"Origin", "http://127.0.0.1:7021"}}, 403, "cross-origin request refused"},
      {"other name for the same machine",
       {{"Host", HOST}, {"Origin", "http://localhost:7020"}},
       403,
       "cross-origin request refused"},
      {"null origin", {{"Host", HOST}, {"Origin", "null"}}, 403, "cross-origin request refused"},
      {"foreign origin", {{"Host", HOST}, {"Origin", "https://evil.example.com"}}, 403, "cross-origin request refused"},
      {"bound name", {{"Host", "qzv-bound.test:7020"}}, 0, ""},
  };
}

TEST(OwnPageOnly, Table) {
  for (const OwnPageCase& c : own_page_cases()) {
    Request req = make_request("POST", "/api/qzv/pin", {}, c.headers);
    try {
      guard::own_page_only(req, BOUND_NAME);
      // Reached only when nothing was thrown, so a row that expects a refusal fails here. A row
      // that should pass but throws fails in the catch block, where the status is not 0.
      EXPECT_EQ(c.status, 0) << c.name;
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status, c.status) << c.name;
      EXPECT_EQ(e.detail, c.detail) << c.name;
    }
  }
  // The bound address is an own name only when it is the one bound.
  Request other = make_request("POST", "/x", {}, {{"Host", "qzv-bound.test:7020"}});
  // The request that the name rule admits with BOUND_NAME is refused once another address is the
  // bound one.
  EXPECT_THROW(guard::own_page_only(other, BOUND), http::HttpError);
  auto check = guard::own_page_checker(BOUND_NAME);
  EXPECT_NO_THROW(check(other));
  EXPECT_THROW(check(make_request("POST", "/x", {}, {{"Host", HOST}, {"Origin", "null"}})), http::HttpError);
}

TEST(OwnPageRoute, RefusalIsTheAnswerAndTheHandlerDoesNotRun) {
  http::Router router;
  // Both handlers below count here by reference, so router must not be called after this variable
  // is gone.
  int calls = 0;
  // A lambda returning a plain Response selects the synchronous overload. The second route names
  // http::Handler explicitly to select the coroutine overload, so both are covered.
  router.post("/api/qzv/pin", guard::own_page(BOUND_NAME, [&](Request&) {
                ++calls;
                return Response::json({{"ok", true}});
              }));
  router.post("/api/async", guard::own_page(BOUND, http::Handler([&](Request&) -> http::Task<Response> {
                ++calls;
                co_return Response::text("async");
              })));
  for (const OwnPageCase& c : own_page_cases()) {
    // Taken anew for each row, so the test sees whether this one request ran the handler, whatever
    // earlier rows did.
    int before = calls;
    Response r = router.call(make_request("POST", "/api/qzv/pin", "{}", c.headers));
    if (c.status == 0) {
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_EQ(calls, before + 1) << c.name;
    } else {
      EXPECT_EQ(r.status, c.status) << c.name;
      // Puts the detail into JSON by hand, which works because none of the sentences needs
      // escaping.
      EXPECT_EQ(r.body, std::string(R"({"detail":")") + c.detail + "\"}") << c.name;
      EXPECT_EQ(calls, before) << c.name;
    }
  }
  EXPECT_EQ(router.call(make_request("POST", "/api/async", {}, {{"Host", HOST}})).body, "async");
  EXPECT_EQ(router.call(make_request("POST", "/api/async", {}, {{"Host", HOST}, {"Origin", "null"}})).status, 403);
}

TEST(JsonOnly, ContentTypeAndObjectBody) {
  http::Router router;
  const std::string sentence = "send the pin as a JSON object";
  // The default false makes the expected {"got":true} proof that the value was read from the body.
  router.post("/api/pin", guard::own_page(BOUND, guard::json_only(sentence, [](Request& req) {
                return Response::json({{"got", req.json_body.value("on", false)}});
              })));
  // Registered with the router's own body policy: the parsed object is reused.
  router.post("/api/pin2", guard::json_only(sentence, [](Request& req) {
                // No own-page check wraps this route, so it shows json_only working alone.
                return Response::json({{"got", req.json_body.value("on", false)}});
              })).json_object_or(sentence);
  // The refused rows differ in their reason: another media type, among them one that merely ends
  // in "+json", no Content-Type at all, valid JSON that is an array, broken JSON, and an empty
  // body.
  struct Case {
    const char* content_type;  // nullptr: none
    const char* body;
    int status;
  } cases[] = {
      {"application/json", R"({"on":true})", 200},
      {"Application/JSON; charset=utf-8", R"({"on":true})", 200},
      {"text/plain", R"({"on":true})", 400},
      {"application/x-www-form-urlencoded", "on=true", 400},
      {"application/merge-patch+json", R"({"on":true})", 400},
      {nullptr, R"({"on":true})", 400},
      {"application/json", "[1]", 400},
      {"application/json", "{not json", 400},
      {"application/json", "", 400},
  };
  // Both routes run the same rows, so a client cannot tell from the answer whether the router or
  // json_only parsed the body.
  for (const char* path : {"/api/pin", "/api/pin2"}) {
    for (const Case& c : cases) {
      std::vector<Headers::Field> headers = {{"Host", HOST}};
      // nullptr leaves the field out altogether, which is a different case from sending it empty.
      if (c.content_type) headers.emplace_back("Content-Type", c.content_type);
      Response r = router.call(make_request("POST", path, c.body, headers));
      EXPECT_EQ(r.status, c.status) << path << " " << (c.content_type ? c.content_type : "-") << " " << c.body;
      if (c.status == 200) {
        EXPECT_EQ(r.body, R"({"got":true})");
      } else {
        // One sentence serves every reason for refusal, as the route's author chose it.
        EXPECT_EQ(r.body, R"({"detail":"send the pin as a JSON object"})");
      }
    }
  }
  // The own-page check comes before the body.
  Response foreign = router.call(
      make_request("POST", "/api/pin", "on=1", {{"Host", HOST}, {"Sec-Fetch-Site", "cross-site"}}));
  // This request has neither a Content-Type nor a JSON body and would earn a 400 as well, so the
  // 403 shows which check ran first.
  EXPECT_EQ(foreign.status, 403);
}

}  // namespace
}  // namespace qzv
