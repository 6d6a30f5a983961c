#include "http/http_router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "testing/temp_dir.hpp"

namespace qzv::http {
namespace {

namespace fs = std::filesystem;

json body_of(const Response& r) { return json_out::parse(r.body); }
std::string detail_of(const Response& r) { return body_of(r).value("detail", std::string("<none>")); }

Response echo_params(Request& req) {
  json out = json::object();
  for (const auto& [k, v] : req.path_params.pairs()) out[k] = v;
  return Response::json(out);
}

TEST(HttpRouter, MatchesInRegistrationOrderWithParams) {
  Router r;
  r.get("/api/templates/{kind}/{name}", [](Request& req) {
    json out = {{"route", "param"}, {"kind", req.path_params.req_str("kind")}, {"name", req.path_params.req_str("name")}};
    return Response::json(out);
  });
  r.get("/api/templates/fixed/one", [](Request&) { return Response::json({{"route", "literal"}}); });
  r.get("/api/templates", [](Request&) { return Response::json({{"route", "list"}}); });
  r.del("/api/templates/{kind}/{name}", echo_params);

  // The earlier pattern wins even where a later literal would fit better.
  EXPECT_EQ(body_of(r.call(make_request("GET", "/api/templates/fixed/one")))["route"], "param");
  auto res = r.call(make_request("GET", "/api/templates/my%20kind/b%C3%A4r"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(body_of(res)["kind"], "my kind");
  EXPECT_EQ(body_of(res)["name"], "b\u00e4r");
  // An encoded slash decodes to a segment separator, so this no longer matches.
  res = r.call(make_request("GET", "/api/templates/x/a%2Fb"));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(body_of(r.call(make_request("GET", "/api/templates")))["route"], "list");

  // Segment counts and empty segments.
  EXPECT_EQ(r.call(make_request("GET", "/api/templates/x")).status, 404);
  EXPECT_EQ(r.call(make_request("GET", "/api/templates/x/")).status, 404);
  EXPECT_EQ(r.call(make_request("GET", "/api/templates//y")).status, 404);
  EXPECT_EQ(r.call(make_request("GET", "/api/templates/")).status, 404);
  EXPECT_EQ(detail_of(r.call(make_request("GET", "/nowhere"))), "Not Found");

  res = r.call(make_request("DELETE", "/api/templates/k/n"));
  EXPECT_EQ(body_of(res), (json{{"kind", "k"}, {"name", "n"}}));
}

TEST(HttpRouter, MethodNotAllowedAndHead) {
  Router r;
  r.get("/api/alerts", [](Request&) { return Response::json({{"alerts", json::array()}}); });
  r.post("/api/alerts", [](Request&) { return Response::json({{"ok", true}}); });
  r.post("/api/qzv/login", [](Request&) { return Response::json({{"ok", true}}); });

  auto res = r.call(make_request("PUT", "/api/alerts"));
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(detail_of(res), "Method Not Allowed");
  EXPECT_EQ(res.headers.get("allow"), "GET, HEAD, POST");
  res = r.call(make_request("GET", "/api/qzv/login"));
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.headers.get("Allow"), "POST");
  // HEAD runs the GET route (the server drops the body); not a POST route.
  EXPECT_EQ(r.call(make_request("HEAD", "/api/alerts")).status, 200);
  EXPECT_EQ(r.call(make_request("HEAD", "/api/qzv/login")).status, 405);
  // A trailing slash is another path.
  EXPECT_EQ(r.call(make_request("POST", "/api/qzv/login/")).status, 404);
}

TEST(HttpRouter, TypedQueryParameters) {
  Router r;
  r.get("/api/series", [](Request& req) {
    json out = json::object();
    out["symbol"] = req.query.req_str("symbol");
    out["limit"] = req.query.int_or("limit", 500);
    out["since"] = req.query.opt_int("since").has_value() ? json(*req.query.opt_int("since")) : json(nullptr);
    out["pct"] = req.query.float_or("pct", 0.7);
    out["dom"] = req.query.bool_or("dom", false);
    return Response::json(out);
  });

  auto res = r.call(make_request("GET", "/api/series?symbol=NQ+09-26&limit=20&pct=0.25&dom=YES"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(body_of(res), (json{{"symbol", "NQ 09-26"}, {"limit", 20}, {"since", nullptr}, {"pct", 0.25}, {"dom", true}}));
  // Defaults, a repeated parameter reads as its last value, percent escapes.
  res = r.call(make_request("GET", "/api/series?symbol=a&symbol=ES%2009-26&since=-5"));
  EXPECT_EQ(body_of(res), (json{{"symbol", "ES 09-26"}, {"limit", 500}, {"since", -5}, {"pct", 0.7}, {"dom", false}}));
  // An empty required text is present.
  EXPECT_EQ(r.call(make_request("GET", "/api/series?symbol=")).status, 200);

  struct Bad {
    const char* query;
    const char* detail;
  };
  const Bad bad[] = {
      {"", "query parameter 'symbol' is required"},
      {"limit=5", "query parameter 'symbol' is required"},
      {"symbol=x&limit=abc", "query parameter 'limit' must be a whole number"},
      {"symbol=x&limit=", "query parameter 'limit' must be a whole number"},
      {"symbol=x&limit=1.5", "query parameter 'limit' must be a whole number"},
      {"symbol=x&limit=99999999999999999999", "query parameter 'limit' must be a whole number"},
      {"symbol=x&pct=nan", "query parameter 'pct' must be a number"},
      {"symbol=x&pct=inf", "query parameter 'pct' must be a number"},
      {"symbol=x&pct=1e999", "query parameter 'pct' must be a number"},
      {"symbol=x&pct=0x10", "query parameter 'pct' must be a number"},
      {"symbol=x&dom=maybe", "query parameter 'dom' must be true or false"},
  };
  for (const auto& b : bad) {
    res = r.call(make_request("GET", std::string("/api/series?") + b.query));
    EXPECT_EQ(res.status, 422) << b.query;
    EXPECT_EQ(detail_of(res), b.detail) << b.query;
  }
}

TEST(HttpRouter, ParameterTextForms) {
  Params p;
  p.add("a", " 42 ");
  p.add("b", "-9223372036854775808");
  p.add("c", "+1.5e2");
  p.add("d", ".5");
  EXPECT_EQ(p.req_int("a"), 42);
  EXPECT_EQ(p.req_int("b"), INT64_MIN);
  EXPECT_DOUBLE_EQ(p.req_float("c"), 150.0);
  EXPECT_DOUBLE_EQ(p.req_float("d"), 0.5);
  EXPECT_DOUBLE_EQ(p.req_float("a"), 42.0);
  for (const char* t : {"1", "true", "T", "yes", "y", "on"}) {
    Params q;
    q.add("x", t);
    EXPECT_TRUE(q.req_bool("x")) << t;
  }
  for (const char* t : {"0", "false", "F", "no", "n", "OFF"}) {
    Params q;
    q.add("x", t);
    EXPECT_FALSE(q.req_bool("x")) << t;
  }
  Params path("path parameter");
  path.add("entry_id", "x1");
  try {
    path.req_int("entry_id");
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 422);
    EXPECT_EQ(e.detail, "path parameter 'entry_id' must be a whole number");
  }
}

TEST(HttpRouter, JsonObjectBodyPolicy) {
  Router r;
  r.post("/api/alerts", [](Request& req) { return Response::json({{"got", req.json_body}}); }).json_object();
  r.post("/api/qzv/open", [](Request& req) { return Response::json({{"got", req.json_body}}); })
      .json_object_or("body must be a JSON object with kind");
  const std::vector<Headers::Field> json_ct = {{"Content-Type", "application/json; charset=UTF-8"}};

  auto res = r.call(make_request("POST", "/api/alerts", R"({"price": 1.5, "b": [1]})", json_ct));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"got":{"price":1.5,"b":[1]}})");
  // No Content-Type at all is read as JSON; a leading byte-order mark is skipped.
  EXPECT_EQ(r.call(make_request("POST", "/api/alerts", "\xEF\xBB\xBF{\"a\":1}")).status, 200);

  struct Bad {
    std::string body;
    std::string content_type;
    std::string detail;
  };
  const Bad bad[] = {
      {"[1,2]", "application/json", "request body must be a JSON object"},
      {"\"text\"", "application/json", "request body must be a JSON object"},
      {"", "application/json", "request body is not valid JSON"},
      {"{\"a\":", "application/json", "request body is not valid JSON"},
      {"{\"a\": NaN}", "application/json", "request body is not valid JSON"},
      {"{\"a\":1}", "text/plain;charset=UTF-8", "request body must be sent as application/json"},
      {"{\"a\":1}", "application/x-www-form-urlencoded", "request body must be sent as application/json"},
  };
  for (const auto& b : bad) {
    res = r.call(make_request("POST", "/api/alerts", b.body, {{"Content-Type", b.content_type}}));
    EXPECT_EQ(res.status, 422) << b.body;
    EXPECT_EQ(detail_of(res), b.detail) << b.body;
  }

  res = r.call(make_request("POST", "/api/qzv/open", "[]", json_ct));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(detail_of(res), "body must be a JSON object with kind");
  res = r.call(make_request("POST", "/api/qzv/open", "not json"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(r.call(make_request("POST", "/api/qzv/open", "{\"kind\":\"dom\"}")).status, 200);
}

// json_any hands every JSON value to the handler (the builder answers a list with
// its own 400) but keeps the layer's 422 for what is not JSON or not sent as JSON.
TEST(HttpRouter, JsonAnyBodyPolicy) {
  Router r;
  int checked = 0;
  r.post("/api/builder/x", [](Request& req) { return Response::json({{"got", req.json_body}}); })
      .check_first([&](const Request&) { ++checked; })
      .json_any();
  const std::vector<Headers::Field> json_ct = {{"Content-Type", "application/json"}};
  for (const char* body : {"[]", "\"t\"", "3", "null", "{\"a\":[1]}"}) {
    auto res = r.call(make_request("POST", "/api/builder/x", body, json_ct));
    EXPECT_EQ(res.status, 200) << body;
    EXPECT_EQ(res.body, std::string("{\"got\":") + body + "}") << body;
  }
  EXPECT_EQ(r.call(make_request("POST", "/api/builder/x", "\xEF\xBB\xBF[1]")).status, 200);
  struct Bad {
    std::string body, content_type, detail;
  };
  const Bad bad[] = {
      {"", "application/json", "request body is not valid JSON"},
      {"[1,", "application/json", "request body is not valid JSON"},
      {"[NaN]", "application/json", "request body is not valid JSON"},
      {std::string(600, '[') + std::string(600, ']'), "application/json", "request body is not valid JSON"},
      {"[]", "text/plain", "request body must be sent as application/json"},
  };
  for (const auto& b : bad) {
    auto res = r.call(make_request("POST", "/api/builder/x", b.body, {{"Content-Type", b.content_type}}));
    EXPECT_EQ(res.status, 422) << b.body.substr(0, 10);
    EXPECT_EQ(detail_of(res), b.detail) << b.body.substr(0, 10);
  }
  EXPECT_EQ(checked, 11);  // the route's first check ran before every body verdict
}

TEST(HttpRouter, JsonContentTypeRule) {
  EXPECT_TRUE(is_json_content_type("application/json"));
  EXPECT_TRUE(is_json_content_type("Application/JSON; charset=utf-8"));
  EXPECT_TRUE(is_json_content_type("  application/json ;foo=bar"));
  EXPECT_FALSE(is_json_content_type(""));
  EXPECT_FALSE(is_json_content_type("text/plain"));
  EXPECT_FALSE(is_json_content_type("application/jsonx"));
  EXPECT_FALSE(is_json_content_type("application/ld+json"));
  EXPECT_FALSE(is_json_content_type("multipart/form-data; boundary=x"));
  Request req = make_request("POST", "/x", "{}", {{"content-TYPE", "application/json"}});
  EXPECT_TRUE(has_json_content_type(req));
}

TEST(HttpRouter, MiddlewareOrderShortCircuitAndErrors) {
  Router r;
  std::vector<std::string> trace;
  int route_runs = 0;
  r.use([&](Request& req, Next next) -> Task<Response> {
    trace.push_back("outer");
    if (req.path.starts_with("/api") && req.header("x-auth-token") != "s3cret")
      co_return Response::error(401, "unauthorised");  // the route never runs
    Response res = co_await next(req);
    res.headers.set("X-Frame-Options", "DENY");
    co_return res;
  });
  r.use([&](Request& req, Next next) -> Task<Response> {
    trace.push_back("inner");
    if (req.path == "/forbidden") throw HttpError(403, "cross-site request refused");
    co_return co_await next(req);
  });
  r.get("/api/status", [&](Request&) {
    ++route_runs;
    return Response::json({{"ok", true}});
  });
  r.get("/boom", [](Request&) -> Response { throw std::runtime_error("kaput"); });
  r.get("/teapot", [](Request&) -> Response { throw HttpError(409, "stale answer"); });

  auto res = r.call(make_request("GET", "/api/status"));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(detail_of(res), "unauthorised");
  EXPECT_FALSE(res.headers.has("X-Frame-Options"));
  EXPECT_EQ(route_runs, 0);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer"}));

  trace.clear();
  res = r.call(make_request("GET", "/api/status", "", {{"X-Auth-Token", "s3cret"}}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(route_runs, 1);
  EXPECT_EQ(res.headers.get("x-frame-options"), "DENY");
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner"}));

  // Unmatched paths and route errors pass back through the middleware.
  EXPECT_EQ(r.call(make_request("GET", "/missing")).headers.get("X-Frame-Options"), "DENY");
  res = r.call(make_request("GET", "/boom"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(detail_of(res), "Internal Server Error");
  EXPECT_EQ(res.headers.get("X-Frame-Options"), "DENY");
  res = r.call(make_request("GET", "/teapot"));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(detail_of(res), "stale answer");
  res = r.call(make_request("GET", "/forbidden"));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(detail_of(res), "cross-site request refused");
}

TEST(HttpRouter, CoroutineHandlerAwaitsTheLoop) {
  Router r;
  r.get("/api/later", [](Request& req) -> Task<Response> {
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);  // gives the loop a turn
    co_return Response::json({{"n", req.query.req_int("n") * 2}});
  });
  auto res = r.call(make_request("GET", "/api/later?n=21"));
  EXPECT_EQ(body_of(res)["n"], 42);
  EXPECT_EQ(r.call(make_request("GET", "/api/later")).status, 422);
}

TEST(HttpRouter, RequestDecodingAndCookies) {
  Request req = make_request("GET", "/a%20b/%E2%82%AC/%ff?x=1&flag&=v&&y=%zz&z=a+b%2Bc", "",
                             {{"Cookie", "theme=dark; qzv_session=\"abc\"; other=1"}, {"cookie", "qzv_session=new"}});
  EXPECT_EQ(req.path, "/a b/\xE2\x82\xAC/\xEF\xBF\xBD");  // invalid UTF-8 becomes U+FFFD
  EXPECT_EQ(req.query_string, "x=1&flag&=v&&y=%zz&z=a+b%2Bc");
  EXPECT_EQ(req.query.opt_str("flag"), "");
  EXPECT_EQ(req.query.opt_str(""), "v");
  EXPECT_EQ(req.query.opt_str("y"), "%zz");
  EXPECT_EQ(req.query.opt_str("z"), "a b+c");
  EXPECT_EQ(req.cookie("qzv_session"), "new");
  EXPECT_EQ(req.cookie("theme"), "dark");
  EXPECT_EQ(req.cookie("missing"), std::nullopt);
  EXPECT_EQ(req.header("COOKIE"), "theme=dark; qzv_session=\"abc\"; other=1");

  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("set-cookie", "b=2");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("x-content-type-options", "nosniff");
  EXPECT_EQ(h.size(), 3u);
  h.remove("SET-COOKIE");
  EXPECT_EQ(h.size(), 1u);
}

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(tmp / "web/app.js", "console.log(1);");
    testing::write_file(tmp / "web/css/site.css", "body{}");
    testing::write_file(tmp / "web/docs/Guide Book.md", "# hi");
    testing::write_file(tmp / "web/font.WOFF2", "w");
    testing::write_file(tmp / "web/blob.bin", "b");
    testing::write_file(tmp / "secret.txt", "do not serve");
    link(tmp / "secret.txt", tmp / "web/leak.txt", false);
    link(tmp.path(), tmp / "web/up", true);
    link(tmp / "web/app.js", tmp / "web/alias.js", false);
    router.static_files("/static/", tmp / "web");
    router.get("/static-like", [](Request&) { return Response::json({{"route", true}}); });
  }
  // Windows makes symbolic links only with a privilege (Wine not at all): there
  // the cases of a link are left out when none can be made.
  void link(const fs::path& to, const fs::path& at, bool folder) {
#ifdef _WIN32
    std::error_code ec;
    folder ? fs::create_directory_symlink(to, at, ec) : fs::create_symlink(to, at, ec);
    links = links && !ec;
#else
    folder ? fs::create_directory_symlink(to, at) : fs::create_symlink(to, at);
#endif
  }
  testing::TempDir tmp{"qzv-static"};
  Router router;
  bool links = true;
};

TEST_F(StaticFiles, ServesFilesWithTypes) {
  struct Case {
    const char* target;
    const char* type;
    const char* file;
  };
  const Case cases[] = {
      {"/static/app.js", "text/javascript; charset=utf-8", "web/app.js"},
      {"/static/css/site.css?v=123", "text/css; charset=utf-8", "web/css/site.css"},
      {"/static/docs/Guide%20Book.md", "text/markdown; charset=utf-8", "web/docs/Guide Book.md"},
      {"/static/font.WOFF2", "font/woff2", "web/font.WOFF2"},
      {"/static/blob.bin", "application/octet-stream", "web/blob.bin"},
      {"/static/./css//site.css", "text/css; charset=utf-8", "web/css/site.css"},
      {"/static/alias.js", "text/javascript; charset=utf-8", "web/app.js"},  // a link inside the folder
  };
  for (const auto& c : cases) {
    if (!links && std::string_view(c.target) == "/static/alias.js") continue;
    auto res = router.call(make_request("GET", c.target));
    ASSERT_EQ(res.status, 200) << c.target;
    EXPECT_EQ(res.content_type, c.type) << c.target;
    ASSERT_TRUE(res.file.has_value()) << c.target;
    EXPECT_EQ(fs::canonical(*res.file), fs::canonical(tmp / c.file)) << c.target;
    EXPECT_FALSE(res.headers.get("ETag").empty());
    EXPECT_FALSE(res.headers.get("Last-Modified").empty());
  }
  EXPECT_EQ(router.call(make_request("HEAD", "/static/app.js")).status, 200);
  EXPECT_EQ(body_of(router.call(make_request("GET", "/static-like")))["route"], true);
}

TEST_F(StaticFiles, RefusesEverythingOutsideTheFolder) {
  const char* refused[] = {
      "/static/",                       // the folder itself, no listing
      "/static/css",                    // a folder
      "/static/missing.js",
      "/static/../secret.txt",
      "/static/css/../../secret.txt",
      "/static/%2e%2e/secret.txt",      // decoded before the check
      "/static/css/%2E%2E/app.js",      // any ".." segment, even one that stays inside
      "/static//etc/passwd",            // absolute
      "/static/%2fetc%2fpasswd",
      "/static/..%5csecret.txt",        // a backslash
      "/static/C:/Windows/win.ini",
      "/static/leak.txt",               // a link pointing outside
      "/static/up/secret.txt",          // a folder link pointing outside
      "/static/app.js%00.png",
      "/static",                        // not under the prefix, and no route
  };
  for (const char* target : refused) {
    auto res = router.call(make_request("GET", target));
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_FALSE(res.file.has_value()) << target;
    EXPECT_EQ(detail_of(res), "Not Found") << target;
  }
  auto res = router.call(make_request("POST", "/static/app.js"));
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.headers.get("Allow"), "GET, HEAD");
}

TEST_F(StaticFiles, RevalidationAnswersNotModified) {
  auto first = router.call(make_request("GET", "/static/app.js"));
  std::string etag(first.headers.get("ETag"));
  auto again = router.call(make_request("GET", "/static/app.js", "", {{"If-None-Match", "\"other\", " + etag}}));
  EXPECT_EQ(again.status, 304);
  EXPECT_FALSE(again.file.has_value());
  EXPECT_TRUE(again.body.empty());
  // A changed file has another tag.
  testing::write_file(tmp / "web/app.js", "console.log(2); // longer");
  auto changed = router.call(make_request("GET", "/static/app.js", "", {{"If-None-Match", etag}}));
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.headers.get("ETag"), etag);
}

}  // namespace
}  // namespace qzv::http
