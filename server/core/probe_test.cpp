#include "core/probe.hpp"

#include <gtest/gtest.h>

using namespace qzv::probe;

namespace {
Component ok(const std::string& name) {
  return {name, [] {}};
}
Component failing(const std::string& name, const std::string& kind, const std::string& msg) {
  return {name, [kind, msg] { throw ProbeFailure(kind, msg); }};
}
Hooks full() {
  Hooks h;
  h.components = {ok("alpha"), ok("beta")};
  h.tree_selftest = [] { return 1.0; };
  h.schema_hash = [] { return std::string("abc"); };
  h.builder_ports = [] { return std::set<std::string>(REQUIRED_BUILDER_PORTS.begin(), REQUIRED_BUILDER_PORTS.end()); };
  h.note_signals_present = [] { return true; };
  h.library_probe = [] { return std::vector<std::string>{}; };
  h.library_expected = [] { return 11; };
  return h;
}
}  // namespace

TEST(ImportProbe, AllStepsPassingNameComponentsInOrderAndTheLibraryCount) {
  auto out = run(full());
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.line, "IMPORT-PROBE OK: alpha, beta, builder library (11)");
}

TEST(ImportProbe, EveryFailingComponentIsNamedInOneLine) {
  Hooks h = full();
  h.components = {failing("alpha", "ImportError", "no module"), ok("beta"),
                  {"gamma", [] { throw std::runtime_error("broken"); }}};
  auto out = run(h);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.line, "IMPORT-PROBE FEHLT: alpha (ImportError: no module); gamma (std::runtime_error: broken)");
}

TEST(ImportProbe, LaterStepsReportTheirOwnFindings) {
  struct Case {
    std::function<void(Hooks&)> change;
    std::string line;
  };
  const Case cases[] = {
      {[](Hooks& h) { h.tree_selftest = [] { return 0.5; }; }, "IMPORT-PROBE FEHLT: tree walker returned 0.5"},
      {[](Hooks& h) { h.schema_hash = [] { return std::string(); }; }, "IMPORT-PROBE FEHLT: feature schema hash is empty"},
      {[](Hooks& h) { h.tree_selftest = []() -> double { throw ProbeFailure("ValueError", "bad dump"); }; },
       "IMPORT-PROBE FEHLT: forecast runtime (ValueError: bad dump)"},
      {[](Hooks& h) {
         h.builder_ports = [] { return std::set<std::string>{"playbook", "swing", "fast", "signals", "pulse"}; };
       },
       "IMPORT-PROBE FEHLT: builder ports zzx, bookx, note_signals present"},
      {[](Hooks& h) { h.note_signals_present = [] { return false; }; },
       "IMPORT-PROBE FEHLT: builder ports complete, note_signals missing"},
      {[](Hooks& h) { h.library_probe = [] { return std::vector<std::string>{"a missing", "b invalid"}; }; },
       "IMPORT-PROBE FEHLT: builder library a missing; b invalid"},
  };
  for (const auto& c : cases) {
    Hooks h = full();
    c.change(h);
    auto out = run(h);
    EXPECT_EQ(out.exit_code, 1) << c.line;
    EXPECT_EQ(out.line, c.line);
  }
}

TEST(ImportProbe, TheLibrariesEveryBuildCarriesComeUp) {
  Hooks h;
  h.components = library_components();
  auto out = run(h);
  EXPECT_EQ(out.exit_code, 0) << out.line;
  EXPECT_EQ(out.line, "IMPORT-PROBE OK: numeric array archives, synchronous websocket client");
}
