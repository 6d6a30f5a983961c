#pragma once
// The setup dialog's bridge installer routes:
//   GET  /api/qzv/bridge          NinjaTrader status + auto, clock, clockWarn
//   POST /api/qzv/bridge/install  {dir}
//   GET  /api/qzv/mt5             MetaTrader 5 status + auto
//   POST /api/qzv/mt5/install     {dir}
//   GET  /api/qzv/atas            ATAS status + auto
//   POST /api/qzv/atas/install    {dir}
//   GET  /api/qzv/bookmap         Bookmap script status + feed
//   POST /api/qzv/bookmap/install {dir}
// Every route applies the own-page check first and runs the installer in a worker
// thread. An install route needs a JSON object body (400 "a JSON body is
// required"); a refused or failed install is an ordinary answer with ok false.
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "http/http_router.hpp"
#include "http/http_types.hpp"
#include "setup/install_common.hpp"

namespace qzv::config {
class Settings;
}

namespace qzv::routes_installers {

// The text and warning flag of the bridge clock line.
struct ClockLine {
  std::string text;
  bool warn = false;
};

struct InstallerRouteDeps {
  boost::asio::thread_pool* pool = nullptr;
  // The own-page check: returns, or throws http::HttpError.
  std::function<void(const http::Request&)> own_page;
  // Where the installers look (the process's folders, environment and registry).
  install_common::Context context;
  // bookmap_enabled, bookmap_host and bookmap_port for the Bookmap card's `listening`.
  const config::Settings* settings = nullptr;
  // Copies of the automatic install records, read on the event loop; when empty
  // the record of an install that has not run: {done false, reason "not checked yet"}.
  std::function<json()> bridge_auto, mt5_auto, atas_auto;
  // The bridge clock line; empty: "" and false.
  std::function<ClockLine()> clock;
  // A copy of the Bookmap block of the shared feed status (connected, version,
  // stamp, stampRx, versionRx, listening ...); empty: an empty block.
  std::function<json()> bookmap_feed;
};

inline constexpr std::string_view TXT_BODY_REQUIRED = "a JSON body is required";
inline constexpr std::string_view TXT_DIR_NOT_TEXT = "the folder must be given as text";

// What the Bookmap route passes to the status: the announcement of a live bridge
// only (connected true); otherwise nothing, so a card never shows a running build
// beside a disconnected bridge.
struct BookmapRunning {
  std::string version;
  std::string stamp;
  int64_t seen_ms = 0;
};
BookmapRunning running_of(const json& feed_block);

// Throws std::invalid_argument when pool or own_page is missing.
void register_installer_routes(http::Router& router, InstallerRouteDeps deps);

}  // namespace qzv::routes_installers
