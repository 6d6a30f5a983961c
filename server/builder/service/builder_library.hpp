#pragma once
// The template library: the ready-made strategies shipped beside the server, one
// JSON strategy document per file in the web folder's builder/library. It lists them,
// hands one out as a fresh unarmed copy without id or stamps, and checks the set for
// the import probe. The files are data: nothing in them is ever run, and the module
// reads nothing but its folder and the engine's catalog and validation.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_chartnodes.hpp"
#include "core/probe.hpp"

namespace qzv::builder_library {

namespace fs = std::filesystem;
using qzv::json;

inline constexpr size_t LID_MAX = 24;
inline constexpr size_t REASON_CHARS = 120;

// The templates the station ships, in this order.
extern const std::vector<std::string> EXPECTED;
// Keys no copy carries.
extern const std::vector<std::string> DROP_KEYS;
// Every consent given: the check's rights record.
json FULL_RIGHTS();

// Whether a value has the form of a template id.
bool lid_ok(const json& value);

// What one reading of the folder found; replaced as a whole, never changed.
struct State {
  std::string signature;
  bool folder = false;                          // the folder exists
  json rows = json::array();                    // library rows, in lid order
  std::map<std::string, std::string> raw;       // lid -> the file's text
  std::map<std::string, std::string> unreadable;  // lid -> reason
};

class Library {
 public:
  explicit Library(fs::path folder, const builder::Engine* eng = nullptr);

  // The library rows, fresh copies.
  json index();
  // A fresh copy of a template as its file holds it, without the dropped keys and
  // unarmed; null for a lid of the wrong form, an unknown or an unreadable template.
  json load(const json& lid);
  // The findings of the build check; empty when the library is complete and sound.
  // consents: the rights record to validate with (FULL_RIGHTS when null).
  std::vector<std::string> probe(const json& consents = nullptr);

  const fs::path& folder() const { return folder_; }
  // How many times the folder's files were read (for tests of the signature).
  int reads() const;

 private:
  std::shared_ptr<const State> read();
  std::shared_ptr<const State> build_state(std::string signature, std::vector<std::pair<std::string, fs::path>> files,
                                           bool exists) const;
  json row_of(const std::string& lid, const json& doc) const;

  fs::path folder_;
  const builder::Engine* eng_;
  mutable std::mutex mu_;
  std::shared_ptr<const State> held_;
  int reads_ = 0;
};

// The library of this station (the web folder of the process's paths).
Library& library();

// ---------------------------------------------------------------------------
// The import probe's builder part

// The builder components in the probe's list, each brought up on its own: the engine
// with the built-in catalog, each family merged into an engine of its own, each port
// module loaded with every function the port table takes from it.
std::vector<probe::Component> probe_components();

struct ProbeSources {
  std::function<builder::Ports()> ports;                  // the port table
  std::function<builder::NoteSignalsFn()> note_signals;   // the bound signals function
  std::function<Library&()> library;
};
// The production sources: default_ports, the engine's binding, library().
ProbeSources production_sources();
// Fills the builder hooks of the probe: the components at their places in the list,
// the port and signals check, the library check and its expected count.
void fill_probe_hooks(probe::Hooks& hooks, ProbeSources sources = production_sources());

}  // namespace qzv::builder_library
