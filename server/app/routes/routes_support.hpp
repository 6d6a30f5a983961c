#pragma once
// The support thread and the changelog, relayed from the account hub:
//   GET  /api/qzv/support/messages?since=N
//   POST /api/qzv/support/send {body}
//   GET  /api/qzv/changelog  (open before sign-in; cached for 10 minutes)
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <string_view>

#include "http/http_router.hpp"
#include "http/http_types.hpp"
#include "core/auth.hpp"

namespace qzv::config {
class Settings;
}

namespace qzv::routes_support {

struct SupportRouteDeps {
  auth::AuthManager* auth = nullptr;
  config::Settings* settings = nullptr;  // qzv_hub_url, read at every changelog fetch
  boost::asio::thread_pool* pool = nullptr;
  // The own-page check: returns, or throws http::HttpError.
  std::function<void(const http::Request&)> own_page;
  // Wall clock in seconds for the changelog cache; the system clock when empty.
  std::function<double()> now_s;
};

inline constexpr std::string_view MESSAGES_PATH = "/api/qzv/support/messages";
inline constexpr std::string_view SEND_PATH = "/api/qzv/support/send";
inline constexpr std::string_view CHANGELOG_PATH = "/api/qzv/changelog";

// Registers the three routes (with one changelog cache for them). Throws
// std::invalid_argument when a dependency other than now_s is missing.
void register_support_routes(http::Router& router, SupportRouteDeps deps);

}  // namespace qzv::routes_support
