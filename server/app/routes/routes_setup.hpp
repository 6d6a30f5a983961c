#pragma once
// The setup dialog's routes:
//   GET  /api/qzv/hub?probe=N              the account hub address (open before sign-in)
//   POST /api/qzv/hub {url, test, force}   test or switch to another address
//   GET  /api/qzv/update-channel?probe=N   the release channel, with the release probe
//   POST /api/qzv/update-channel {channel}
//   GET  /api/qzv/screenshots              where screenshots go
//   POST /api/qzv/screenshots/folder {dir | reset}
//   POST /api/qzv/screenshot?kind=&symbol=&tf=   the PNG bytes as body
// Every route runs the own-page check first.
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_router.hpp"
#include "http/http_types.hpp"

namespace qzv::config {
class Settings;
}
namespace qzv::auth {
class AuthManager;
}
namespace qzv::update_channel {
class ProbeCache;
}

namespace qzv::routes_setup {

inline constexpr std::string_view HUB_PATH = "/api/qzv/hub";
inline constexpr std::string_view UPDATE_CHANNEL_PATH = "/api/qzv/update-channel";
inline constexpr std::string_view SCREENSHOTS_PATH = "/api/qzv/screenshots";
inline constexpr std::string_view SCREENSHOT_FOLDER_PATH = "/api/qzv/screenshots/folder";
inline constexpr std::string_view SCREENSHOT_PATH = "/api/qzv/screenshot";

inline constexpr std::string_view TXT_NOT_PNG_TYPE = "the body must be a PNG picture (Content-Type: image/png)";
inline constexpr std::string_view TXT_UNKNOWN_KIND = "unknown screenshot kind";
inline constexpr std::string_view TXT_TOO_LARGE = "the picture is larger than %d MB";
inline constexpr std::string_view TXT_JSON_REQUIRED = "a JSON body is required";
inline constexpr std::string_view TXT_SETTING_NOT_WRITTEN =
    "the setting could not be written to config.json - nothing changed";

struct SetupRouteDeps {
  config::Settings* settings = nullptr;  // qzv_hub_url and screenshot_dir, changed at run time
  auth::AuthManager* auth = nullptr;     // takes a new hub address over
  boost::asio::thread_pool* pool = nullptr;
  // The own-page check: returns, or throws http::HttpError.
  std::function<void(const http::Request&)> own_page;
  std::filesystem::path config_file;          // where changed settings are written back
  std::filesystem::path update_channel_file;
  // The release probe with its cache; one of our own when empty.
  std::shared_ptr<update_channel::ProbeCache> probe;
  // The hubs the release probe asks; update_channel::update_hubs when empty.
  std::function<std::vector<std::string>()> update_hubs;
};

// Registers the seven routes. Throws std::invalid_argument when settings, auth,
// pool, own_page or a file path is missing.
void register_setup_routes(http::Router& router, SetupRouteDeps deps);

}  // namespace qzv::routes_setup
