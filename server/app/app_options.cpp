// The composition root's option service: one OptionsService on options.sqlite in the
// data folder, asking the outside-source gate for "cboe" before every download;
// started, woken and stopped by the gate's feed synchronisation; closed at shutdown.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "analytics/options_flow_service.hpp"
#include "app/app.hpp"
#include "core/consent_gate.hpp"
#include "platform/u8path.hpp"

namespace qzv::app {

struct OptionsParts {
  std::shared_ptr<options_flow::OptionsService> service;
};

void App::create_options() {
  options = std::make_shared<OptionsParts>();
  options_flow::OptionsServiceConfig c;
  c.setting = [this](std::string_view key) { return settings.get(key); };
  // The gate is built after the service; nothing asks before start-up.
  c.consent = [this] { return gate && gate->feed_allowed("cboe"); };
  c.store = std::make_shared<options_flow::OptionsStore>(u8path::to_utf8(paths.data_dir / "options.sqlite"));
  c.pool = &pool;
  options->service = std::make_shared<options_flow::OptionsService>(std::move(c));

  auto svc = options->service;
  options_reader.root_key = [](const std::string& root) -> std::optional<std::string> {
    const auto k = options_flow::root_key(root);
    if (!k) return std::nullopt;
    return std::string(*k);
  };
  options_reader.last_window_open = [](int64_t ms) { return options_flow::last_window_open(ms); };
  options_reader.et_text = [](int64_t ms, int64_t now) { return options_flow::et_text(ms, now); };
  options_reader.last_ok = [svc](const std::string& key) { return svc->last_ok(key); };
  options_reader.payload_for = [svc](const std::string& root, int64_t from_ms, OptionsReader::PriceAt fn) {
    return svc->payload_for(root, from_ms, fn);
  };
  options_reader.note_demand = [svc](const std::string& root) { return svc->note_demand(root); };
  options_reader.state = [svc] { return svc->state(); };
}

void App::options_gate_services(consent_gate::GateServices& services) {
  auto svc = options->service;
  boost::asio::io_context* io = &loop;
  services.options_start = [svc, io] { svc->start(*io); };
  services.options_wake = [svc] { svc->wake(); };
  // The gate does not wait for this stop: the generation rises and the download is
  // aborted at once; the loop task ends on its own.
  services.options_stop = [svc, io] { boost::asio::co_spawn(*io, svc->stop(), boost::asio::detached); };
  services.options_forget_demand = [svc] { svc->forget_demand(); };
  services.options_state = [svc] { return svc->state(); };
}

void App::wire_options(LifespanHooks& hooks) {
  auto svc = options->service;
  hooks.close_options = [svc] { return svc->aclose(); };
}

}  // namespace qzv::app
