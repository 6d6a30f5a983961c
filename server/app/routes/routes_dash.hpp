#pragma once
// The dashboard routes under /api/qzv/dash/: the connection status with its
// verdict and print rates, the active round-trip test of a bridge, the accounts
// with their per-account settings, the open positions and orders of both books,
// the round trips of the fill journal with their statistics, and the trades
// workbook. Every route runs the own-page check first: they reveal the trading
// book and one of them writes settings.
//
// The routes run on the event loop; the fill journal is read and paired, and
// the workbook built, on the worker pool.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/http_router.hpp"
#include "http/http_types.hpp"
#include "core/config.hpp"
#include "core/store.hpp"
#include "market/hub.hpp"
#include "trading/broker.hpp"
#include "trading/dashboard.hpp"
#include "trading/trading.hpp"

namespace boost::asio {
class thread_pool;
}

namespace qzv::app {
class ShellState;
}

namespace qzv::routes_dash {

// The active test waits in steps of this long, at most this many times.
inline constexpr int64_t TEST_STEP_MS = 50;
inline constexpr int TEST_STEPS = 60;

struct DashRouteDeps {
  hub::Hub* hub = nullptr;
  trading::Engine* engine = nullptr;
  broker::Router* router = nullptr;
  store::Store* store = nullptr;
  boost::asio::thread_pool* pool = nullptr;
  config::Settings* settings = nullptr;
  std::shared_ptr<app::ShellState> shell;
  // The own-page check: throws http::HttpError to refuse.
  std::function<void(const http::Request&)> own_page;
  // The crypto feed record {enabled, connected, consent, source, pairs, message}.
  std::function<json()> crypto_block;
  // The calendar's state; empty (or answering none) while the station has no
  // calendar service: no calendar row is built.
  std::function<std::optional<dashboard::Calendar>()> calendar;
  // The connected websocket windows.
  std::function<int64_t()> clients;
  // The clock against which a contract's print rate counts; empty: now.
  std::function<int64_t(const hub::SymbolState&, int64_t now)> print_clock;
  // A bridge feed by connection key ("nt8", "mt5", "atas"): connected, and one
  // command line sent through it (false when not taken).
  std::function<bool(const std::string& key)> bridge_connected;
  std::function<http::Task<bool>(std::string key, json command)> bridge_send;
  std::string version;
  int64_t server_started_ms = 0;
  // Wall clock in epoch ms; empty: the system clock.
  std::function<int64_t()> clock;
};

// Registers the routes; throws std::invalid_argument when a dependency is missing.
void register_dash_routes(http::Router& router, DashRouteDeps deps);

// The Content-Disposition value of a download: the name itself when it is
// ASCII; else an ASCII fallback (the other characters dropped) and the full
// name as UTF-8 in filename*.
std::string attachment_header(const std::string& file_name);

}  // namespace qzv::routes_dash
