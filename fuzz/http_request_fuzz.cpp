// HTTP requests: the bytes are read as the server reads one request (its limits
// included), and a request that reads goes through the router of a whole station
// (Host check, guard, route table) on the station's own event loop. Every answer
// is a real status; none is the router's answer to an exception a handler let
// escape; every answer the guard passes on carries the security headers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "http/guard.hpp"
#include "http/http_server.hpp"
#include "core/config.hpp"
#include "fuzz/fuzz_check.hpp"
#include "testing/temp_dir.hpp"

using namespace qzv;
namespace fs = std::filesystem;

namespace {

struct Station {
  testing::TempDir dir{"qzv-fuzz-http"};
  boost::asio::io_context io{1};
  std::unique_ptr<app::App> app;
  http::ServerOptions options;

  Station() {
    config::Paths paths;
    paths.root = dir.path();
    paths.web_dir = dir / "web";
    paths.data_dir = dir / "data";
    paths.config_file = dir / "config.json";
    paths.update_channel_file = dir / "update_channel";
    testing::write_file(paths.web_dir / "index.html", "<!doctype html><title>station</title>");
    fs::create_directories(paths.data_dir);
    config::Settings settings;
    settings.set("simulator_enabled", false);
    config::install(paths, settings);
    app = std::make_unique<app::App>(config::SETTINGS(), config::PATHS(), io);
    options.port = 7020;
  }
};

Station& station() {
  static Station* s = new Station();  // one per process, to its end
  return *s;
}

bool has_security_headers(const http::Response& r) {
  for (const auto& h : guard::SECURITY_HEADERS)
    if (r.headers.get(h.name) != h.value) return false;
  return true;
}

std::string detail_of(const http::Response& r) {
  json body = json_out::parse_or_discarded(r.body);
  return body.is_object() && body.contains("detail") && body["detail"].is_string() ? body["detail"].get<std::string>()
                                                                                     : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Station& s = station();
  auto parsed = http::parse_request(std::string_view(reinterpret_cast<const char*>(data), size), s.options);
  if (!parsed.request) {
    QZV_FUZZ_CHECK(parsed.status == 400 || parsed.status == 413 || parsed.status == 431,
                   "a refusal with status " + std::to_string(parsed.status));
    return 0;
  }
  http::Request req = std::move(*parsed.request);
  std::optional<http::Response> answer;
  boost::asio::co_spawn(s.io, s.app->router.handle(req), [&](std::exception_ptr e, http::Response r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        QZV_FUZZ_CHECK(false, std::string("Router::handle let an exception escape: ") + ex.what());
      }
    }
    answer = std::move(r);
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (!answer && std::chrono::steady_clock::now() < give_up) {
    s.io.restart();
    s.io.run_one_for(std::chrono::milliseconds(20));
  }
  QZV_FUZZ_CHECK(answer.has_value(), req.method + " " + req.path + " got no answer");
  const http::Response& r = *answer;
  QZV_FUZZ_CHECK(r.status >= 100 && r.status <= 599, "status " + std::to_string(r.status));
  const std::string detail = detail_of(r);
  QZV_FUZZ_CHECK(!(r.status == 500 && detail == http::DETAIL_INTERNAL_ERROR),
                 req.method + " " + req.path + ": a handler let an exception escape");
  const bool host_refusal = r.status == 421 && detail == guard::DETAIL_UNKNOWN_HOST;
  const bool guard_refusal =
      r.status == 401 && (detail == guard::DETAIL_UNAUTHORISED || detail == guard::DETAIL_LOGIN_REQUIRED);
  if (!host_refusal && !guard_refusal)
    QZV_FUZZ_CHECK(has_security_headers(r),
                   req.method + " " + req.path + ": answer " + std::to_string(r.status) + " without the security headers");
  return 0;
}
