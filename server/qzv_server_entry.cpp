// qzv-server: the station's local server. Without arguments it creates its
// services, runs the start-up and serves the station on http_host:http_port until
// it is interrupted; with --import-probe anywhere among its arguments it checks
// its late-started components instead, prints one line and exits with 0 or 1.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "http/http_server.hpp"
#include "analytics/options_flow.hpp"
#include "app/loop_guard.hpp"
#include "builder/engine/builder.hpp"
#include "core/config.hpp"
#include "core/probe.hpp"
#include "platform/fd_limit.hpp"
#include "platform/log.hpp"
#include "platform/net_seam.hpp"

namespace asio = boost::asio;
using qzv::app::Task;

namespace {

// The settings load runs before anything else: an unreadable config.json ends the
// process here, before any service exists.
int load_settings() {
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
  return 0;
}

struct Run {
  qzv::app::App& app;
  qzv::http::Server& server;
  asio::io_context& io;
  int exit_code = 0;
  bool stopping = false;
  // A signal during the start-up is kept until the start-up has ended: a shutdown
  // running beside it would stop services that the start-up then opens again (and
  // a listener opened after the stop keeps the loop alive for ever).
  bool starting = true;
  bool stop_wanted = false;
};

Task<void> shutdown(Run& run) {
  try {
    co_await run.app.lifespan->shutdown();
  } catch (const std::exception& e) {
    qzv::log::get("qzv.app")->error("shutdown failed: {}", e.what());
  }
  run.io.stop();
}

void begin_shutdown(Run& run) {
  if (run.stopping) return;
  if (run.starting) {
    run.stop_wanted = true;
    return;
  }
  run.stopping = true;
  // The long operations hear of the stop first: a request that waits for one (a
  // sync round held by a slow hub, a chart analysis) answers, and the drain below
  // ends instead of waiting for it.
  try {
    run.app.lifespan->begin_stop();
  } catch (const std::exception& e) {
    qzv::log::get("qzv.app")->error("stop failed: {}", e.what());
  }
  run.server.stop([&run] { asio::co_spawn(run.io, shutdown(run), asio::detached); });
}

// The start-up runs before the server accepts its first request.
Task<void> start(Run& run) {
  std::string failure;
  try {
    co_await run.app.lifespan->startup();
  } catch (const std::exception& e) {
    failure = std::string("start-up failed: ") + e.what();
  }
  run.starting = false;
  if (failure.empty() && !run.stop_wanted) {
    auto listened = run.server.listen();
    if (!listened.ok) failure = listened.message;
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "qzv-server: %s\n", failure.c_str());
    run.exit_code = 1;
  }
  if (!failure.empty() || run.stop_wanted) begin_shutdown(run);
}

}  // namespace

int main(int argc, char** argv) {
  bool probe = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--import-probe") == 0) probe = true;

  // A no-op in qzv-server; qzv-server-test reads its test overrides here.
  try {
    qzv::net_seam::install_from_environment();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qzv-server cannot start: %s\n", e.what());
    return 1;
  }
  if (int rc = load_settings(); rc != 0) return rc;
  // Every connection of the desk, the bridges and the phone costs a descriptor:
  // the soft limit goes up to the hard one before the first socket opens.
  if (const auto raised = qzv::fd_limit::raise_to_hard(); !raised.error.empty())
    qzv::log::get("qzv.server")->warn("the descriptor limit stays at {}: {}", raised.before, raised.error);
  // The strategy engine checks and merges its node families while it is built: a
  // family that would change an existing type stops the start and fails the probe.
  try {
    (void)qzv::builder::engine();
  } catch (const std::exception& e) {
    if (probe) {
      std::printf("IMPORT-PROBE FEHLT: %s\n", e.what());
      std::fflush(stdout);
    }
    std::fprintf(stderr, "qzv-server cannot start: %s\n", e.what());
    return 1;
  }
  // A port the settings cannot hold is refused here: a cast would bind another one.
  if (const int64_t port = qzv::config::SETTINGS().integer("http_port", -1);
      port < 1 || port > qzv::config::MAX_PORT) {
    const std::string given = qzv::json_out::literal(qzv::config::SETTINGS().get("http_port"));
    std::fprintf(stderr, "qzv-server cannot start: http_port %s is not a port from 1 to 65535\n", given.c_str());
    return 1;
  }

  asio::io_context io(1);
  std::unique_ptr<qzv::app::App> app;
  try {
    app = std::make_unique<qzv::app::App>(qzv::config::SETTINGS(), qzv::config::PATHS(), io);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qzv-server cannot start: %s\n", e.what());
    return 1;
  }

  if (probe) {
    auto outcome = qzv::probe::run(qzv::probe::hooks());
    std::printf("%s\n", outcome.line.c_str());
    std::fflush(stdout);
    app->store->close();
    return outcome.exit_code;
  }

  const auto& settings = qzv::config::SETTINGS();
  std::string host = settings.str("http_host", "127.0.0.1");
  int64_t port = settings.integer("http_port", 7020);
  // The signals are caught before the banner says the station runs: a stop sent
  // on seeing it waits in the set until the loop takes it.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  std::printf("Morvane Trading Station server -> http://%s:%lld\n", host.c_str(), static_cast<long long>(port));
  std::fflush(stdout);

  qzv::http::ServerOptions options;
  options.host = host;
  options.port = static_cast<uint16_t>(port);
  qzv::http::Server server(io, app->router, options);
  app->register_websockets(server);
  Run run{*app, server, io};

  signals.async_wait([&run](const boost::system::error_code& ec, int) {
    if (!ec) begin_shutdown(run);
  });
  asio::co_spawn(io, start(run), asio::detached);
  // Long option computations pause now and then for the loop, never on it.
  qzv::options_flow::mark_loop_thread();
  qzv::loop_guard::run(io, [&](std::string_view what) { qzv::loop_guard::report(app->hub.get(), "qzv.server", what); });
  return run.exit_code;
}
