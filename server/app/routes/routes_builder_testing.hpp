#pragma once
// What the builder route tests share: the dependencies every one of them sets the
// same way (a service, its pool and settings, the own-page check, a session and a
// seat the test can change), and a request as the station's own page sends it.
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/routes/routes_builder.hpp"
#include "builder/service/builder_service.hpp"
#include "http/guard.hpp"
#include "http/http_router.hpp"

namespace qzv::routes_builder {

// The session and the seat are read at every call, so a test switches accounts by
// assigning them; sign-in is required and the rights are empty unless overridden.
inline BuilderRouteDeps test_route_deps(std::function<std::shared_ptr<builder_service::BuilderService>()> service,
                                        boost::asio::thread_pool& pool, config::Settings& settings,
                                        const std::string& session, const std::optional<std::string>& seated) {
  BuilderRouteDeps d;
  d.service = std::move(service);
  d.pool = &pool;
  d.settings = &settings;
  d.own_page = guard::own_page_checker("127.0.0.1");
  d.session_user = [&session](const http::Request&) { return session; };
  d.current_account = [&seated] { return seated; };
  d.login_required = [] { return true; };
  d.rights = [](const std::string&) { return json::object(); };
  return d;
}

// A JSON body gets its content type; `extra` headers follow the host.
inline http::Response test_route_call(const http::Router& router, const std::string& method, const std::string& target,
                                      const std::string& body = "", std::vector<http::Headers::Field> extra = {}) {
  std::vector<http::Headers::Field> headers = {{"Host", "127.0.0.1:7020"}};
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  for (auto& h : extra) headers.push_back(std::move(h));
  return router.call(http::make_request(method, target, body, headers));
}

}  // namespace qzv::routes_builder
