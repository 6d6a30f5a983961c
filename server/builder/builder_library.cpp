// The template library and the import probe's builder checks.
#include "builder/builder_library.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "builder/builder_book.hpp"
#include "builder/builder_flow.hpp"
#include "builder/builder_service_ports.hpp"
#include "builder/builder_zz.hpp"
#include "core/config.hpp"
#include "platform/json_out.hpp"
#include "platform/pyfmt.hpp"
#include "platform/u8path.hpp"

namespace qzv::builder_library {

// Serves strategy templates from a folder of .json files and checks them for the import probe.
// Library::read lists the folder and rebuilds its State only when the signature of names, times
// and sizes has changed. index, load and probe start from that State, which is shared as const, so
// callers receive copies. mu_ guards the held State and the read counter, not the file reading.
// The last part hands the probe its components and hooks, with ProbeSources supplying the ports,
// the signals function and the library.
const std::vector<std::string> EXPECTED = {"qzv01-a", "qzv01-b", "qzv01-c", "qzv01-d", "qzv02-a", "qzv02-b",
                                           "qzv02-c", "qzv03-a", "qzv03-b", "qzv03-c", "qzv03-d"};
// load() removes these from its copy, and probe() checks that they are gone.
const std::vector<std::string> DROP_KEYS = {"id", "created", "updated"};

// Used by probe() when it is given no consents, so that templates are judged with these rights
// granted.
json FULL_RIGHTS() {
  return json{{"tv", true},
              {"cboe", true},
              {"options", true},
              {"calendar", true},
              {"research", json{{"swing", true}, {"scalp", true}}}};
}

namespace {
// Accepts "qzv01-a" but refuses "", "-a", "Abc" and "a.b". With no point or slash allowed, an
// accepted lid can only name a file directly in the folder. The empty test must come first because
// s[0] is read next.
bool lid_form(std::string_view s) {
  if (s.empty() || s.size() > LID_MAX) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(s[0])) return false;
  for (char c : s.substr(1))
    if (!lower_or_digit(c) && c != '-') return false;
  return true;
}
}  // namespace

// The type test guards get_ref, which throws when the value is not a string.
bool lid_ok(const json& value) { return value.is_string() && lid_form(value.get_ref<const std::string&>()); }

using probe::joined;

namespace {

// A template file's content, refused with a kind of its own.
struct TemplateError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Binary mode keeps the bytes as they are on disk. Both failures throw, and build_state turns them
// into the file's reason. The messages carry the file name, not the whole path.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + u8path::to_utf8(file.filename()));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + u8path::to_utf8(file.filename()));
  return text;
}

// Encoding is tested before parsing, so bad bytes get their own message. Parser errors pass
// through to the caller.
json parse_object(const std::string& text) {
  if (!pyfmt::is_valid_utf8(text)) throw TemplateError("not valid UTF-8");
  json doc = json_out::parse(text, false, true);
  if (!doc.is_object()) throw TemplateError("not a JSON object");
  return doc;
}

// Gives "kind: message". The message is cut by characters, so a multi-byte one is never split.
std::string reason_of(const std::exception& e) {
  return builder::failure_kind(e) + ": " + pyfmt::cp_prefix(e.what(), REASON_CHARS);
}

// The requirement codes of a template, in their fixed order.
json requirements(const builder::Needs& needs, const std::set<std::string>& type_needs) {
  // "live" is always there; the others follow in the order of the tests below. A template that
  // needs the book and news gets live, book, calendar. A need may come from the strategy itself or
  // from one of its node types.
  json out = json::array({"live"});
  int64_t dom_min = 0;
  // domMin is optional and ignored when it is not a number; a fraction is cut, so 0.5 counts as 0.
  if (auto it = needs.extra.find("domMin"); it != needs.extra.end() && it->is_number()) dom_min = it->get<int64_t>();
  if (needs.book || type_needs.count("book")) out.push_back("book");
  if (needs.dom > 0 || dom_min > 0 || type_needs.count("dom")) out.push_back("heatmap");
  if (needs.news) out.push_back("calendar");
  if (type_needs.count("tv")) out.push_back("tv");
  if (type_needs.count("cboe")) out.push_back("cboe");
  return out;
}

}  // namespace

Library::Library(fs::path folder, const builder::Engine* eng) : folder_(std::move(folder)), eng_(eng) {}

// Counts how often read() built a State, not how often it was called.
int Library::reads() const {
  std::lock_guard<std::mutex> g(mu_);
  return reads_;
}

// Builds the index row from the validated strategy rather than the raw document. Problems found by
// the validation do not stop the row; probe() reports the errors. An exception here makes
// build_state list the file as unreadable.
json Library::row_of(const std::string& lid, const json& doc) const {
  const builder::Engine& eng = eng_ ? *eng_ : builder::engine();
  builder::ValidateOptions opts;
  opts.eng = &eng;
  const builder::Validated v = builder::validate_strategy(doc, nullptr, opts);
  const json& s = v.strategy;
  int64_t alerts = 0;
  std::set<std::string> type_needs;
  for (const auto& n : s["nodes"]) {
    const std::string& type = n["type"].get_ref<const std::string&>();
    if (type == "alert") ++alerts;
    // A type the engine does not know adds no needs.
    if (const builder::TypeIndex* t = eng.type(type))
      for (const auto& need : (*t->entry)["needs"]) type_needs.insert(need.get<std::string>());
  }
  const builder::Needs needs = builder::needs_of(s, &eng);
  std::string name = s.value("name", "");
  return json{{"lid", lid},
              {"name", name.empty() ? lid : name},
              {"root", s.value("root", "")},
              {"tf", s.value("tf", "")},
              {"nodes", s["nodes"].size()},
              {"alerts", alerts},
              {"requires", requirements(needs, type_needs)}};
}

// A file that fails gets a reason and the loop goes on, so one bad template does not hide the
// others.
std::shared_ptr<const State> Library::build_state(std::string signature,
                                                  std::vector<std::pair<std::string, fs::path>> files,
                                                  bool exists) const {
  auto st = std::make_shared<State>();
  st->signature = std::move(signature);
  st->folder = exists;
  for (const auto& [lid, path] : files) {
    // Reading, parsing and validating come before the first insertion. A template that fails in
    // one of them therefore leaves no row and no text behind, just its reason.
    try {
      std::string text = read_text(path);
      json doc = parse_object(text);
      json row = row_of(lid, doc);
      st->rows.push_back(std::move(row));
      st->raw[lid] = std::move(text);
    } catch (const std::exception& e) {
      st->unreadable[lid] = reason_of(e);
    }
  }
  return st;
}

// Lists the folder and compares signatures on each call, but reads file contents only when
// something changed. The returned State is never altered afterwards, so a caller may keep using it
// while another thread puts a newer one in its place.
std::shared_ptr<const State> Library::read() {
  std::error_code ec;
  const bool exists = fs::is_directory(folder_, ec);
  std::vector<std::pair<std::string, fs::path>> files;
  if (exists) {
    fs::directory_iterator it(folder_, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() != ".json") continue;
      std::string lid = u8path::to_utf8(p.stem());
      // A file whose name is not a valid lid is skipped silently and does not appear among the
      // unreadable ones.
      if (!lid_form(lid)) continue;
      // A separate error code: the loop condition tests ec, so a failure on one file must not end
      // the listing.
      std::error_code fe;
      if (!it->is_regular_file(fe)) continue;
      files.emplace_back(std::move(lid), p);
    }
    if (ec) files.clear();  // a folder that cannot be listed is an empty library
  }
  // Directory order is not specified. Sorting keeps the signature equal for an unchanged folder
  // and gives the rows a steady order.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::string sig = u8path::to_utf8(folder_);
  sig += '\n';
  for (const auto& [lid, path] : files) {
    std::error_code e1, e2;
    auto mtime = fs::last_write_time(path, e1);
    auto size = fs::file_size(path, e2);
    // Such a file stays in the list, so a rebuild still tries it. Once its state can be read, its
    // new line changes the signature and causes a rebuild.
    if (e1 || e2) continue;  // a file whose state cannot be read stays out of the signature
    // One line per file with lid, time and size, separated by tabs. A 1200-byte qzv01-a ends in
    // "1200". The time is only compared for equality, so its epoch does not matter.
    sig += lid + '\t' +
           std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count()) +
           '\t' + std::to_string(size) + '\n';
  }
  {
    // The lock covers just this comparison and is released before any file is read, so slow
    // reading does not block other callers.
    std::lock_guard<std::mutex> g(mu_);
    if (held_ && held_->signature == sig) return held_;
  }
  // Read outside the lock: two callers that both find the state stale may both read,
  // with equal results.
  auto fresh = build_state(sig, std::move(files), exists);
  // The last builder's State is the one held. Callers with an earlier one keep it alive through
  // their shared_ptr.
  std::lock_guard<std::mutex> g(mu_);
  held_ = fresh;
  ++reads_;
  return fresh;
}

json Library::index() {
  auto st = read();
  return st->rows;  // a copy
}

// Returns JSON null for a malformed lid, an unknown one or a template that could not be read.
// Otherwise the held text is parsed anew, so the caller owns the result and may change it. This is
// the document as written, not the validated form that row_of uses.
json Library::load(const json& lid) {
  if (!lid_ok(lid)) return nullptr;  // before any path is built
  auto st = read();
  auto it = st->raw.find(lid.get<std::string>());
  if (it == st->raw.end()) return nullptr;
  json copy;
  try {
    copy = parse_object(it->second);
  } catch (const std::exception&) {
    return nullptr;
  }
  for (const auto& k : DROP_KEYS) copy.erase(k);
  // Set even when the template has no such key, so a loaded copy never arrives armed.
  copy["armed"] = false;
  return copy;
}

// Returns the findings as texts; an empty list means nothing was found. A missing folder is
// reported alone, since the later checks would only repeat it for each template.
std::vector<std::string> Library::probe(const json& consents) {
  auto st = read();
  if (!st->folder) return {"folder " + u8path::to_utf8(folder_) + " missing"};
  std::vector<std::string> out;
  for (const auto& [lid, reason] : st->unreadable) out.push_back(lid + " unreadable (" + reason + ")");
  std::set<std::string> readable;
  for (const auto& r : st->rows) readable.insert(r["lid"].get<std::string>());
  // An expected template that is present but unreadable is already listed above, so it does not
  // count as missing. Unexpected ones are sought among the readable files only.
  std::vector<std::string> missing, unexpected;
  for (const auto& lid : EXPECTED)
    if (!readable.count(lid) && !st->unreadable.count(lid)) missing.push_back(lid);
  if (!missing.empty()) out.push_back("missing " + joined(missing, ", "));
  for (const auto& lid : readable)
    if (std::find(EXPECTED.begin(), EXPECTED.end(), lid) == EXPECTED.end()) unexpected.push_back(lid);
  if (!unexpected.empty()) out.push_back("unexpected " + joined(unexpected, ", "));

  const builder::Engine& eng = eng_ ? *eng_ : builder::engine();
  const json rights = consents.is_null() ? FULL_RIGHTS() : consents;
  builder::ValidateOptions opts;
  opts.eng = &eng;
  std::set<std::string> names;
  for (const auto& lid : EXPECTED) {
    json copy = load(lid);
    // Missing and unreadable templates come back as null; the lists above cover them.
    if (copy.is_null()) continue;
    // Tests what load() promises: no dropped key left and armed false.
    bool carries = copy.value("armed", false) != false;
    for (const auto& k : DROP_KEYS) carries |= copy.contains(k);
    if (carries) out.push_back(lid + ": the copy carries an id or is armed");
    const builder::Validated v = builder::validate_strategy(copy, rights, opts);
    std::vector<std::string> errors;
    // Only the level "error" counts. The report gives the number and the first message, such as
    // "qzv01-a has 2 errors (...)".
    for (const auto& p : v.problems)
      if (p["level"] == "error") errors.push_back(p["message"].get<std::string>());
    if (!errors.empty())
      out.push_back(lid + " has " + std::to_string(errors.size()) + " error" + (errors.size() == 1 ? "" : "s") + " (" +
                    errors[0] + ")");
    // Collects the names of readable expected templates for the comparison with the engine's
    // examples below.
    for (const auto& r : st->rows)
      if (r["lid"] == lid) names.insert(r["name"].get<std::string>());
  }
  // An example matches by its key or by its name, so a template copied in under another key is
  // found as well.
  std::vector<std::string> leaks;
  for (const auto& [key, ex] : eng.examples.items()) {
    const bool expected_key = std::find(EXPECTED.begin(), EXPECTED.end(), key) != EXPECTED.end();
    const bool same_name = ex.contains("name") && ex["name"].is_string() && names.count(ex["name"].get<std::string>());
    if (expected_key || same_name) leaks.push_back(key);
  }
  std::sort(leaks.begin(), leaks.end());
  if (!leaks.empty())
    out.push_back("library in builder.EXAMPLES (" + joined(leaks, ", ") +
                  ") - it would go to Anthropic with every AI Creator run");
  return out;
}

// One library for the whole process, created on the first call. Its path is fixed then, so a later
// change of the configuration does not move it.
Library& library() {
  static Library lib(config::PATHS().web_dir / "builder" / "library");
  return lib;
}

// ---------------------------------------------------------------------------
// The import probe's builder part

namespace {

// Loads one port module and checks that every function the table takes from it is there.
void bring_up_port_module(const std::string& name) {
  // Returning normally means success; the probe learns of trouble through ProbeFailure. Missing
  // functions are gathered first, so a single message names them all.
  for (const auto& m : builder_service::port_modules()) {
    if (m.name != name) continue;
    const builder_service::PortExports exports = m.load();
    std::vector<std::string> missing;
    for (const auto& row : builder_service::PORT_FUNCS())
      if (row.module == name) {
        auto it = exports.find(row.function);
        // An exported name with an empty function counts as missing, since calling it would fail.
        if (it == exports.end() || !it->second) missing.push_back(row.function);
      }
    if (!missing.empty()) throw probe::ProbeFailure("ImportError", "missing " + joined(missing, ", "));
    return;
  }
  throw probe::ProbeFailure("ModuleNotFoundError", "no port module " + name);
}

}  // namespace

// Nothing runs here: each entry pairs a name with a check to be called later, and an exception
// marks failure. The loops give each check its own copy of the module name.
std::vector<probe::Component> probe_components() {
  std::vector<probe::Component> out;
  for (const char* m : {"builder_ports", "builder_ports2"})
    out.push_back({m, [name = std::string(m)] { bring_up_port_module(name); }});
  // The catalog constructors at work: the engine with its built-in types.
  out.push_back({"builder_spec", [] { builder::build_engine(); }});
  // Each family is given to an engine of its own, so a fault in one shows under that component's
  // name.
  out.push_back({"builder_zz", [] { builder::build_engine({builder_zz::zigzag_family()}); }});
  out.push_back({"builder_book", [] { builder::build_engine({builder_book::book_family()}); }});
  out.push_back({"builder_flow", [] { builder::build_engine({builder_flow::flow_family()}); }});
  for (const char* m : {"builder_ports3", "builder_ports4"})
    out.push_back({m, [name = std::string(m)] { bring_up_port_module(name); }});
  return out;
}

ProbeSources production_sources() {
  ProbeSources s;
  s.ports = [] { return builder_service::default_ports(); };
  s.note_signals = [] {
    builder::engine();  // the engine binds the signals function when it loads
    return builder::_note_signals();
  };
  // The return type has to be written out. Without it the lambda would return the Library by
  // value, which its mutex does not allow.
  s.library = [] () -> Library& { return library(); };
  return s;
}

// The hooks capture copies of the source functions, because sources is gone once this returns.
// Ports, signals and library are therefore asked when a hook is called, not while the hooks are
// filled.
void fill_probe_hooks(probe::Hooks& hooks, ProbeSources sources) {
  for (auto& c : probe_components()) probe::add_component(hooks, std::move(c));
  auto ports = sources.ports;
  hooks.builder_ports = [ports] {
    std::set<std::string> keys;
    for (const auto& [k, fn] : ports())
      if (fn) keys.insert(k);
    return keys;
  };
  auto signals = sources.note_signals;
  // Reports whether a signals function is set, without calling it.
  hooks.note_signals_present = [signals] { return static_cast<bool>(signals()); };
  auto lib = sources.library;
  hooks.library_probe = [lib] { return lib().probe(); };
  hooks.library_expected = [] { return static_cast<int>(EXPECTED.size()); };
}

}  // namespace qzv::builder_library
