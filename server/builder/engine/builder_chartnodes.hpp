#pragma once
// The chart-method nodes (playbook, swing, fastcandle, signals, pulse) and the
// signals node's binding of the signal memory step.
#include <functional>
#include <utility>

#include "builder/engine/builder_node.hpp"

namespace qzv::builder {

struct Engine;

// (events or null, memory, newest row time) -> (new events, memory to keep).
using NoteSignalsFn = std::function<std::pair<json, json>(const json& events, const json& memory, const json& last_ts)>;

// The bound signal memory step; empty when binding failed (the signals node then
// uses its watermark).
NoteSignalsFn _note_signals();
// Binds the step from a loader; a failing loader is logged at error level on
// qzv.builder and leaves the step unbound. The engine binds it once when it loads.
void _bind_note_signals(const std::function<NoteSignalsFn()>& loader);
// The signal memory of the signals port.
NoteSignalsFn default_note_signals();

void register_port_fns(Engine& e);

}  // namespace qzv::builder
