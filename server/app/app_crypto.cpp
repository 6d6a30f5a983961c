// The composition root's crypto feed.
#include "app/app.hpp"
#include "core/consent_gate.hpp"

namespace qzv::app {

struct CryptoParts {};

void App::create_crypto(const market::Executors&) {}
void App::crypto_gate_services(consent_gate::GateServices&) {}
void App::wire_crypto(LifespanHooks&) {}

}  // namespace qzv::app
