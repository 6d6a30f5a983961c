// The composition root's tape recorder.
#include "app/app.hpp"

namespace qzv::app {

struct RecorderParts {};

void App::create_recorder() {}
market::TickRecorder* App::active_recorder() const { return nullptr; }
void App::wire_recorder(LifespanHooks&) {}

}  // namespace qzv::app
