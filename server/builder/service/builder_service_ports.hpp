#pragma once
// The builder service's port table: which module holds the function of each port
// key, the loading of those modules once per process, and the per-market sharing of
// equal port calls within one tick.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "builder/engine/builder_node.hpp"

namespace qzv::builder_service {

using builder::PortArg;
using builder::PortCall;
using builder::PortFn;
using builder::Ports;

// One row of the port table.
struct PortRow {
  std::string key;
  std::string module;
  std::string function;
};
// The production rows, in order.
const std::vector<PortRow>& PORT_FUNCS();

// A port module: its name and its registration step, which answers the module's
// functions by name (and may fail).
using PortExports = std::map<std::string, PortFn>;
struct PortModule {
  std::string name;
  std::function<PortExports()> load;
};
// A module after loading: nothing when its registration failed.
struct LoadedModule {
  std::string name;
  std::optional<PortExports> exports;
};

// The production modules, in load order.
std::vector<PortModule> port_modules();
// Loads each module in a guarded step of its own; a failure is logged as
// "builder ports module %s failed to import - its nodes will report port_missing".
std::vector<LoadedModule> _load_port_modules(const std::vector<PortModule>& modules);
// The table built from loaded modules in row order; a missing function is logged as
// "builder port '%s' (%s) is missing - its nodes will report port_missing".
Ports default_ports(const std::vector<PortRow>& rows, const std::vector<LoadedModule>& modules);
// The production table, from the modules loaded once per process.
Ports default_ports();

// The memo of one market's evaluations in one tick: call key -> (result, the call
// whose arguments it keeps alive).
struct PortMemo {
  struct Entry {
    PortArg result;
    PortCall call;
  };
  std::unordered_map<std::string, Entry> calls;
};

// The fingerprint of a port call's arguments; nothing when one of them has no
// stable identity (the call then goes to the port unshared).
std::optional<std::string> _fingerprint(const PortArg& value, int depth = 0);
std::optional<std::string> _call_key(const std::string& port, const PortCall& call);

// The same ports, each wrapped to share equal calls through the memo.
Ports _shared_ports(const Ports& table, std::shared_ptr<PortMemo> memo);

}  // namespace qzv::builder_service
