// qzv-server: the station's local server. Without arguments it loads its settings,
// creates its services and runs until it is stopped; with --import-probe anywhere
// among its arguments it checks its late-started components instead, prints one
// line and exits with 0 or 1.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/config.hpp"
#include "core/probe.hpp"
#include "core/store.hpp"
#include "platform/log.hpp"

namespace {

struct Services {
  std::unique_ptr<qzv::store::Store> store;
};

// The settings load runs before anything else: an unreadable config.json ends the
// process here, before any service exists.
int load_root(Services& services) {
  using namespace qzv;
  try {
    config::Paths paths = config::current_paths();
    config::prepare_folders(paths);
    config::Settings settings = config::load_settings(paths);
    config::install(paths, std::move(settings));
  } catch (const config::ConfigUnreadable& e) {
    std::fprintf(stderr, "config.json is not readable: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qzv-server cannot start: %s\n", e.what());
    return 1;
  }
  try {
    services.store = std::make_unique<store::Store>(config::PATHS().data_dir / "ostrel.sqlite");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qzv-server cannot open its store: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool probe = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--import-probe") == 0) probe = true;

  Services services;
  if (int rc = load_root(services); rc != 0) return rc;

  if (probe) {
    auto outcome = qzv::probe::run(qzv::probe::hooks());
    std::printf("%s\n", outcome.line.c_str());
    std::fflush(stdout);
    services.store->close();
    return outcome.exit_code;
  }

  const auto& settings = qzv::config::SETTINGS();
  std::printf("Morvane Trading Station server -> http://%s:%lld\n", settings.str("http_host").c_str(),
              static_cast<long long>(settings.integer("http_port", 7020)));
  std::fflush(stdout);

  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    // Shutdown: the store closes last and writes what is still queued.
    services.store->close();
    io.stop();
  });
  io.run();
  return 0;
}
