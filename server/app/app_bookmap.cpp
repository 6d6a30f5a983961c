// The composition root's Bookmap data listener and the bridge clock checks.
#include "app/app.hpp"

namespace qzv::app {

struct BookmapParts {};

void App::create_bookmap(const market::Executors&) {}
void App::wire_bookmap(LifespanHooks&) {}

}  // namespace qzv::app
