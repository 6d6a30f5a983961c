#include "app/series_lookup.hpp"

#include <utility>

#include "app/tasks.hpp"
#include "core/config.hpp"

namespace qzv::series_lookup {

using http::HttpError;
using http::Task;

hub::StatePtr require_state(hub::Hub& hub, std::string_view key) {
  auto st = hub.resolve(key);
  if (!st) throw HttpError(404, "unknown symbol '" + std::string(key) + "'");
  return st;
}

Task<series::Series*> series_for(hub::SymbolState& state, std::string tf, boost::asio::thread_pool& pool) {
  std::string key;
  try {
    key = config::canonical_timeframe(tf);
  } catch (const config::TimeframeError& e) {
    throw HttpError(400, e.what());
  }
  if (auto* cached = state.get_series(key)) co_return cached;
  auto keep = state.shared_from_this();
  // A build that a swap or cut of the print arrays made stale is not installed;
  // build again from the new arrays (rare, so a few attempts are plenty).
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto job = [keep, key] { return keep->build_series_snapshot(key); };
    hub::SeriesBuild build = co_await app::on_worker(pool, job);
    if (auto* cached = state.get_series(key)) co_return cached;  // another request installed it
    if (auto* installed = state.install_series(std::move(build))) co_return installed;
    if (auto* cached = state.get_series(key)) co_return cached;
  }
  throw HttpError(503, "the series of " + key + " is being rebuilt - try again");
}

}  // namespace qzv::series_lookup
