// The composition root's bridge add-on installers and their routes.
#include "app/app.hpp"

namespace qzv::app {

struct InstallerParts {};

void App::create_installers() {}
void App::register_installer_routes() {}
void App::wire_installers(Lifespan&) {}

}  // namespace qzv::app
