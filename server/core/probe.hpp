#pragma once
// The import probe: brings up every component that the server otherwise only
// starts on first use, walks the forecast runtime's self-test tree, and checks the
// builder's ports and template library. Each subsystem registers its hook when it is
// part of the build; a subsystem that is not built yet has no hook and its step is
// not run.
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qzv::probe {

// A failure with a kind of our naming (the default kind is the exception's type).
struct ProbeFailure : std::runtime_error {
  ProbeFailure(std::string kind, const std::string& message)
      : std::runtime_error(message), kind(std::move(kind)) {}
  std::string kind;
};

struct Component {
  std::string name;
  std::function<void()> bring_up;  // throws on failure
};

struct Hooks {
  std::vector<Component> components;  // in the probe's fixed order
  // Forecast runtime: raw score of the self-test tree for the row {1.0}, and the
  // feature schema hash.
  std::function<double()> tree_selftest;
  std::function<std::string()> schema_hash;
  // Builder: the keys of the port table and whether the signals function loaded.
  std::function<std::set<std::string>()> builder_ports;
  std::function<bool()> note_signals_present;
  // Template library: build-probe findings and the number of expected templates.
  std::function<std::vector<std::string>()> library_probe;
  std::function<int()> library_expected;
};

// The parts joined by a separator, as the probe lines join their findings.
std::string joined(const std::vector<std::string>& parts, const char* sep);

// The port keys the builder's port table must hold.
extern const std::vector<std::string> REQUIRED_BUILDER_PORTS;

struct Outcome {
  std::string line;
  int exit_code = 1;
};

// Runs the probe steps in order; never throws.
Outcome run(const Hooks& hooks);

// The process's hooks: the components of the libraries every build carries, plus
// what the composition root registered.
Hooks& hooks();

// The components every build carries: the numeric array archive reader's library
// and the websocket client's TLS layer.
std::vector<Component> library_components();

// The place of a component in the probe's list: the two library components, then the
// server modules in their fixed order; a name outside the list goes last.
extern const std::vector<std::string> COMPONENT_ORDER;
size_t component_rank(const std::string& name);
// Inserts a component at its place in hooks.components (after those of equal rank).
void add_component(Hooks& hooks, Component component);

}  // namespace qzv::probe
