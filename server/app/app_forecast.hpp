#pragma once
// The forecast driver: once a second it decides which symbols are watched, starts
// on workers the series builds they lack, installs the range path's close hook,
// ticks the engine and moves the engine's error text into the feed status.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "market/market_hooks.hpp"

namespace qzv::hub {
class Hub;
class SymbolState;
}  // namespace qzv::hub
namespace qzv::config {
class Settings;
}
namespace qzv::forecaster {
class ForecastEngine;
}

namespace qzv::app {

struct ForecastDriverDeps {
  hub::Hub* hub = nullptr;
  config::Settings* settings = nullptr;
  forecaster::ForecastEngine* engine = nullptr;
  // The symbols the windows have selected and those armed strategies read a forecast of.
  std::function<std::vector<std::string>()> watched;
  // Where the one-minute builds run and are installed (empty: at once).
  market::Executors exec;
};

class ForecastDriver {
 public:
  explicit ForecastDriver(ForecastDriverDeps deps) : d_(std::move(deps)) {}

  void fcast_tick(int64_t now_ms);
  void range_tick(int64_t now_ms, const std::vector<std::string>& symbols);
  void build_range(const std::string& symbol, const std::string& tf);
  void build_1m(const std::string& symbol);
  // The factory handed to a market state for its forecast objects.
  market::ForecastFactory factory_for(const hub::SymbolState& state, const std::string& tf) const;

  const std::set<std::string>& building_1m() const { return building_1m_; }
  const std::set<std::string>& building_range() const { return building_range_; }

 private:
  void status(const std::string& text);

  ForecastDriverDeps d_;
  std::set<std::string> building_1m_, building_range_;
};

}  // namespace qzv::app
