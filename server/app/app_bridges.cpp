// The composition root's NinjaTrader, MetaTrader 5 and ATAS bridge listeners.
#include "app/app.hpp"

namespace qzv::app {

struct BridgeParts {};

void App::create_bridges(const market::Executors&) {}
void App::wire_bridges(LifespanHooks&) {}

}  // namespace qzv::app
