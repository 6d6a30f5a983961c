/*
 * Checks the configuration layer from the built-in defaults through loading, folder layout and
 * writing back to run-time changes and the update channel. Settings are built in memory, from text
 * or from a config.json in a temporary folder, and then compared with the expected values and with
 * error texts, often word for word. A reworded message therefore has to be changed here as well.
 * Write failures are produced through the fault hook of fsutil, which stays set until it is
 * cleared, so a test that sets it must also reset it.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/fsutil.hpp"
#include "platform/json_out.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::config {
namespace {

using qzv::testing::read_file;
using qzv::testing::TempDir;
using qzv::testing::write_file;

// The default arguments stand for a development run without a token from the environment; tests
// name just what differs.
Settings load(const fs::path& file, bool shipped = false, std::optional<std::string> token = std::nullopt) {
  return load_settings(file, shipped, token);
}

// ---------------------------------------------------------------------------
// Defaults and the key tables

TEST(ConfigDefaults, FreshRecordHoldsTheBuiltInDefaults) {
  Settings s;
  EXPECT_EQ(s.to_json(), Settings::defaults().to_json());
  // First and last key pin the order of the key table, not merely its content.
  EXPECT_EQ(Settings::keys().front(), "http_host");
  EXPECT_EQ(Settings::keys().back(), "screenshot_dir");
  EXPECT_EQ(s.integer("http_port", 0), 7020);
  EXPECT_TRUE(s.get("value_area_pct").is_number_float());  // 70.0, not 70
  EXPECT_EQ(s.get("sim_accounts"), json::parse(R"([{"broker":"SIM","account":"SIM 1"}])"));
  EXPECT_EQ(s.get("news_alert_minutes"), json::parse("[15,5,1]"));
  // rfind with position 0 is a prefix test: it matches at the start of the text or not at all.
  EXPECT_EQ(s.str("qzv_hub_url").rfind("https://", 0), 0u);
  EXPECT_TRUE(s.str("qzv_hub_url").ends_with("/qzv"));
  EXPECT_TRUE(s.str("news_url").ends_with("/ff_calendar_thisweek.json"));
  EXPECT_EQ(Settings::default_of("speed_symbol"), "ES");
  // An unknown key throws on reading and on writing alike, so a misspelt name in code cannot
  // create a new setting.
  EXPECT_THROW(s.get("no_such_key"), std::out_of_range);
  EXPECT_THROW(s.set("no_such_key", 1), std::out_of_range);
}

TEST(ConfigDefaults, TablesNameRealKeysWithDefaultsOfTheirType) {
  // A typo in any of these tables would silently disable a check.
  for (const auto& st : SAFETY_TYPES) {
    // ASSERT leaves the test here, because looking up the default of an unknown key has no useful
    // result to go on with.
    ASSERT_TRUE(Settings::is_key(st.key)) << st.key;
    json d = Settings::default_of(st.key);
    if (st.type == "str") {
      EXPECT_TRUE(d.is_string()) << st.key;
    }
    if (st.type == "bool") {
      EXPECT_TRUE(d.is_boolean()) << st.key;
    }
    if (st.type == "int") {
      EXPECT_TRUE(d.is_number_integer()) << st.key;
    }
    if (st.type == "dict") {
      EXPECT_TRUE(d.is_object()) << st.key;
    }
  }
  for (const auto& t : TUNABLE_SETTINGS) {
    ASSERT_TRUE(Settings::is_key(t.key)) << t.key;
    // A default has to pass its own check; otherwise sending the current value back unchanged
    // would be rejected.
    EXPECT_TRUE(coerce_setting(t.key, Settings::default_of(t.key)).ok) << t.key;
  }
  // The spans give the four tables one common type, so a single loop covers them whatever their
  // lengths.
  for (auto group : {std::span<const std::string_view>(SERIES_SETTINGS), std::span<const std::string_view>(BIG_TRADE_SETTINGS),
                     std::span<const std::string_view>(DOM_GRID_SETTINGS), std::span<const std::string_view>(SHARED_SETTINGS)})
    for (auto key : group) EXPECT_NE(find_tunable(key), nullptr) << key;
  // These switches fall back to off when the file holds another type, which works only if the type
  // table lists them as bool.
  for (auto key : FAIL_CLOSED_SWITCHES) EXPECT_EQ(safety_type(key), "bool");
  for (auto key : BUILDER_FAIL_CLOSED) EXPECT_EQ(safety_type(key), "bool");
  for (auto key : AUTO_FAIL_CLOSED) EXPECT_EQ(safety_type(key), "bool");
}

// set stores a value of any type for a known key; the typed readers decide at reading time whether
// it fits and otherwise give the caller's fallback.
TEST(ConfigDefaults, TypedReadersFallBackOnOtherTypes) {
  Settings s;
  s.set("frame_hz", "fast");
  // The integer 1 does not count as true: flag answers false for anything but a boolean here.
  s.set("mt5_enabled", 1);
  s.set("value_area_pct", 80);
  s.set("http_host", 5);
  EXPECT_EQ(s.integer("frame_hz", 60), 60);
  EXPECT_FALSE(s.flag("mt5_enabled"));
  EXPECT_DOUBLE_EQ(s.number("value_area_pct", 70.0), 80.0);
  // The stored 80 is a JSON integer, so integer accepts it although the default of this key is a
  // float.
  EXPECT_EQ(s.integer("value_area_pct", -1), 80);
  EXPECT_EQ(s.str("http_host", "x"), "x");
  EXPECT_EQ(s.number("frame_hz", 1.5), 1.5);
  // http_host holds the number 5 by now, so number converts it; the reader looks at the held
  // value, not at the usual type of the key.
  EXPECT_EQ(s.number("http_host", 1.5), 5.0);
  s.set("max_order_qty", 5.0);
  EXPECT_EQ(s.integer("max_order_qty", -1), -1);  // a float is no whole number
}

// The writer switches between an empty array and one of two names. Any other size in the reader
// would mean it saw a value halfway through a change.
TEST(ConfigDefaults, ConcurrentReadsAndWritesSeeWholeValues) {
  Settings s;
  // The reader thread records a failure in this atomic flag, and the assertion runs in the main
  // thread after both joins.
  std::atomic<bool> bad{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) s.set("contracts", i % 2 ? json::array({"NQ 09-26", "ES 09-26"}) : json::array());
  });
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      json v = s.get("contracts");
      if (!(v.empty() || v.size() == 2)) bad = true;
    }
  });
  writer.join();
  reader.join();
  EXPECT_FALSE(bad);
}

// ---------------------------------------------------------------------------
// Loading

TEST(ConfigLoad, MissingFileGivesDefaultsAndNoErrors) {
  TempDir dir("qzv-config");
  Settings s = load(dir / "config.json");
  EXPECT_EQ(s.to_json(), Settings::defaults().to_json());
  EXPECT_TRUE(s.config_errors().empty());
  EXPECT_TRUE(s.config_keys().empty());
  // Loading does not write: a missing file is still missing afterwards.
  EXPECT_FALSE(fs::exists(dir / "config.json"));
}

// Fifteen keys give eleven lines: record_depth is right, frame_hz and crypto_enabled are
// unchecked, and my_note is unknown. The type errors follow the file, while the retired models
// come last in an order of their own, with ollama_model first although the file names it second.
TEST(ConfigLoad, WrongTypesOfCheckedKeysGiveTheirLinesInFileOrder) {
  TempDir dir("qzv-config");
  write_file(dir / "config.json", R"({
    "record_ticks": 1,
    "max_order_qty": 5.0,
    "options_enabled": "yes",
    "builder_enabled": "on",
    "analytics_auto_enabled": 0,
    "auth_token": 12345,
    "forecast_tf_by_root": [],
    "speed_symbol": null,
    "max_position_qty": "7",
    "record_depth": true,
    "frame_hz": "fast",
    "crypto_enabled": "no",
    "my_note": {"a": 1},
    "ollama_text_model": "QWEN3.5:397B",
    "ollama_model": "  Qwen3.5:Cloud "
  })");
  Settings s = load(dir / "config.json");
  // Values appear in Python notation (False, None, single quotes), and the token is hidden in both
  // places. Switches that fail closed say that they stay OFF instead of naming a default.
  std::vector<std::string> want = {
      "record_ticks in config.json is 1, not bool - the built-in default False stays",
      "max_order_qty in config.json is 5.0, not int - the built-in default 5 stays",
      "options_enabled in config.json is 'yes', not bool - the source stays OFF",
      "builder_enabled in config.json is 'on', not bool - the switch stays OFF",
      "analytics_auto_enabled in config.json is 0, not bool - the switch stays OFF",
      "auth_token in config.json is <hidden>, not str - the built-in default <hidden> stays",
      "forecast_tf_by_root in config.json is [], not dict - the built-in default {} stays",
      "speed_symbol in config.json is None, not str - the built-in default 'ES' stays",
      "max_position_qty in config.json is '7', not int - the built-in default 10 stays",
      "ollama_model in config.json is '  Qwen3.5:Cloud ', which Ollama retired on 2026-09-25 - the built-in default 'kimi-k3:cloud' is used",
      "ollama_text_model in config.json is 'QWEN3.5:397B', which Ollama retired on 2026-09-25 - the built-in default 'kimi-k3:cloud' is used",
  };
  EXPECT_EQ(s.config_errors(), want);

  EXPECT_EQ(s.get("record_ticks"), false);
  EXPECT_EQ(s.get("max_order_qty"), 5);
  // JSON numbers compare equal across types, so 5 == 5.0 would pass the line above; this one
  // proves that the float was not kept.
  EXPECT_TRUE(s.get("max_order_qty").is_number_integer());
  EXPECT_EQ(s.get("options_enabled"), false);  // default on, falls back to off
  EXPECT_EQ(s.get("builder_enabled"), false);
  EXPECT_EQ(s.get("analytics_auto_enabled"), false);
  EXPECT_EQ(s.get("auth_token"), "");
  EXPECT_EQ(s.get("forecast_tf_by_root"), json::object());
  EXPECT_EQ(s.get("speed_symbol"), "ES");
  EXPECT_EQ(s.get("record_depth"), true);
  EXPECT_EQ(s.get("frame_hz"), "fast");       // unchecked: taken unchanged
  EXPECT_EQ(s.get("crypto_enabled"), "no");   // unchecked: taken unchanged
  EXPECT_EQ(s.get("ollama_model"), "kimi-k3:cloud");
  EXPECT_EQ(s.get("ollama_text_model"), "kimi-k3:cloud");
  // A key the program does not know is kept in extra and raises no error line.
  EXPECT_EQ(s.extra(), json::parse(R"({"my_note": {"a": 1}})"));
  // Counts the keys as the file gives them, including refused and unknown ones.
  EXPECT_EQ(s.config_keys().size(), 15u);
  EXPECT_TRUE(s.config_keys().count("my_note"));
  // The text "fast" is still held, and the reader for tunables turns it into the fallback 60.
  EXPECT_EQ(tunable_int(s, "frame_hz", 60), 60);
}

TEST(ConfigLoad, InstalledStationAlwaysAsksForASignIn) {
  const std::string line =
      "qzv_login_required in config.json is ignored - the installed station always asks for a sign-in";
  struct Case {
    bool shipped;
    const char* file;  // config.json content
    json value;
    bool line;
  };
  // When shipped is true the value ends up true in each case, and a line appears only if the file
  // asks for something else. In a development run the file decides, and even the text "yes" is
  // taken unchanged and unreported.
  const Case cases[] = {
      {true, R"({"qzv_login_required": false})", true, true},
      {true, R"({"qzv_login_required": "yes"})", true, true},
      {true, R"({"qzv_login_required": true})", true, false},
      {true, R"({})", true, false},
      {false, R"({"qzv_login_required": false})", false, false},
      {false, R"({"qzv_login_required": true})", true, false},
      {false, R"({"qzv_login_required": "yes"})", "yes", false},
      {false, R"({})", false, false},
  };
  for (const auto& c : cases) {
    TempDir dir("qzv-config");
    write_file(dir / "config.json", c.file);
    Settings s = load(dir / "config.json", c.shipped);
    EXPECT_EQ(s.get("qzv_login_required"), c.value) << c.shipped << " " << c.file;
    auto errors = s.config_errors();
    EXPECT_EQ(errors.size(), c.line ? 1u : 0u) << c.shipped << " " << c.file;
    // EXPECT does not stop the test, so the emptiness check keeps back() from running on an empty
    // vector after a failed count.
    if (c.line && !errors.empty()) {
      EXPECT_EQ(errors.back(), line);
    }
  }
}

// The sign-in key stands first in the file, yet its line comes second: retired models are reported
// before it.
TEST(ConfigLoad, SignInLineComesAfterRetiredModels) {
  TempDir dir("qzv-config");
  write_file(dir / "config.json", R"({"qzv_login_required": false, "ollama_model": "qwen3.5:cloud"})");
  auto errors = load(dir / "config.json", true).config_errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("ollama_model in config.json is 'qwen3.5:cloud'", 0), 0u);
  EXPECT_EQ(errors[1].rfind("qzv_login_required", 0), 0u);
}

TEST(ConfigLoad, PortsOutsideTheTcpRangeAreConfigurationErrors) {
  TempDir dir("qzv-config");
  // 65535 is the highest valid port and gives no line, hence four errors for five keys.
  // 18446744073709551615 is the largest unsigned 64-bit number; read as signed it would show up as
  // -1.
  write_file(dir / "config.json",
             R"({"http_port": 70000, "bridge_port": 0, "mt5_port": -5, "atas_port": 18446744073709551615,)"
             R"( "bookmap_port": 65535})");
  Settings s = load(dir / "config.json");
  const auto errors = s.config_errors();
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], "http_port in config.json is 70000, not a port from 1 to 65535 - that listener does not open");
  EXPECT_EQ(errors[1].rfind("bridge_port in config.json is 0, not a port", 0), 0u);
  EXPECT_EQ(errors[2].rfind("mt5_port in config.json is -5, not a port", 0), 0u);
  EXPECT_EQ(errors[3].rfind("atas_port in config.json is 18446744073709551615, not a port", 0), 0u);
  // The value stays as given: nothing binds a port it was not given.
  EXPECT_EQ(s.integer("http_port", 0), 70000);
}

TEST(ConfigLoad, PortValuesThatAreNoNumbersAreConfigurationErrorsToo) {
  // Pairs of the JSON text and the way the sentence shows it. 8790.0 lies within the range but is
  // refused because it is a float, and 1e308 is printed as 1e+308.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"-1", "-1"}, {"\"abc\"", "'abc'"}, {"1e308", "1e+308"}, {"0", "0"}, {"65536", "65536"}, {"8790.0", "8790.0"},
      {"true", "True"}, {"null", "None"}};
  for (std::string_view key : PORT_KEYS)
    for (const auto& [value, shown] : values) {
      const std::string k(key);
      // Parses the text directly, so the cross product of keys and values needs no file.
      Settings s = settings_from_text("{\"" + k + "\": " + value + "}", false, std::nullopt);
      const std::string sentence =
          k + " in config.json is " + shown + ", not a port from 1 to 65535 - that listener does not open";
      // Comparing the whole vector also proves that true and null give one sentence, not a second
      // one from a general type check.
      EXPECT_EQ(s.config_errors(), std::vector<std::string>{sentence}) << k << " " << value;
      // listen_port has to refuse the same value with the same sentence as the loader, so the
      // report and the listener cannot disagree.
      const ListenPort p = listen_port(s, key);
      EXPECT_FALSE(p.port) << k << " " << value;
      EXPECT_EQ(p.error, sentence);
    }
  Settings good = settings_from_text(R"({"mt5_port": 9001})", false, std::nullopt);
  EXPECT_TRUE(good.config_errors().empty());
  EXPECT_EQ(listen_port(good, "mt5_port").port, uint16_t{9001});
  // The file left this key out, so the port comes from the defaults and not from an error path.
  EXPECT_EQ(listen_port(good, "atas_port").port, uint16_t{8794});  // the built-in default
  // A free port is only ever asked for by code (the tests), never by the file.
  good.set("bridge_port", 0);
  EXPECT_EQ(listen_port(good, "bridge_port").port, uint16_t{0});
}

TEST(ConfigLoad, TokenFromTheEnvironmentOverridesTheFileWhenNotEmpty) {
  TempDir dir("qzv-config");
  write_file(dir / "config.json", R"({"auth_token": "from-file"})");
  EXPECT_EQ(load(dir / "config.json", false, std::nullopt).get("auth_token"), "from-file");
  // An empty token from the environment counts as not given, so the one in the file stays.
  EXPECT_EQ(load(dir / "config.json", false, std::string()).get("auth_token"), "from-file");
  EXPECT_EQ(load(dir / "config.json", false, std::string("from-env")).get("auth_token"), "from-env");
  // Also over a mistyped file value, without hiding its error line.
  write_file(dir / "config.json", R"({"auth_token": 7})");
  Settings s = load(dir / "config.json", false, std::string("from-env"));
  EXPECT_EQ(s.get("auth_token"), "from-env");
  EXPECT_EQ(s.config_errors().size(), 1u);
}

TEST(ConfigLoad, UnreadableFilesAreReportedAndABomIsSkipped) {
  TempDir dir("qzv-config");
  // In turn: a cut-off object, plain text, an empty file, valid JSON that is no object, and a byte
  // order mark followed by an array. A usable file needs an object at the top.
  const char* bad[] = {"{\"frame_hz\": 60,", "not json", "", "[1, 2]", "\"text\"", "\xEF\xBB\xBF[]"};
  for (const char* content : bad) {
    write_file(dir / "config.json", content);
    try {
      load(dir / "config.json");
      // Reached only if load did not throw; without it an accepted file would pass unnoticed.
      ADD_FAILURE() << "accepted: " << content;
    } catch (const ConfigUnreadable& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
      // "[json.exception" is how the JSON library begins its own messages; the raw text must not
      // reach the user.
      EXPECT_EQ(std::string(e.what()).find("[json.exception"), std::string::npos) << e.what();
    }
  }
  // A folder under the name of the file exists but cannot be read as one, so it is an error and
  // not the harmless case of a missing file.
  fs::create_directories(dir / "folder.json");
  EXPECT_THROW(load(dir / "folder.json"), ConfigUnreadable);

  write_file(dir / "config.json", "\xEF\xBB\xBF{\"frame_hz\": 120}");
  EXPECT_EQ(load(dir / "config.json").get("frame_hz"), 120);
}

// ---------------------------------------------------------------------------
// Folders

TEST(ConfigPaths, InstalledStationKeepsEverythingInTheStateFolder) {
  // The last argument moves the data folder in development runs; an installed station ignores it
  // and uses the state folder below the local application data.
  Paths p = resolve_paths(true, "/opt/qzv", std::string("/home/u/AppData/Local"), std::string("/ignored"));
  EXPECT_TRUE(p.shipped);
  EXPECT_EQ(p.web_dir, fs::path("/opt/qzv/web"));
  EXPECT_EQ(p.state_dir, fs::path("/home/u/AppData/Local/MorvaneTradingStation"));
  EXPECT_EQ(p.data_dir, p.state_dir / "data");
  EXPECT_EQ(p.config_file, p.state_dir / "config.json");
  EXPECT_EQ(p.update_channel_file, p.state_dir / "update_channel");
  EXPECT_EQ(p.shipped_config, fs::path("/opt/qzv/qzv_dist_config.json"));

  Paths no_env = resolve_paths(true, "/opt/qzv", std::nullopt, std::nullopt);
  EXPECT_EQ(no_env.state_dir, fs::path("/opt/qzv/MorvaneTradingStation"));
  // An empty environment value is treated like a missing one: the state folder then lies below the
  // program folder.
  EXPECT_EQ(resolve_paths(true, "/opt/qzv", std::string(), std::nullopt).state_dir, no_env.state_dir);
}

TEST(ConfigPaths, DevelopmentRunKeepsConfigInTheSourceFolder) {
  // The local application data folder has no effect here: there is no state folder, and
  // config.json stays beside the sources.
  Paths p = resolve_paths(false, "/src/qzv", std::string("/home/u/AppData/Local"), std::nullopt);
  EXPECT_FALSE(p.shipped);
  EXPECT_TRUE(p.state_dir.empty());
  EXPECT_EQ(p.data_dir, fs::path("/src/qzv/data"));
  EXPECT_EQ(p.config_file, fs::path("/src/qzv/config.json"));
  EXPECT_EQ(p.update_channel_file, fs::path("/src/qzv/data/update_channel"));

  // An override of blanks alone counts as none.
  EXPECT_EQ(resolve_paths(false, "/src/qzv", std::nullopt, std::string("   ")).data_dir, fs::path("/src/qzv/data"));
  // Blanks at the ends are trimmed, the one inside the path stays. The update channel file moves
  // along with the data folder, config.json does not.
  Paths moved = resolve_paths(false, "/src/qzv", std::nullopt, std::string("  /tmp/qzv data \t"));
  EXPECT_EQ(moved.data_dir, fs::path("/tmp/qzv data"));
  EXPECT_EQ(moved.config_file, fs::path("/src/qzv/config.json"));
  EXPECT_EQ(moved.update_channel_file, fs::path("/tmp/qzv data/update_channel"));
}

TEST(ConfigPaths, FirstStartCopiesTheShippedDefaultsOnce) {
  TempDir dir("qzv-config");
  // Indentation, a final newline and a raw UTF-8 letter show that the file is copied byte for
  // byte, not parsed and written again.
  const std::string shipped = "{\n  \"frame_hz\": 90,\n  \"note\": \"caf\xC3\xA9\"\n}\n";
  write_file(dir / "root" / "qzv_dist_config.json", shipped);
  Paths p = resolve_paths(true, dir / "root", (dir / "local").string(), std::nullopt);

  prepare_folders(p);
  EXPECT_EQ(read_file(p.config_file), shipped);
  EXPECT_TRUE(fs::is_directory(p.data_dir));
  EXPECT_EQ(load(p.config_file, true).get("frame_hz"), 90);
  // The copy must leave no temporary file behind in the state folder.
  for (const auto& e : fs::directory_iterator(p.state_dir))
    EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();

  // The second start meets changed shipped defaults, but the station already has a config.json,
  // which may hold the user's own values and is left alone.
  write_file(dir / "root" / "qzv_dist_config.json", "{\"frame_hz\": 30}");
  prepare_folders(p);
  EXPECT_EQ(read_file(p.config_file), shipped);
}

TEST(ConfigPaths, NoShippedDefaultsAndDevelopmentRunsCreateNoConfig) {
  TempDir dir("qzv-config");
  Paths installed = resolve_paths(true, dir / "root", (dir / "local").string(), std::nullopt);
  // Without shipped defaults the start still succeeds: the folders are made, and a missing
  // config.json simply means built-in defaults on loading.
  prepare_folders(installed);
  EXPECT_TRUE(fs::is_directory(installed.state_dir));
  EXPECT_TRUE(fs::is_directory(installed.data_dir));
  EXPECT_FALSE(fs::exists(installed.config_file));

  // Here the shipped file does exist, so the missing copy is due to the development run and not to
  // a missing source.
  write_file(dir / "src" / "qzv_dist_config.json", "{}");
  Paths dev = resolve_paths(false, dir / "src", std::nullopt, (dir / "elsewhere" / "data").string());
  prepare_folders(dev);
  EXPECT_TRUE(fs::is_directory(dir / "elsewhere" / "data"));
  EXPECT_FALSE(fs::exists(dev.config_file));
}

TEST(ConfigPaths, AFolderThatCannotBeMadeStopsTheStart) {
  TempDir dir("qzv-config");
  // A regular file where a parent folder is needed makes creating the folder below it fail.
  write_file(dir / "blocker", "a file, not a folder");
  Paths dev = resolve_paths(false, dir.path(), std::nullopt, (dir / "blocker" / "data").string());
  // A try block instead of EXPECT_THROW, because the message has to say which folder failed.
  try {
    prepare_folders(dev);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("data folder"), std::string::npos) << e.what();
  }
  Paths installed = resolve_paths(true, dir.path(), (dir / "blocker").string(), std::nullopt);
  EXPECT_THROW(prepare_folders(installed), std::runtime_error);
}

// ---------------------------------------------------------------------------
// Writing back

class ConfigSave : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves a test early, so an injected failure cannot leak into the next
  // test.
  void TearDown() override { fsutil::set_fault_hook(nullptr); }
  // Has to stay above file: members are initialised in the order of their declaration, and file is
  // built from dir.
  TempDir dir{"qzv-config"};
  fs::path file = dir / "config.json";
};

TEST_F(ConfigSave, KeepsUnknownKeysAndOrderAndAppendsNewKeys) {
  write_file(file, R"({"zeta_unknown": [1, {"x": "caf\u00e9"}], "frame_hz": 60, "empty": {}, "note": "ok"})");
  // frame_hz is replaced where it stands; value_area_pct is not in the file yet and goes to the
  // end.
  ASSERT_TRUE(save_tunables(json{{"frame_hz", 120}, {"value_area_pct", 80.0}}, file));
  // Compares the exact text: two spaces per level, an empty object on one line, 80.0 still a
  // float, and a newline at the end.
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"zeta_unknown\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": \"caf\xC3\xA9\"\n"
            "    }\n"
            "  ],\n"
            "  \"frame_hz\": 120,\n"
            "  \"empty\": {},\n"
            "  \"note\": \"ok\",\n"
            "  \"value_area_pct\": 80.0\n"
            "}\n");
  Settings s = load(file);
  EXPECT_EQ(s.get("frame_hz"), 120);
  EXPECT_TRUE(s.config_errors().empty());
  // Finding nothing but config.json proves that the side file used for writing is gone.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "config.json");
}

// 70 and 70.0 are equal as JSON numbers, so nothing has changed and the file is not rewritten. The
// compact layout would reveal a rewrite, since saving indents.
TEST_F(ConfigSave, EqualValuesWriteNothing) {
  const std::string original = "{\"value_area_pct\":70,\"frame_hz\":60}";  // compact on purpose
  write_file(file, original);
  EXPECT_TRUE(save_tunables(json{{"value_area_pct", 70.0}, {"frame_hz", 60}}, file));
  EXPECT_EQ(read_file(file), original);
}

// The folder state does not exist beforehand; saving has to create it as well as the file.
TEST_F(ConfigSave, MissingFileIsCreatedWithTheKeys) {
  fs::path nested = dir / "state" / "config.json";
  ASSERT_TRUE(save_tunables(json{{"qzv_hub_url", "https://other.example/qzv"}}, nested));
  EXPECT_EQ(read_file(nested), "{\n  \"qzv_hub_url\": \"https://other.example/qzv\"\n}\n");
}

TEST_F(ConfigSave, UnusableFileIsLeftUntouched) {
  // Broken JSON and JSON without an object at the top both make the save answer false. Writing
  // over them would destroy text the user may still want to repair.
  for (const char* content : {"{broken", "[1, 2]"}) {
    write_file(file, content);
    EXPECT_FALSE(save_tunables(json{{"frame_hz", 120}}, file));
    EXPECT_EQ(read_file(file), content);
  }
}

TEST_F(ConfigSave, FailedWriteKeepsTheOldFileAndRemovesTheSideFile) {
  const std::string original = "{\"frame_hz\": 60}";
  write_file(file, original);
  for (const char* failing : {"write", "rename"}) {
    std::string step = failing;
    // The hook is asked before a step and makes it fail by answering false. Each round blocks one
    // step: first writing the side file, then renaming it over the old one.
    fsutil::set_fault_hook([step](std::string_view s, const fs::path&) { return s != step; });
    EXPECT_FALSE(save_tunables(json{{"frame_hz", 120}}, file)) << step;
    EXPECT_EQ(read_file(file), original);
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "config.json");
  }
}

// ---------------------------------------------------------------------------
// Run-time settings

TEST(ConfigCoerce, ChecksAndConvertsByKind) {
  // Each case names either the wanted value or the exact error. A null in want marks a failure, so
  // a successful result of null could not be expressed here.
  struct Case {
    const char* key;
    json value;
    json want;  // null: the coercion fails with `error`
    const char* error;
  };
  // The order of checks shows in pairs: 12.9 is cut to 12, but 240.5 is refused because the bounds
  // apply before cutting. true is no number. session_open needs a strict HH:MM, while profile_open
  // may also be blank or null. A symbol is trimmed and put in capitals before its root is looked
  // up, so "  nq 09-26 " becomes "NQ 09-26". Keys outside the table of tunables are refused
  // whatever their value.
  const Case cases[] = {
      {"frame_hz", 120, 120, ""},
      {"frame_hz", 5, nullptr, "'frame_hz' must be between 10 and 240"},
      {"frame_hz", 241, nullptr, "'frame_hz' must be between 10 and 240"},
      {"frame_hz", true, nullptr, "'frame_hz' must be a number"},
      {"frame_hz", "120", nullptr, "'frame_hz' must be a number"},
      {"frame_hz", nullptr, nullptr, "'frame_hz' must be a number"},
      {"frame_hz", 12.9, 12, ""},
      {"frame_hz", 240.5, nullptr, "'frame_hz' must be between 10 and 240"},
      {"frame_hz", std::numeric_limits<double>::infinity(), nullptr, "'frame_hz' must be a finite number"},
      {"frame_hz", std::nan(""), nullptr, "'frame_hz' must be a finite number"},
      {"max_ticks_per_symbol", 100, nullptr, "'max_ticks_per_symbol' must be between 250000 and 10000000"},
      {"value_area_pct", 80, 80.0, ""},
      {"value_area_pct", 5, nullptr, "'value_area_pct' must be between 10.0 and 99.0"},
      {"imbalance_ratio", 1.0, nullptr, "'imbalance_ratio' must be between 1.1 and 100.0"},
      {"m_effort_threshold", 0, 0.0, ""},
      {"big_trade_mode", "manual", "manual", ""},
      {"big_trade_mode", "Manual", nullptr, "'big_trade_mode' must be one of auto, manual"},
      {"big_trade_intensity", 1, nullptr, "'big_trade_intensity' must be one of low, medium, strong"},
      {"news_min_impact", "high", "high", ""},
      {"session_open", "08:30", "08:30", ""},
      {"session_open", "23:59", "23:59", ""},
      {"session_open", "", nullptr, "'session_open' must be an exchange local time HH:MM"},
      {"session_open", "24:00", nullptr, "'session_open' must be an exchange local time HH:MM"},
      {"session_open", "8:30", nullptr, "'session_open' must be an exchange local time HH:MM"},
      {"session_open", "08:30x", nullptr, "'session_open' must be an exchange local time HH:MM"},
      {"session_open", "08:30\n", nullptr, "'session_open' must be an exchange local time HH:MM"},
      {"session_open", "08:60", nullptr, "'session_open' must be an exchange local time HH:MM"},
      {"session_open", nullptr, nullptr, "'session_open' must be an exchange local time HH:MM"},
      {"profile_open", "   ", "", ""},
      {"profile_open", nullptr, "", ""},
      {"profile_open", "09:30", "09:30", ""},
      {"profile_open", " 09:30", nullptr, "'profile_open' must be an exchange local time HH:MM"},
      {"speed_symbol", "  nq 09-26 ", "NQ 09-26", ""},
      {"speed_symbol", "mes", "MES", ""},
      {"speed_symbol", "  ", "", ""},
      {"speed_symbol", nullptr, "", ""},
      {"speed_symbol", "zz 09-26", nullptr, "'speed_symbol': ZZ is not a known instrument"},
      {"speed_symbol", 5, nullptr, "'speed_symbol' must be a symbol or empty"},
      {"auth_token", "x", nullptr, "setting 'auth_token' cannot be changed at runtime"},
      {"no_such_key", 1, nullptr, "setting 'no_such_key' cannot be changed at runtime"},
  };
  for (const auto& c : cases) {
    CoerceResult r = coerce_setting(c.key, c.value);
    // Names key and value in failure messages, since the loop runs all cases through the same
    // assertions.
    std::string where = std::string(c.key) + " = " + json_out::literal(c.value);
    if (c.want.is_null()) {
      EXPECT_FALSE(r.ok) << where;
      EXPECT_EQ(r.error, c.error) << where;
    } else {
      EXPECT_TRUE(r.ok) << where << ": " << r.error;
      EXPECT_EQ(json_out::compact(r.value), json_out::compact(c.want)) << where;  // 80.0 stays apart from 80
    }
  }
}

// Keys are judged one by one: a rejected frame_hz does not hold back value_area_pct, and only the
// applied key reaches the file.
TEST(ConfigApply, AppliesGoodKeysRejectsBadOnesAndWritesBackTheApplied) {
  TempDir dir("qzv-config");
  fs::path file = dir / "config.json";
  write_file(file, R"({"keep_me": true, "frame_hz": 60})");
  Settings s;
  ApplyResult r = apply_settings(s, json{{"frame_hz", 5}, {"value_area_pct", 80}}, file);
  EXPECT_EQ(r.applied, std::vector<std::string>{"value_area_pct"});
  EXPECT_EQ(r.rejected, std::vector<std::string>{"'frame_hz' must be between 10 and 240"});
  EXPECT_EQ(s.get("frame_hz"), 60);
  EXPECT_EQ(json_out::compact(s.get("value_area_pct")), "80.0");
  // Parsing and printing again takes the layout out of the comparison but keeps key order and
  // number types.
  EXPECT_EQ(json_out::compact(json_out::parse(read_file(file))), R"({"keep_me":true,"frame_hz":60,"value_area_pct":80.0})");
}

TEST(ConfigApply, NothingAppliedWritesNothingAndAFailedWriteIsSilent) {
  TempDir dir("qzv-config");
  fs::path file = dir / "config.json";
  Settings s;
  // The value 1 lies below the bound of 10, so nothing is applied and no file is created.
  ApplyResult none = apply_settings(s, json{{"frame_hz", 1}}, file);
  EXPECT_TRUE(none.applied.empty());
  EXPECT_FALSE(fs::exists(file));

  write_file(file, "{oops");
  // The broken file makes the save fail, yet the key still counts as applied; the result does not
  // mention the write.
  ApplyResult r = apply_settings(s, json{{"tape_speed_bars", 7}}, file);
  EXPECT_EQ(r.applied, std::vector<std::string>{"tape_speed_bars"});
  EXPECT_EQ(s.get("tape_speed_bars"), 7);  // holds for the running process
  EXPECT_EQ(read_file(file), "{oops");
}

TEST(ConfigTunableInt, ConvertsAndClampsIntoTheBounds) {
  struct Case {
    json held;
    int64_t fallback;
    int64_t want;
  };
  // Text is read as a whole number with optional blanks and sign, so "12.5" gives the fallback
  // while " 120 " counts. Numbers too large for the type end at the upper bound of 240 instead of
  // overflowing.
  const Case cases[] = {
      {0, 60, 10},           // below the bounds
      {"fast", 60, 60},      // no number: the fallback
      {"fast", 500, 240},    // the fallback is clamped too
      {nullptr, 60, 60},
      {true, 60, 60},
      {" 120 ", 60, 120},
      {"+30", 60, 30},
      {"-5", 60, 10},
      {"12.5", 60, 60},
      {99.9, 60, 99},        // cut toward zero
      {1e300, 60, 240},
      {"99999999999999999999999", 60, 240},
      {json::array(), 60, 60},
  };
  for (const auto& c : cases) {
    Settings s;
    // set does not check bounds, so it can plant values that coerce_setting would refuse, as a
    // config file could.
    s.set("frame_hz", c.held);
    EXPECT_EQ(tunable_int(s, "frame_hz", c.fallback), c.want) << json_out::literal(c.held) << " / " << c.fallback;
  }
  Settings s;
  // The held default wins over the fallback of 0, which serves only when the held value cannot be
  // read as a number.
  EXPECT_EQ(tunable_int(s, "max_ticks_per_symbol", 0), 4000000);
  s.set("big_trade_max", -3);
  EXPECT_EQ(tunable_int(s, "big_trade_max", 0), 0);
}

// ---------------------------------------------------------------------------
// Update channel

TEST(ConfigUpdateChannel, ReadingRule) {
  // With "stable" behind them, 60 blanks make 66 bytes, over the limit of 64; the case with 58
  // blanks meets it exactly.
  const std::string blanks(60, ' ');
  struct Case {
    std::string bytes;
    const char* want;
  };
  // A leading byte order mark, blanks and line ends around the word, and capitals are tolerated;
  // anything else means "latest". The strings with a zero byte state their length of 7, since a
  // plain literal would end at that byte. The soft hyphen literal is split in two because the hex
  // escape would otherwise swallow the following "b".
  const Case cases[] = {
      {"stable", "stable"},
      {"latest", "latest"},
      {"\xEF\xBB\xBFStAbLe\r\n", "stable"},
      {" \t stable \n", "stable"},
      {blanks + "stable", "latest"},  // more than 64 bytes
      {std::string(58, ' ') + "stable", "stable"},  // exactly 64 bytes
      {"stable.", "latest"},
      {"", "latest"},
      {std::string("st\0able", 7), "latest"},
      {std::string("stable\0", 7), "latest"},
      {"sta\xC2\xAD" "ble", "latest"},  // soft hyphen
      {"\xC2\xA0stable", "latest"},  // no-break space is not stripped
      {"stable\xFF", "latest"},
      {"\xEF\xBB\xBF", "latest"},
      {"STABLE\f", "latest"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_update_channel(c.bytes), c.want) << "'" << c.bytes << "'";
}

TEST(ConfigUpdateChannel, WriterAndReader) {
  TempDir dir("qzv-config");
  fs::path file = dir / "data" / "update_channel";
  // Reading does not fail on a missing file; it answers "latest".
  EXPECT_EQ(read_update_channel(file), "latest");  // missing

  // The folder data does not exist yet, so the writer creates it; it returns the channel it wrote.
  EXPECT_EQ(write_update_channel("stable", file), "stable");
  EXPECT_EQ(read_file(file), "stable");
  EXPECT_EQ(read_update_channel(file), "stable");
  // The content passes through a .part file beside the target, which must be gone after success.
  EXPECT_FALSE(fs::exists(dir / "data" / "update_channel.part"));

  try {
    write_update_channel("beta", file);
    ADD_FAILURE() << "accepted beta";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "channel must be 'stable' or 'latest'");
  }
  // The writer is stricter than the reader: "Stable" would be understood when read, but is refused
  // for writing.
  EXPECT_THROW(write_update_channel("Stable", file), std::invalid_argument);
  EXPECT_EQ(read_file(file), "stable");

  // Failing the rename shows that the old content survives until the last step and that the .part
  // file is removed.
  fsutil::set_fault_hook([](std::string_view step, const fs::path&) { return step != "rename"; });
  EXPECT_THROW(write_update_channel("latest", file), std::runtime_error);
  // This test has no fixture to clear the hook, so it does so itself, before the later file
  // operations.
  fsutil::set_fault_hook(nullptr);
  EXPECT_EQ(read_file(file), "stable");
  EXPECT_FALSE(fs::exists(dir / "data" / "update_channel.part"));

  // 106 bytes are over the limit, so the word at the end does not count.
  write_file(file, std::string(100, ' ') + "stable");
  EXPECT_EQ(read_update_channel(file), "latest");
  fs::remove(file);
  // A folder now has the name of the file; a failed read gives "latest" as well and does not
  // throw.
  fs::create_directories(file);
  EXPECT_EQ(read_update_channel(file), "latest");  // unreadable
}

// The name is trimmed and compared without regard to case. Empty text means not retired, and
// values that are no strings, null included, get that answer too instead of an exception.
TEST(ConfigRetiredModel, AnswersTheDayForRetiredNamesOnly) {
  EXPECT_EQ(retired_ollama_model(" QWEN3.5:Cloud\t"), "2026-09-25");
  EXPECT_EQ(retired_ollama_model("qwen3.5:397b"), "2026-09-25");
  EXPECT_EQ(retired_ollama_model("kimi-k3:cloud"), "");
  EXPECT_EQ(retired_ollama_model(json()), "");
  EXPECT_EQ(retired_ollama_model(5), "");
}

}  // namespace
}  // namespace qzv::config
