// The composition root's setup-dialog routes: hub address, update channel, screenshots.
#include "app/app.hpp"

namespace qzv::app {

struct SetupParts {};

void App::create_setup() {}
void App::register_setup_routes() {}

}  // namespace qzv::app
