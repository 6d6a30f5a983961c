#pragma once
// The forecaster's read-only routes: the graded next-candle forecasts of a symbol
// with its forecast block, the leaderboard of the shown range forecast against its
// members on the same graded bars, and the state of the model artefacts.
#include <functional>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "http/http_router.hpp"
#include "platform/json_out.hpp"

namespace qzv::hub {
class Hub;
}
namespace qzv::store {
class Store;
}
namespace qzv::forecaster {
class ForecastEngine;
}

namespace qzv::routes_forecast {

struct ForecastRouteDeps {
  hub::Hub* hub = nullptr;
  store::Store* store = nullptr;
  boost::asio::thread_pool* pool = nullptr;
  forecaster::ForecastEngine* engine = nullptr;
  std::function<json()> recorder_stats;  // the tape recorder's statistics
  std::function<int64_t()> clock;        // empty: the system clock
};

// The leaderboard rows over graded rows of horizon 1 (late rows already removed):
// one per predictor, by mean log-loss, ties in name order.
json leaderboard_rows(const std::vector<json>& rows);

void register_forecast_routes(http::Router& router, ForecastRouteDeps deps);

}  // namespace qzv::routes_forecast
