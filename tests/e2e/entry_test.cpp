// The server entry against the real binary: the import probe, an unreadable
// config.json, the store it opens, and the shutdown on a signal.
#include <SQLiteCpp/SQLiteCpp.h>
#include <csignal>
#include <gtest/gtest.h>

#include "harness.hpp"

using namespace qzv::e2e;

TEST(Entry, ImportProbePrintsOneOkLineAndServesNothing) {
  StationTree tree;
  tree.write_config();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--import-probe"}, std::vector<std::string>{"--verbose", "x", "--import-probe"}}) {
    ServerProcess p;
    p.start_in(tree, args, {{"QZV_DATA_DIR", (tree.root() / "elsewhere").string()}});
    auto code = p.wait_exit();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << p.out() << p.err();
    std::string out = p.out();
    EXPECT_EQ(out.rfind("IMPORT-PROBE OK: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.find("Morvane Trading Station server"), std::string::npos);
    // The probe runs with every service created: the store exists in the moved data folder.
    EXPECT_TRUE(std::filesystem::exists(tree.root() / "elsewhere" / "ostrel.sqlite"));
  }
}

TEST(Entry, ImportProbeChecksTheBuilderAndItsTemplateLibrary) {
  // Started from a copy of the pages that the test may damage.
  StationTree tree(true);
  tree.write_config();
  auto probe = [&tree] {
    ServerProcess p;
    p.start_in(tree, {"--import-probe"});
    auto code = p.wait_exit();
    return std::make_pair(code.value_or(-1), p.out());
  };
  auto [code, out] = probe();
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out,
            "IMPORT-PROBE OK: numeric array archives, synchronous websocket client, builder_ports, builder_ports2, "
            "builder_claude, builder_spec, builder_zz, builder_book, builder_flow, builder_ports3, builder_ports4, "
            "builder library (11)\n");

  const auto library = tree.root() / "web" / "builder" / "library";
  const std::string whole = qzv::testing::read_file(library / "qzv03-a.json");
  std::filesystem::rename(library / "qzv02-b.json", tree.root() / "qzv02-b.json");
  std::tie(code, out) = probe();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "IMPORT-PROBE FEHLT: builder library missing qzv02-b\n");

  std::filesystem::rename(tree.root() / "qzv02-b.json", library / "qzv02-b.json");
  qzv::testing::write_file(library / "qzv03-a.json", whole.substr(0, whole.size() / 2));
  std::tie(code, out) = probe();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out.rfind("IMPORT-PROBE FEHLT: builder library qzv03-a unreadable (parse_error: ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST(Entry, UnreadableConfigStopsTheServerBeforeAnythingStarts) {
  for (const char* text : {"{\"http_port\": 70", "[1, 2]", "\xff\xfe{}"}) {
    StationTree tree;
    tree.write_config_text(text);
    ServerProcess p;
    p.start_in(tree, {"--import-probe"});
    auto code = p.wait_exit();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(p.err().rfind("config.json is not readable: ", 0), 0u) << p.err();
    EXPECT_EQ(p.out(), "");
    EXPECT_FALSE(std::filesystem::exists(tree.data_dir() / "ostrel.sqlite"));
  }
}

TEST(Entry, ServesUntilSignalledAndLeavesAWalStore) {
  StationTree tree;
  tree.write_config({{"http_host", "127.0.0.1"}});
  ServerProcess p;
  p.start_in(tree, {"--unknown-argument"});
  std::string banner = "Morvane Trading Station server -> http://127.0.0.1:" + std::to_string(tree.http_port());
  ASSERT_TRUE(p.wait_stdout(banner)) << p.out() << p.err();
  ASSERT_TRUE(std::filesystem::exists(tree.data_dir() / "ostrel.sqlite"));
  p.signal(SIGINT);
  auto code = p.wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << p.err();

  SQLite::Database db((tree.data_dir() / "ostrel.sqlite").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("pragma journal_mode").getString(), "wal");
  for (const char* table : {"templates", "kv", "alerts", "ai_log", "sim_fills", "route_audit", "forecasts",
                            "forecast_events", "forecast_grades"}) {
    SQLite::Statement q(db, "select count(*) from sqlite_master where type='table' and name=?");
    q.bind(1, table);
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt(), 1) << table;
  }
}

TEST(Entry, InstalledStationCopiesShippedDefaultsIntoItsStateFolder) {
  qzv::testing::TempDir dir("qzv-shipped");
  auto program = dir / "program";
  std::filesystem::create_directories(program);
  const auto exe = program / program_name("qzv-server");
  std::filesystem::copy_file(server_program(), exe);
  // The pages ship beside the program, the builder's template library among them.
  std::filesystem::copy(QZV_WEB_SOURCE, program / "web", std::filesystem::copy_options::recursive);
  qzv::testing::write_file(program / "qzv_shipped", "");
  std::string shipped = "{\n  \"http_port\": " + std::to_string(free_port()) + ",\n  \"frame_hz\": 30\n}\n";
  qzv::testing::write_file(program / "qzv_dist_config.json", shipped);
  auto appdata = dir / "appdata";
  std::filesystem::create_directories(appdata);
  ProfileHold profile;
  profile.link("AppData/Local", appdata);

  ServerProcess p;
  p.start({"--import-probe"}, {{"LOCALAPPDATA", appdata.string()}}, exe);
  auto code = p.wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << p.out() << p.err();
  auto state = appdata / "MorvaneTradingStation";
  EXPECT_EQ(qzv::testing::read_file(state / "config.json"), shipped);
  EXPECT_TRUE(std::filesystem::exists(state / "data" / "ostrel.sqlite"));
  // Nothing the station writes lies beside the program.
  EXPECT_FALSE(std::filesystem::exists(program / "data"));
  EXPECT_FALSE(std::filesystem::exists(program / "config.json"));
}
