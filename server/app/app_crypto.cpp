// The composition root's crypto feed: created with the hub, the settings and the
// outside-source gate's question for "binance"; started and stopped by the gate;
// read by the websocket stream's crypto block and its subscriptions; halted at
// shutdown.
#include "app/app.hpp"
#include "app/stream.hpp"
#include "core/consent_gate.hpp"
#include "crypto/crypto.hpp"

namespace qzv::app {

struct CryptoParts {
  std::unique_ptr<crypto::CryptoFeed> feed;
};

void App::create_crypto(const market::Executors&) {
  crypto = std::make_shared<CryptoParts>();
  crypto::CryptoDeps d;
  d.hub = hub.get();
  d.settings = &settings;
  d.loop = loop.get_executor();
  d.pool = &pool;
  // The gate is built after the feed; nothing asks before start-up.
  d.allowed = [this] { return gate && gate->feed_allowed("binance"); };
  d.endpoints = crypto::endpoints_from_env();
  crypto->feed = std::make_unique<crypto::CryptoFeed>(std::move(d));
}

void App::crypto_gate_services(consent_gate::GateServices& services) {
  crypto::CryptoFeed* feed = crypto->feed.get();
  services.crypto_start = [feed] { feed->start(); };
  services.crypto_stop = [feed] { return feed->stop(); };
  services.crypto_has_stream = [feed] { return feed->has_stream(); };
  services.crypto_connected = [feed] { return feed->connected(); };
}

void App::wire_crypto(LifespanHooks& hooks) {
  crypto::CryptoFeed* feed = crypto->feed.get();
  auto& sh = stream->deps().hooks;
  sh.crypto_connected = [feed] { return feed->connected(); };
  sh.request_deep_prints = [feed](const std::string& root) { feed->request_deep_prints(root); };
  sh.crypto_pairs = [] { return crypto::PAIRS.size(); };
  crypto_reseed = [feed](const std::string& root) { feed->reseed_symbol(root); };
  // The shutdown waits until the stream is closed and the feed's tasks ended.
  hooks.stop_crypto = [feed] { return feed->stop(); };
}

}  // namespace qzv::app
