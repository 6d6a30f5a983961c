// The composition root's bridge add-on installers and their routes.
#include "app/app.hpp"
#include "http/guard.hpp"
#include "app/routes/routes_installers.hpp"
#include "market/hub.hpp"
#include "setup/atas_install.hpp"
#include "setup/bridge_install.hpp"
#include "setup/install_common.hpp"
#include "setup/mt5_install.hpp"

namespace qzv::app {

struct InstallerParts {
  // Where the installers look: this process's folders, environment and registry.
  install_common::Context context;
  // The bridge clock line for the NinjaTrader card; empty until the clock checks
  // are wired (the card then shows "" and no warning).
  std::function<routes_installers::ClockLine()> clock;
  // The Bookmap block of the shared feed status; the hub's block unless replaced.
  std::function<json()> bookmap_feed;
};

void App::create_installers() {
  installers = std::make_shared<InstallerParts>();
  installers->context = install_common::Context::current(paths.root);
  installers->bookmap_feed = [this] {
    auto it = hub->feed.find("bookmap");
    return it != hub->feed.end() && it->is_object() ? *it : json::object();
  };
}

void App::register_installer_routes() {
  routes_installers::InstallerRouteDeps deps;
  deps.pool = &pool;
  deps.own_page = guard::own_page_checker(bound_host);
  deps.context = installers->context;
  deps.settings = &settings;
  // The lifespan is made after the routes; the records are read at each request.
  deps.bridge_auto = [this] { return lifespan ? lifespan->bridge_auto.record : json(); };
  deps.mt5_auto = [this] { return lifespan ? lifespan->mt5_auto.record : json(); };
  deps.atas_auto = [this] { return lifespan ? lifespan->atas_auto.record : json(); };
  std::shared_ptr<InstallerParts> parts = installers;
  // The clock checks are wired after the routes: the App's hook is read per request.
  deps.clock = [this, parts] {
    if (parts->clock) return parts->clock();
    if (!bridge_clock_line) return routes_installers::ClockLine{};
    auto [text, warn] = bridge_clock_line();
    return routes_installers::ClockLine{text, warn};
  };
  deps.bookmap_feed = [parts] { return parts->bookmap_feed ? parts->bookmap_feed() : json::object(); };
  routes_installers::register_installer_routes(router, std::move(deps));
}

void App::wire_installers(Lifespan& life) {
  const install_common::Context ctx = installers->context;
  life.bridge_auto.installer = [ctx](const std::filesystem::path& data_dir) {
    return bridge_install::auto_install(ctx, data_dir).to_json();
  };
  life.mt5_auto.installer = [ctx](const std::filesystem::path& data_dir) {
    return mt5_install::auto_install(ctx, data_dir).to_json();
  };
  life.atas_auto.installer = [ctx](const std::filesystem::path& data_dir) {
    return atas_install::auto_install(ctx, data_dir).to_json();
  };
}

}  // namespace qzv::app
