// The composition root's setup-dialog routes: hub address, update channel, screenshots.
#include <memory>

#include "app/app.hpp"
#include "http/guard.hpp"
#include "app/routes/routes_setup.hpp"
#include "setup/update_channel.hpp"

namespace qzv::app {

struct SetupParts {
  // The release probe's cache lives as long as the server.
  std::shared_ptr<update_channel::ProbeCache> release_probe;
};

void App::create_setup() {
  setup = std::make_shared<SetupParts>();
  setup->release_probe = std::make_shared<update_channel::ProbeCache>();
}

void App::register_setup_routes() {
  routes_setup::SetupRouteDeps d;
  d.settings = &settings;
  d.auth = auth.get();
  d.pool = &pool;
  d.own_page = guard::own_page_checker(bound_host);
  d.config_file = paths.config_file;
  d.update_channel_file = paths.update_channel_file;
  d.probe = setup->release_probe;
  d.update_hubs = [] { return update_channel::update_hubs(); };
  routes_setup::register_setup_routes(router, d);
}

}  // namespace qzv::app
