// The update task in this process: the fake hub on loopback, signatures of the
// minisign tool, a fake installer, the recording window layer and the fake
// server as the server child.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fake_window_host.hpp"
#include "testing/fake_hub.hpp"
#include "testing/shell_fixtures.hpp"
#include "testing/signing.hpp"
#include "update_task.hpp"

namespace qzv::shell {
namespace {

using namespace testing;
using SysClock = std::chrono::system_clock;

// Wall-clock time, because the install test subtracts it from the t_ms the child process writes
// into its record; both must count from the same epoch.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SysClock::now().time_since_epoch()).count();
}

// The state of one evaluation: the call is "(<script>)(<state>);".
json state_of(const std::string& call) {
  // The last ")(" is taken because the script itself may contain that pair. For "(f)({"a":1});" it
  // is found at 2, so the state starts at 4 and is 13 - 2 - 4 = 7 characters long: {"a":1}. A
  // state with ")(" inside one of its strings would be cut in the wrong place.
  size_t at = call.rfind(")(");
  // The two characters of ")(" and the two of ");" are the least a call can hold after the
  // position found. Another shape gives a null value, and text that is not JSON gives a discarded
  // one, so nothing is thrown here; the comparisons in the tests then fail.
  if (at == std::string::npos || call.size() < at + 4 || call.compare(call.size() - 2, 2, ");") != 0) return nullptr;
  return json::parse(call.substr(at + 2, call.size() - at - 4), nullptr, false);
}

// Each test gets its own folder, hub, keys, windows and child slot. SetUp makes a config that
// would update without trouble, and each test then spoils or slows one part of it before calling
// run().
class UpdateTask : public ::testing::Test {
 protected:
  void SetUp() override {
    // The signatures are made by the real minisign tool, so verify_minisign is tested against its
    // output and not against a copy of its own logic. Without the tool the test body does not run.
    if (!minisign_available()) GTEST_SKIP() << "minisign is needed (scripts/install-deps installs it)";
    for (const char* v : {"LOCALAPPDATA", "QZV_FAKE_PORT", "QZV_FAKE_RECORD"})
      if (const char* old = std::getenv(v)) saved_[v] = old;
    // The update channel is read from a file below this folder. Pointing it into the test's folder
    // keeps a setting of the machine from choosing the route.
    setenv("LOCALAPPDATA", (dir_.path() / "appdata").c_str(), 1);
    key_ = make_signing_key(dir_.path(), "right");
    // A second valid key pair that the config does not know, for a signature that is well formed
    // but comes from the wrong key.
    other_ = make_signing_key(dir_.path(), "other");
    ASSERT_TRUE(key_.ok && other_.ok);
    fs::create_directories(dir_.path() / "tmp");
    fs::create_directories(dir_.path() / "tree" / "qzv-server");
    fs::copy_file(QZV_FAKE_SERVER_BIN, dir_.path() / "tree" / "qzv-server" / "qzv-server");
    // One fake hub plays both hubs, told apart by the path prefix. The order matters: the first is
    // asked first.
    config_.update_hubs = {hub_.url("/qzv"), hub_.url("/second/qzv")};
    config_.update_pubkey = key_.pubkey_text;
    // The waits of the update run 20 times fast, so the 8 s of the failure line take 400 ms. Tests
    // that measure real waits or need a shorter total time-out set another value before run().
    config_.time_scale = 20;
    config_.port = free_port();
    config_.exe_dir = dir_.path() / "tree";
    config_.stop_grace = std::chrono::milliseconds(5000);
    // The space in the second argument is deliberate: it must reach the installer as one argument,
    // which would fail if the arguments were joined and split again.
    config_.args = {"--from", "test run"};
    ASSERT_FALSE(host_.create(WindowSpec{"main", "http://127.0.0.1/", "Morvane Trading Station", 1090, 660, 0, 0}));
    // A second window, so that the tests can check that every state reaches each open window and
    // not just the main one.
    ASSERT_FALSE(host_.create(WindowSpec{"market-es", "http://127.0.0.1/m", "QZV - ES", 800, 600, 0, 0}));
  }
  void TearDown() override {
    // The child is stopped while the folder with its binary and record still exists; dir_ is
    // destroyed after this method.
    child_.stop(std::chrono::milliseconds(2000));
    for (const char* v : {"LOCALAPPDATA", "QZV_FAKE_PORT", "QZV_FAKE_RECORD"}) {
      if (saved_.count(v)) setenv(v, saved_[v].c_str(), 1);
      else unsetenv(v);
    }
  }

  fs::path record() const { return dir_.path() / "child.jsonl"; }

  // The fake server as the shell's child, listening on the configured port.
  void start_child() {
    // Both variables must be set before start_server, since the child takes its environment at the
    // start. They tell the fake server where to listen and where to write its record.
    setenv("QZV_FAKE_PORT", std::to_string(config_.port).c_str(), 1);
    setenv("QZV_FAKE_RECORD", record().c_str(), 1);
    child_.store(start_server(config_));
    ASSERT_TRUE(child_.holds());
    // Waiting for the port also makes sure that the child has come up before a test reads its pid
    // from the first line of the record.
    ASSERT_TRUE(wait_for([&] { return probe_server(config_.port, std::chrono::milliseconds(200)); }, 10s));
  }
  // Reads the record anew at each call, so the result holds what the child has written up to now.
  // A test that expects an event has to call this after the event.
  std::vector<json> child_events(const std::string& event) const {
    std::vector<json> out;
    for (const json& e : read_lines(record()))
      if (e.value("event", "") == event) out.push_back(e);
    return out;
  }

  // The installer: a script that records its arguments and exits with the
  // code, padded to the size. It is the package itself.
  fs::path make_package(uint64_t size, int exit_code, const std::string& name = "package") {
    // The script writes one argument per line, so that argument borders can be seen, and exits
    // before the shell reaches the padding. Padding that is never run lets a test change a byte
    // without breaking the script itself.
    fs::path p = dir_.path() / name;
    std::string text = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file().string() + "'\nexit " +
                       std::to_string(exit_code) + "\n";
    // A padding line is 1 + 62 + 1 = 64 bytes, so after the loop fewer than 64 bytes are left to
    // fill.
    std::string line = "#" + std::string(62, 'x') + "\n";
    while (text.size() + line.size() <= size) text += line;
    // Fills the rest to the exact size: with 10 bytes left it adds "#" and 9 times "y". A size
    // smaller than the script adds nothing, and the package is then larger than asked for.
    if (text.size() < size) text += "#" + std::string(size - text.size() - 1, 'y');
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a caller signs or serves it.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }
  fs::path args_file() const { return dir_.path() / "installer-args.txt"; }

  // Only the first hub's latest route gets the manifest. The Windows entry holds an address and a
  // signature that cannot work, so picking the wrong platform would show as a failed update.
  void serve_manifest(const std::string& version, const std::string& package_path, const std::string& signature) {
    json m{{"version", version},
           {"platforms", {{"windows-x86_64", {{"url", "https://elsewhere.example/p"}, {"signature", "x"}}},
                          {"linux-x86_64", {{"url", hub_.url(package_path)}, {"signature", signature}}}}}};
    hub_.set("/qzv/api/v1/version", {HubAnswer::with(200, m.dump())});
  }

  // Runs the task to its end while this thread runs the main loop's jobs; the
  // evaluations per window as states, and when "install" was first seen.
  struct Run {
    // States in the order of their evaluation, by window label. A call that state_of cannot take
    // apart is kept as null, so it is not lost silently.
    std::map<std::string, std::vector<json>> by_window;
    // The time is when the test's thread collected the state, which can be a little later than the
    // evaluation. Checks on these times therefore need slack.
    std::vector<std::pair<int64_t, json>> main_times;  // (ms, state) as seen
    int restarts = 0;
    int64_t started_ms = 0;
  };
  // Without an argument the restart reports success. Either way the call is counted, in an atomic
  // because it may come from the task's thread, and the shell is not really restarted, which would
  // replace the test process.
  Run run(std::function<bool()> restart = {}) {
    Run r;
    std::atomic<bool> done{false};
    std::atomic<int> restarts{0};
    UpdateEnv env{host_, config_, child_, runtime_, dir_.path() / "tmp",
                  restart ? std::function<bool()>([&] {
                    ++restarts;
                    return restart();
                  })
                          : std::function<bool()>([&] {
                              ++restarts;
                              return true;
                            })};
    r.started_ms = now_ms();
    // run_update waits for transfers and delays, so it gets a thread of its own. This thread has
    // to keep running the host's jobs meanwhile, or the evaluations would not be carried out.
    std::thread task([&] {
      run_update(env);
      done = true;
    });
    // Index of the first evaluation not yet collected, since calls_of returns the whole list each
    // time. It starts at 0 in each run, so a test that runs twice must call clear_calls in between
    // or it gets the states of the earlier run again.
    size_t seen = 0;
    auto collect = [&] {
      auto evals = host_.calls_of("eval");
      for (; seen < evals.size(); ++seen) {
        json st = state_of(evals[seen]["script"].get<std::string>());
        r.by_window[evals[seen]["label"].get<std::string>()].push_back(st);
        if (evals[seen]["label"] == "main") r.main_times.emplace_back(now_ms(), st);
      }
    };
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < limit) {
      host_.run_for(std::chrono::milliseconds(5));
      collect();
    }
    task.join();
    // The task may post its last evaluations after the loop's last pass. Running what is still
    // queued and collecting once more keeps the final states, such as "gone", from being missed.
    host_.run_pending();
    collect();
    r.restarts = restarts;
    return r;
  }

  // The tests compare the tail of this list, because the number of "download" states before it
  // depends on timing. A state without a phase shows as "?".
  std::vector<std::string> phases(const std::vector<json>& states) {
    std::vector<std::string> out;
    for (const json& s : states) out.push_back(s.value("phase", "?"));
    return out;
  }

  // Declared first and so destroyed last: the hub, the host and the child may use files in this
  // folder until they are gone themselves.
  TempDir dir_;
  FakeHub hub_;
  SigningKey key_, other_;
  FakeWindowHost host_;
  ShellConfig config_;
  ServerChild child_;
  Runtime runtime_{1};
  std::map<std::string, std::string> saved_;
};

// Four answers that must end without a window being touched: no content, a version that is not
// newer, a newer version without an entry for this platform, and a body that is not JSON. The last
// is an error inside the check, yet it stays as quiet as the others.
TEST_F(UpdateTask, NoUpdateReachesNoWindowAndLeavesTheServerAlone) {
  start_child();
  std::string m112 = R"({"version":"1.9.112","platforms":{"linux-x86_64":{"url":"x","signature":"y"}}})";
  std::string m113_win = R"({"version":"1.9.113","platforms":{"windows-x86_64":{"url":"x","signature":"y"}}})";
  const std::vector<HubAnswer> cases[] = {{HubAnswer::with(204, "")},
                                          {HubAnswer::with(200, m112)},
                                          {HubAnswer::with(200, m113_win)},
                                          {HubAnswer::with(200, "not json")}};
  for (const auto& answers : cases) {
    hub_.set("/qzv/api/v1/version", answers);
    Run r = run();
    EXPECT_TRUE(host_.calls_of("eval").empty()) << answers[0].body;
    EXPECT_EQ(r.restarts, 0);
  }
  EXPECT_TRUE(child_.holds());
  EXPECT_TRUE(child_events("signal").empty());
  // Without a key the build has no updater: the hub is not even asked.
  const size_t asked = hub_.requests().size();
  config_.update_pubkey.clear();
  serve_manifest("1.9.113", "/pkg", "sig");
  run();
  EXPECT_EQ(hub_.requests().size(), asked);
  EXPECT_TRUE(host_.calls_of("eval").empty());
}

TEST_F(UpdateTask, TheChannelFileChoosesTheEndpoints) {
  // Only the second hub answers on the stable route; the first answers 404 there.
  hub_.set("/second/qzv/api/v1/version/stable", {HubAnswer::with(204, "")});
  hub_.set("/qzv/api/v1/version", {HubAnswer::with(204, "")});
  const fs::path folder = dir_.path() / "appdata" / "MorvaneTradingStation";
  fs::create_directories(folder);
  struct Case {
    std::optional<std::string> bytes;  // nullopt: no file
    bool stable;
  };
  // The cases mark the border of what counts as "stable". A byte order mark, capitals and line
  // ends are accepted. 6 + 58 = 64 bytes still count, 65 do not. A vertical tab, a no-break space
  // or a blank inside the word is not trimmed away and leaves the latest channel.
  const Case cases[] = {
      {std::string("\xEF\xBB\xBFSTABLE\r\n"), true},
      {"stable" + std::string(58, ' '), true},
      {"stable" + std::string(59, ' '), false},
      {std::string("stable\v"), false},
      {std::string("stable\xC2\xA0"), false},
      {std::string("sta ble"), false},
      {std::nullopt, false},
  };
  // On the stable route the first hub's 404 sends the check on to the second, whose 204 ends it.
  // On the latest route the first hub's 204 already ends it, so the second must not appear.
  const std::vector<std::string> stable_walk{"/qzv/api/v1/version/stable", "/second/qzv/api/v1/version/stable"};
  const std::vector<std::string> latest_walk{"/qzv/api/v1/version"};
  size_t seen = 0;
  for (const auto& c : cases) {
    // Removed before each case, so that the case without a file does not find the one of the case
    // before.
    fs::remove(folder / "update_channel");
    if (c.bytes) std::ofstream(folder / "update_channel", std::ios::binary) << *c.bytes;
    run();
    auto asked = hub_.requests();
    // The hub keeps the requests of all runs, so only those from "seen" on belong to this one.
    EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<std::ptrdiff_t>(seen), asked.end()),
              c.stable ? stable_walk : latest_walk)
        << (c.bytes ? *c.bytes : "(no file)");
    seen = asked.size();
  }
  // LOCALAPPDATA unset: latest, whatever a file says.
  std::ofstream(folder / "update_channel", std::ios::binary) << "stable";
  unsetenv("LOCALAPPDATA");
  run();
  auto asked = hub_.requests();
  EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<std::ptrdiff_t>(seen), asked.end()), latest_walk);
  EXPECT_TRUE(host_.calls_of("eval").empty());
}

TEST_F(UpdateTask, AnUpdateIsDownloadedVerifiedInstalledAndTheShellRestarts) {
  config_.time_scale = 1;  // real waits: the 100 ms throttle and the 600 ms before the stop
  start_child();
  // The first line of the record is the child's own start. The pid is needed later to ask the
  // system whether that process has ended, independently of what child_ says.
  const pid_t server_pid = read_lines(record())[0]["pid"].get<pid_t>();
  fs::path pkg = make_package(10485760, 0);
  HubAnswer a;
  a.file = pkg;
  a.piece = 65536;
  a.piece_delay = std::chrono::milliseconds(4);  // 160 pieces: well over half a second
  a.type = "application/octet-stream";
  hub_.set("/pkg", {a});
  serve_manifest("1.9.113", "/pkg", sign_file(key_, pkg));

  Run r = run();
  ASSERT_EQ(r.by_window.size(), 2u);
  const std::vector<json>& s = r.by_window["main"];
  EXPECT_EQ(r.by_window["market-es"], s);  // one evaluation per window, same states
  // The first state, "verify" and "install" make three, so at least two more must be progress
  // states for the loop below to check anything.
  ASSERT_GE(s.size(), 5u) << json(s).dump();
  // The first state goes out before the hub has answered, so the total and the percentage are not
  // known yet and must be null, not 0.
  EXPECT_EQ(s.front().dump(), R"({"phase":"download","version":"1.9.113","got":0,"total":null,"pct":null})");
  EXPECT_EQ(s[s.size() - 2].dump(), R"({"phase":"verify","version":"1.9.113"})");
  EXPECT_EQ(s.back().dump(), R"({"phase":"install","version":"1.9.113","pct":100})");
  for (size_t i = 1; i + 2 < s.size(); ++i) {
    EXPECT_EQ(s[i]["phase"], "download");
    EXPECT_EQ(s[i]["total"], 10485760);
    const uint64_t got = s[i]["got"].get<uint64_t>();
    // The percentage is rounded down: after 81 of the 160 pieces it is 5308416 * 100 / 10485760 =
    // 50, not 51.
    EXPECT_EQ(s[i]["pct"], got * 100 / 10485760);
  }
  // The throttled messages: at most one per 100 ms of the download, which took
  // no longer than from the run's start until "verify" was seen here.
  int64_t verify_seen = 0;
  for (const auto& [t, st] : r.main_times)
    if (st.value("phase", "") == "verify") verify_seen = t;
  ASSERT_GT(verify_seen, 0);
  // Minus 3 leaves out the first state, "verify" and "install". If "verify" was seen 700 ms after
  // the start, 700 / 100 + 2 = 9 progress states are allowed; the 2 leaves room for rounding and
  // for messages at either end.
  EXPECT_LE(static_cast<int64_t>(s.size() - 3), (verify_seen - r.started_ms) / 100 + 2);
  // Every evaluation is the composed call of the script.
  for (const json& c : host_.calls_of("eval")) {
    const std::string call = c["script"].get<std::string>();
    EXPECT_EQ(call.rfind("(function", 0), 0u);
    EXPECT_TRUE(call.ends_with(");"));
  }

  // 600 ms after "install" the server child got SIGTERM, and only then the installer ran.
  int64_t install_seen = 0;
  for (const auto& [t, st] : r.main_times)
    if (st.value("phase", "") == "install") install_seen = t;
  auto sig = child_events("signal");
  // Exactly one signal: a second would mean that the child was stopped twice.
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(sig[0]["signal"], 15);
  // Seen here a little after it was sent: some slack below the 600 ms.
  EXPECT_GE(sig[0]["t_ms"].get<int64_t>() - install_seen, 450);
  EXPECT_FALSE(child_.holds());
  // Signal 0 sends nothing and only asks whether the process exists. An ended child that nobody
  // has waited for would still be found, so this also shows that it was reaped.
  EXPECT_NE(kill(server_pid, 0), 0);  // ended
  // The installer's own switch comes first, then the shell's arguments in their order, with "test
  // run" still in one piece.
  EXPECT_EQ(read_text(args_file()), "--update\n--from\ntest run\n");
  EXPECT_EQ(r.restarts, 1);
  // The temporary folder is gone after the install.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp"));
}

TEST_F(UpdateTask, BadSignaturesShowVerifyThenTheFailureLineWhichGoesAfter8s) {
  start_child();
  const pid_t server_pid = read_lines(record())[0]["pid"].get<pid_t>();
  fs::path pkg = make_package(300000, 0);
  fs::path changed = make_package(300000, 0, "changed");
  {
    std::string bytes = read_text(changed);
    // Flips one bit deep in the padding. Size and script stay the same, so nothing but the
    // signature can tell the two files apart.
    bytes[200000] = static_cast<char>(bytes[200000] ^ 1);
    std::ofstream(changed, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string good = sign_file(key_, pkg);
  std::string bad_global = good;
  // The searched text is 18 characters long with its line break, so the "x" lands at the start of
  // the trusted comment. The package signature does not cover that comment, so only the global
  // signature can fail.
  bad_global.insert(bad_global.find("\ntrusted comment: ") + 18, "x");
  struct Case {
    const char* name;
    fs::path served;
    std::string signature;
  };
  const Case cases[] = {{"another key", pkg, sign_file(other_, pkg)},
                        {"a changed byte", changed, good},
                        {"a bad global signature", pkg, bad_global}};
  host_.fail("eval", "market-es");  // a failing window is skipped; the other still gets every message
  for (const auto& c : cases) {
    host_.clear_calls();
    HubAnswer a;
    a.file = c.served;
    hub_.set("/pkg", {a});
    serve_manifest("1.9.113", "/pkg", c.signature);
    Run r = run();
    const std::vector<json>& s = r.by_window["main"];
    auto p = phases(s);
    ASSERT_GE(p.size(), 4u) << c.name;
    EXPECT_EQ(p.front(), "download") << c.name;
    // All three cases must get as far as "verify", and "install" must not come between it and the
    // error.
    EXPECT_EQ(std::vector<std::string>(p.end() - 3, p.end()), (std::vector<std::string>{"verify", "error", "gone"}))
        << c.name;
    EXPECT_EQ(s[s.size() - 2].dump(), R"({"phase":"error","version":"1.9.113"})");
    EXPECT_EQ(s.back().dump(), R"({"phase":"gone"})");
    // 8 s on the update's clock (20 times fast here): 400 ms.
    const auto& t = r.main_times;
    // The last two times are those of "error" and "gone". The bound is 300 ms and not 400 because
    // both are taken when seen, and the first may be seen late.
    EXPECT_GE(t[t.size() - 1].first - t[t.size() - 2].first, 300) << c.name;
    EXPECT_EQ(r.by_window["market-es"].size(), s.size());
    EXPECT_EQ(r.restarts, 0);
  }
  EXPECT_TRUE(child_.holds());
  EXPECT_TRUE(child_events("signal").empty());
  // The server that was running before the three failures is still the same process: it was not
  // stopped and started again.
  EXPECT_EQ(kill(server_pid, 0), 0);
  EXPECT_FALSE(fs::exists(args_file()));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp"));
}

TEST_F(UpdateTask, A404ABrokenTransferOrAnOversizedPackageEndsInErrorWithTheServerUntouched) {
  start_child();
  fs::path pkg = make_package(300000, 0);
  HubAnswer broken;
  broken.file = pkg;
  // The connection ends after 100000 of the 300000 bytes, so the file is started but never
  // complete.
  broken.break_after = 100000;
  broken.piece = 20000;
  HubAnswer oversized;
  oversized.body = "abc";
  // The body is tiny; only the announced length is over the limit, by one byte. The package must
  // be refused for what is announced, without waiting for that many bytes.
  oversized.announced = PACKAGE_MAX_BYTES + 1;
  const std::vector<HubAnswer> cases[] = {{HubAnswer::with(404, "nope")}, {broken}, {oversized}};
  for (const auto& answers : cases) {
    host_.clear_calls();
    hub_.set("/pkg", answers);
    serve_manifest("1.9.113", "/pkg", sign_file(key_, pkg));
    Run r = run();
    auto p = phases(r.by_window["main"]);
    ASSERT_GE(p.size(), 3u);
    EXPECT_EQ(p.front(), "download");
    EXPECT_EQ(std::vector<std::string>(p.end() - 2, p.end()), (std::vector<std::string>{"error", "gone"}));
    // None of these transfers was complete, so there is nothing to verify and the phase must not
    // appear.
    EXPECT_EQ(std::count(p.begin(), p.end(), "verify"), 0);
  }
  EXPECT_TRUE(child_.holds());
  EXPECT_TRUE(child_events("signal").empty());
}

TEST_F(UpdateTask, AStalledTransferRepeatsItsStateUntilTheReadTimeOutEndsIt) {
  start_child();
  fs::path pkg = make_package(300000, 0);
  HubAnswer stalled;
  stalled.file = pkg;
  stalled.piece = 50000;
  stalled.stall_after = 100000;
  hub_.set("/pkg", {stalled});
  serve_manifest("1.9.113", "/pkg", sign_file(key_, pkg));
  // 20 times fast: the 60 s read time-out is 3 s, the half second 25 ms.
  Run r = run();
  const std::vector<json>& s = r.by_window["main"];
  auto p = phases(s);
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(p.end() - 2, p.end()), (std::vector<std::string>{"error", "gone"}));
  EXPECT_EQ(std::count(p.begin(), p.end(), "verify"), 0);
  size_t repeats = 0;
  // Counts the states sent while nothing arrived: they all stay at the 100000 bytes after which
  // the hub went silent. 3 s / 25 ms would be 120, and asking for 20 leaves room for a slow
  // machine.
  for (const json& st : s)
    repeats += st.value("phase", "") == "download" && st.value("got", 0) == 100000;
  EXPECT_GE(repeats, 20u);  // about 3 s / 25 ms of the same state
  EXPECT_TRUE(child_.holds());
  EXPECT_TRUE(child_events("signal").empty());
}

TEST_F(UpdateTask, ATransferSlowerThanTheTotalTimeOutEndsInError) {
  start_child();
  config_.time_scale = 1000;  // the 30 minutes are 1.8 s
  fs::path pkg = make_package(900000, 0);
  HubAnswer slow;
  slow.file = pkg;
  slow.piece = 10000;
  slow.piece_delay = std::chrono::milliseconds(50);  // 4.5 s in all, never stalling
  hub_.set("/pkg", {slow});
  serve_manifest("1.9.113", "/pkg", sign_file(key_, pkg));
  const auto t0 = std::chrono::steady_clock::now();
  Run r = run();
  // The whole package would take 90 pieces * 50 ms = 4.5 s. Ending in less than 4 s shows that the
  // time-out stopped the transfer and not its natural end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4000ms);
  auto p = phases(r.by_window["main"]);
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(p.end() - 2, p.end()), (std::vector<std::string>{"error", "gone"}));
  EXPECT_EQ(std::count(p.begin(), p.end(), "verify"), 0);
  EXPECT_TRUE(child_.holds());
  EXPECT_TRUE(child_events("signal").empty());
}

TEST_F(UpdateTask, AFailedInstallLeavesAServerTheShellDidNotStartAndStartsOneWhenNoneListens) {
  // The package is signed and complete but exits with 1, so the run fails at its last step, when
  // the shell has already dealt with its server.
  fs::path pkg = make_package(200000, 1);
  HubAnswer a;
  a.file = pkg;
  hub_.set("/pkg", {a});
  serve_manifest("1.9.113", "/pkg", sign_file(key_, pkg));

  // A server that was running before the shell: not stopped, found again, no second one.
  {
    FakeServer foreign(dir_.path());
    config_.port = foreign.port;
    foreign.start();
    ASSERT_TRUE(foreign.wait_listening());
    Run r = run();
    auto p = phases(r.by_window["main"]);
    EXPECT_EQ(std::vector<std::string>(p.end() - 4, p.end()),
              (std::vector<std::string>{"verify", "install", "error", "gone"}));
    EXPECT_EQ(read_text(args_file()), "--update\n--from\ntest run\n");
    // The foreign server is found by its port but not taken over; holding it would let the shell
    // stop it later.
    EXPECT_FALSE(child_.holds());
    // One start and no signal in the foreign server's own record: it was neither stopped nor
    // joined by a second server.
    size_t starts = 0, signals = 0;
    for (const json& e : foreign.record()) {
      starts += e["event"] == "start";
      signals += e["event"] == "signal";
    }
    EXPECT_EQ(starts, 1u);
    EXPECT_EQ(signals, 0u);
    EXPECT_EQ(r.restarts, 0);
    foreign.stop();
  }

  // Nothing listening: start_server runs and its child is kept.
  host_.clear_calls();
  // A fresh port with no listener. The environment has to name it before run(), because here the
  // update itself starts the server, not start_child.
  config_.port = free_port();
  setenv("QZV_FAKE_PORT", std::to_string(config_.port).c_str(), 1);
  setenv("QZV_FAKE_RECORD", record().c_str(), 1);
  Run r = run();
  auto p = phases(r.by_window["main"]);
  EXPECT_EQ(std::vector<std::string>(p.end() - 2, p.end()), (std::vector<std::string>{"error", "gone"}));
  EXPECT_TRUE(child_.holds());
  EXPECT_EQ(child_events("start").size(), 1u);
}

}  // namespace
}  // namespace qzv::shell
