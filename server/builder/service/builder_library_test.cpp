// The template library over temporary folders: template ids, the folder reading and
// its signature, copies, rows and the build check's findings; and the import probe's
// builder hooks in process.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "builder/engine/builder.hpp"
#include "builder/service/builder_library.hpp"
#include "builder/service/builder_service_ports.hpp"
#include "platform/json_out.hpp"

namespace qzv::builder_library {
namespace {

// A folder of its own under the system's temporary folder, removed afterwards.
struct Folder {
  fs::path path;
  Folder() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("qzv-lib-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name, std::ios::binary) << text;
  }
};

// A valid template: the simple example under another name.
json doc_named(const std::string& name) {
  json d = builder::example_strategy("simple");
  d.erase("id");
  d.erase("created");
  d.erase("updated");
  d["name"] = name;
  return d;
}

void write_all(const Folder& f) {
  for (const auto& lid : EXPECTED) f.write(lid + ".json", doc_named("Template " + lid).dump(2));
}

TEST(Library, TemplateIds) {
  for (const char* ok : {"qzv01-a", "7x", "a", "abcdefghijklmnopqrstuvwx"}) EXPECT_TRUE(lid_ok(json(ok))) << ok;
  for (const char* bad : {"-a", "Qzv01-a", "", "abcdefghijklmnopqrstuvwxy", "a_b", "a.b", "../config", "a/b"})
    EXPECT_FALSE(lid_ok(json(bad))) << bad;
  EXPECT_FALSE(lid_ok(json(7)));
  EXPECT_FALSE(lid_ok(json(nullptr)));
}

TEST(Library, CompleteFolderGivesNoFindingsAndOnlyTemplateFilesCount) {
  Folder f;
  write_all(f);
  f.write("notes.txt", "not a template");
  // (A name of its own: on Windows "Qzv01-a.json" is the file "qzv01-a.json".)
  f.write("Qzv99-a.json", doc_named("Upper case").dump());
  f.write("qzv01-a.json.bak", "{");
  fs::create_directories(f.path / "sub.json");  // a folder is not a file
  Library lib(f.path);
  EXPECT_EQ(lib.probe(), std::vector<std::string>{});
  const json rows = lib.index();
  ASSERT_EQ(rows.size(), 11u);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i]["lid"], EXPECTED[i]);
  EXPECT_EQ(rows[0].dump(),
            R"({"lid":"qzv01-a","name":"Template qzv01-a","root":"NQ","tf":"5m","nodes":5,"alerts":1,"requires":["live"]})");
  EXPECT_TRUE(lib.load("Qzv01-a").is_null());
  EXPECT_TRUE(lib.load("Qzv99-a").is_null());
  // A fresh copy every time: a change to one answer never reaches the next.
  json a = lib.index();
  a[0]["requires"].push_back("book");
  EXPECT_EQ(lib.index()[0]["requires"], json::array({"live"}));
}

TEST(Library, ReadsAgainOnlyWhenTheFolderChanges) {
  Folder f;
  write_all(f);
  Library lib(f.path);
  lib.index();
  lib.load("qzv01-b");
  lib.probe();
  EXPECT_EQ(lib.reads(), 1);
  // Touching a file, same size and content: a new modification time.
  const fs::path p = f.path / "qzv01-c.json";
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
  EXPECT_EQ(lib.index()[2]["name"], "Template qzv01-c");
  EXPECT_EQ(lib.reads(), 2);
  lib.index();
  EXPECT_EQ(lib.reads(), 2);
  // A new file and a removed one.
  f.write("zz9.json", doc_named("Extra").dump());
  EXPECT_EQ(lib.index().size(), 12u);
  fs::remove(f.path / "zz9.json");
  EXPECT_EQ(lib.index().size(), 11u);
  EXPECT_EQ(lib.reads(), 4);
}

TEST(Library, CopyDropsIdAndStampsAndIsNeverArmedButKeepsTheFileAsItIs) {
  Folder f;
  write_all(f);
  // Keys in the file's order, values not normalised (a name with blanks, a stray key).
  f.write("qzv01-a.json",
          R"({"zeta": 1, "id": "s_0123456789", "name": "  Raw  ", "armed": true, "created": 5, "updated": 6,)"
          R"( "root": "nq", "tf": "5m", "nodes": [], "links": []})");
  Library lib(f.path);
  const json copy = lib.load("qzv01-a");
  EXPECT_EQ(copy.dump(), R"({"zeta":1,"name":"  Raw  ","armed":false,"root":"nq","tf":"5m","nodes":[],"links":[]})");
  // The row is the normal form: the name trimmed, the root cleaned.
  const json row = lib.index()[0];
  EXPECT_EQ(row["name"], "Raw");
  EXPECT_EQ(row["root"], "NQ");
  // The dropped keys never make a finding: the check sees the copy.
  for (const auto& finding : lib.probe()) EXPECT_EQ(finding.find("carries"), std::string::npos) << finding;
  // A template without armed gets it on the copy.
  EXPECT_EQ(lib.load("qzv01-b")["armed"], false);
  // Lids of the wrong form never reach the folder; unknown lids are null.
  for (const char* lid : {"../config", "qzv01-a.json", "QZV01-A", "zz9"}) EXPECT_TRUE(lib.load(lid).is_null()) << lid;
  EXPECT_TRUE(lib.load(json(3)).is_null());
}

TEST(Library, Findings) {
  struct Case {
    const char* what;
    std::function<void(const Folder&)> setup;
    std::vector<std::string> want;  // a trailing "*" matches any rest of the text
  };
  const auto prefix_match = [](const std::string& want, const std::string& got) {
    if (!want.empty() && want.back() == '*') return got.rfind(want.substr(0, want.size() - 1), 0) == 0;
    return want == got;
  };
  const Case cases[] = {
      {"damaged files are unreadable, not missing",
       [](const Folder& f) {
         write_all(f);
         f.write("qzv02-b.json", "{\"name\": ");
         f.write("qzv01-c.json", "[1, 2]");
         f.write("qzv03-d.json", "{\"name\": \"\xff\xfe\"}");
       },
       {"qzv01-c unreadable (invalid_argument: not a JSON object)", "qzv02-b unreadable (parse_error: *",
        "qzv03-d unreadable (invalid_argument: not valid UTF-8)"}},
      {"missing and unexpected ids, one finding each",
       [](const Folder& f) {
         write_all(f);
         fs::remove(f.path / "qzv03-c.json");
         fs::remove(f.path / "qzv01-b.json");
         f.write("zz1.json", doc_named("Z1").dump());
         f.write("aa2.json", doc_named("A2").dump());
       },
       {"missing qzv01-b, qzv03-c", "unexpected aa2, zz1"}},
      {"a template named as an example leaks",
       [](const Folder& f) {
         write_all(f);
         f.write("qzv02-a.json", doc_named("Price crosses VWAP").dump());
       },
       {"library in builder.EXAMPLES (simple) - it would go to Anthropic with every AI Creator run"}},
  };
  for (const auto& c : cases) {
    Folder f;
    c.setup(f);
    Library lib(f.path);
    const auto got = lib.probe();
    ASSERT_EQ(got.size(), c.want.size()) << c.what << ": " << json(got).dump();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(prefix_match(c.want[i], got[i])) << c.what << ": " << got[i];
  }
  // An unreadable reason is cut to 120 characters after its kind.
  Folder f;
  write_all(f);
  f.write("qzv02-b.json", "{\"name\": ");
  Library lib(f.path);
  const std::string finding = lib.probe().at(0);
  const std::string reason = finding.substr(finding.find('(') + 1, finding.size() - finding.find('(') - 2);
  EXPECT_LE(reason.size(), std::string("parse_error: ").size() + REASON_CHARS) << reason;
  // The unreadable template is not in the index and cannot be loaded.
  EXPECT_EQ(lib.index().size(), 10u);
  EXPECT_TRUE(lib.load("qzv02-b").is_null());
}

TEST(Library, ErrorCountsAndTheMissingFolder) {
  Folder f;
  write_all(f);
  // One error: an unknown market. Two: also a timeframe that is no timeframe.
  json one = doc_named("One");
  one["root"] = "QQQX";
  json two = one;
  two["name"] = "Two";
  two["tf"] = "fortnight";
  f.write("qzv01-d.json", one.dump());
  f.write("qzv02-c.json", two.dump());
  Library lib(f.path);
  const auto got = lib.probe();
  ASSERT_EQ(got.size(), 2u) << json(got).dump();
  auto first_error = [](const json& d) {
    for (const auto& p : builder::validate_strategy(d, FULL_RIGHTS()).problems)
      if (p["level"] == "error") return p["message"].get<std::string>();
    return std::string();
  };
  EXPECT_EQ(got[0], "qzv01-d has 1 error (" + first_error(one) + ")");
  EXPECT_EQ(got[1], "qzv02-c has 2 errors (" + first_error(two) + ")");
  // Validation problems never hide a template from the list.
  EXPECT_EQ(lib.index().size(), 11u);

  Library gone(f.path / "nowhere");
  EXPECT_EQ(gone.probe(), std::vector<std::string>{"folder " + (f.path / "nowhere").string() + " missing"});
  EXPECT_EQ(gone.index(), json::array());
  EXPECT_TRUE(gone.load("qzv01-a").is_null());
}

TEST(Library, RequirementCodesFollowNeedsAndNodeTypes) {
  auto with = [](std::initializer_list<const char*> types) {
    json d = doc_named("Needs");
    int i = 0;
    for (const char* t : types)
      d["nodes"].push_back(json{{"id", "n" + std::to_string(i++)}, {"type", t}, {"x", 0}, {"y", 0}, {"params", json::object()}});
    return d;
  };
  struct Case {
    json doc;
    json want;
  } cases[] = {
      {with({}), json::array({"live"})},
      {with({"gex", "anlevel", "news", "pulse", "book"}), json::array({"live", "book", "heatmap", "calendar", "tv", "cboe"})},
      {with({"pulse"}), json::array({"live", "heatmap"})},
      {with({"book", "anctx"}), json::array({"live", "book", "tv"})},
      {with({"news"}), json::array({"live", "calendar"})},
  };
  for (const auto& c : cases) {
    Folder f;
    f.write("qzv01-a.json", c.doc.dump());
    Library lib(f.path);
    EXPECT_EQ(lib.index()[0]["requires"], c.want) << c.doc["nodes"].dump();
  }
}

TEST(Concurrency, LibraryReadersSeeWholeStates) {
  Folder f;
  write_all(f);
  Library lib(f.path);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        const json rows = lib.index();
        if (rows.size() != 11u && rows.size() != 12u) ++bad;
        if (!lib.probe().empty() && rows.size() == 11u) {
          // An extra template makes exactly one finding; eleven rows make none.
        }
        if (lib.load("qzv01-a").is_null()) ++bad;
      }
    });
  // The readers are stopped and joined however the writer's side ends.
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } join{stop, readers};
  for (int i = 0; i < 20; ++i) {
    const fs::path extra = f.path / ("zz" + std::to_string(i % 2) + ".json");
    f.write(extra.filename().string(), doc_named("Extra").dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Windows refuses to delete a file while a reader holds it open, as it
    // would refuse the trader's own delete: the remove is tried again until the
    // readers let go of it.
    std::error_code ec;
    for (int tries = 0; tries < 2000 && !fs::remove(extra, ec) && ec; ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(fs::exists(extra)) << ec.message();
  }
  stop = true;
  for (auto& t : readers) t.join();
  readers.clear();
  EXPECT_EQ(bad, 0);
}

// ---------------------------------------------------------------------------
// The import probe's builder hooks

probe::Hooks hooks_with(builder::Ports table, bool signals, Library& lib) {
  probe::Hooks h;
  h.components = probe::library_components();
  ProbeSources s;
  s.ports = [table] { return table; };
  s.note_signals = [signals] {
    return signals ? builder::default_note_signals() : builder::NoteSignalsFn();
  };
  s.library = [&lib]() -> Library& { return lib; };
  fill_probe_hooks(h, s);
  return h;
}

TEST(ImportProbeHooks, ComponentsPortsSignalsAndTheLibrary) {
  Folder f;
  write_all(f);
  Library lib(f.path);
  const builder::Ports full = builder_service::default_ports();
  probe::Hooks h = hooks_with(full, true, lib);
  std::vector<std::string> names;
  for (const auto& c : h.components) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"numeric array archives", "synchronous websocket client", "builder_ports",
                                             "builder_ports2", "builder_spec", "builder_zz", "builder_book",
                                             "builder_flow", "builder_ports3", "builder_ports4"}));
  EXPECT_EQ(probe::run(h).line,
            "IMPORT-PROBE OK: numeric array archives, synchronous websocket client, builder_ports, builder_ports2, "
            "builder_spec, builder_zz, builder_book, builder_flow, builder_ports3, builder_ports4, builder library (11)");
  // A component of another subsystem registered later slots into its place.
  probe::add_component(h, {"recorder", [] {}});
  probe::add_component(h, {"builder_claude", [] {}});
  EXPECT_EQ(h.components[2].name, "recorder");
  EXPECT_EQ(h.components[5].name, "builder_claude");
  EXPECT_EQ(h.components[6].name, "builder_spec");

  builder::Ports no_book = full;
  no_book.erase("bookx");
  EXPECT_EQ(probe::run(hooks_with(no_book, true, lib)).line,
            "IMPORT-PROBE FEHLT: builder ports bookx, note_signals present");
  builder::Ports two_gone = full;
  two_gone.erase("swing");
  two_gone.erase("zzx");
  EXPECT_EQ(probe::run(hooks_with(two_gone, true, lib)).line,
            "IMPORT-PROBE FEHLT: builder ports swing, zzx, note_signals present");
  auto unbound = probe::run(hooks_with(full, false, lib));
  EXPECT_EQ(unbound.line, "IMPORT-PROBE FEHLT: builder ports complete, note_signals missing");
  EXPECT_EQ(unbound.exit_code, 1);

  fs::remove(f.path / "qzv02-b.json");
  EXPECT_EQ(probe::run(hooks_with(full, true, lib)).line, "IMPORT-PROBE FEHLT: builder library missing qzv02-b");
  // The production signals source is bound once the engine has loaded.
  EXPECT_TRUE(production_sources().note_signals());
}

}  // namespace
}  // namespace qzv::builder_library
