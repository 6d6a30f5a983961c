// The update in the test build of qzv-shell itself: the hub's manifest, the
// download, the installer, and the restart as a new start of the same program.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "server_child.hpp"
#include "testing/fake_hub.hpp"
#include "testing/shell_fixtures.hpp"
#include "testing/signing.hpp"

namespace qzv::shell {
namespace {

using namespace testing;

TEST(UpdateProcess, TheShellInstallsTheUpdateAndStartsItselfAgain) {
  if (!minisign_available()) GTEST_SKIP() << "minisign is needed (scripts/install-deps installs it)";
  ShellTree tree;
  FakeHub hub;
  const fs::path d = tree.dir.path();
  SigningKey key = make_signing_key(d, "k");
  ASSERT_TRUE(key.ok);
  const fs::path args_file = d / "installer-args.txt";
  const fs::path pkg = d / "package";
  {
    std::ofstream out(pkg, std::ios::binary);
    out << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << args_file.string() << "'\nexit 0\n";
    out << "#" << std::string(100000, 'p') << "\n";
  }
  HubAnswer package;
  package.file = pkg;
  package.piece = 10000;
  hub.set("/pkg", {package});
  json manifest{{"version", "1.9.113"},
                {"platforms", {{"linux-x86_64", {{"url", hub.url("/pkg")}, {"signature", sign_file(key, pkg)}}}}}};
  // The restarted shell asks again and finds nothing new.
  hub.set("/qzv/api/v1/version", {HubAnswer::with(200, manifest.dump()), HubAnswer::with(204, "")});

  const int port = free_port();
  const fs::path record = d / "fake.jsonl";
  auto env = tree.env(port);
  for (const auto& [k, v] : fake_env(port, record, json::array())) env[k] = v;
  env["QZV_SHELL_UPDATE_HUBS"] = hub.url("/qzv") + " " + hub.url("/unused/qzv");
  env["QZV_SHELL_UPDATE_PUBKEY"] = key.pubkey_text;
  env["QZV_SHELL_TIME_SCALE"] = "10";
  env["LOCALAPPDATA"] = (d / "appdata").string();
  fs::create_directories(d / "tmp");
  env["TMPDIR"] = (d / "tmp").string();
  Process shell;
  shell.start(tree.shell(), {"--given", "two words"}, env);

  auto creates = [&] {
    size_t n = 0;
    for (const json& c : tree.trace_of("create"))
      n += c["label"] == "main";
    return n;
  };
  auto events = [&](const std::string& ev) {
    std::vector<json> out;
    for (const json& e : read_lines(record))
      if (e.value("event", "") == ev) out.push_back(e);
    return out;
  };
  ASSERT_TRUE(wait_for([&] { return creates() >= 2; }, 90s, 50ms)) << shell.output();
  EXPECT_EQ(read_text(args_file), "--update\n--given\ntwo words\n");
  // The first server got SIGTERM before the installer; the new start has its own.
  ASSERT_TRUE(wait_for([&] { return events("start").size() == 2; }, 30s));
  auto sig = events("signal");
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(sig[0]["signal"], 15);
  // The same process id: the program was started anew in place, with its arguments.
  EXPECT_TRUE(shell.running());
  // The evaluations before the restart (one window): download, verify, install.
  std::vector<std::string> phases;
  for (const json& c : tree.trace_of("eval")) {
    std::string s = c["script"].get<std::string>();
    json st = json::parse(s.substr(s.rfind(")(") + 2, s.size() - s.rfind(")(") - 4), nullptr, false);
    phases.push_back(st.value("phase", "?"));
  }
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases.front(), "download");
  EXPECT_EQ(phases[phases.size() - 2], "verify");
  EXPECT_EQ(phases.back(), "install");
  EXPECT_TRUE(wait_for([&] { return hub.requests().size() >= 3; }, 10s));
  EXPECT_EQ(hub.requests(), (std::vector<std::string>{"/qzv/api/v1/version", "/pkg", "/qzv/api/v1/version"}));

  // The restarted shell quits as usual.
  ASSERT_TRUE(wait_for([&] { return probe_server(port, std::chrono::milliseconds(200)); }, 10s));
  ASSERT_EQ(http_post(port, "/fake/push", R"({"answer":{"open":[{"kind":"quit"}]}})").first, 200);
  auto code = shell.wait(20s);
  ASSERT_TRUE(code) << shell.output();
  EXPECT_EQ(*code, 0);
  // No temporary folder of the update is left.
  EXPECT_TRUE(fs::is_empty(d / "tmp"));
}

}  // namespace
}  // namespace qzv::shell

namespace qzv::shell {
namespace {

using namespace testing;

TEST(UpdateProcess, TheMainWindowsPageShowsTheOverlayDuringARealDownloadAndGoneRemovesIt) {
  if (!minisign_available()) GTEST_SKIP() << "minisign is needed (scripts/install-deps installs it)";
  if (!program_on_path("Xvfb")) GTEST_SKIP() << "Xvfb is needed (scripts/install-deps installs it)";
  Xvfb x;
  ASSERT_TRUE(x.ok());
  ShellTree tree;
  FakeHub hub;
  const fs::path d = tree.dir.path();
  SigningKey key = make_signing_key(d, "k"), other = make_signing_key(d, "other");
  ASSERT_TRUE(key.ok && other.ok);
  const fs::path pkg = d / "package";
  {
    std::ofstream out(pkg, std::ios::binary);
    out << "#!/bin/sh\nexit 0\n#" << std::string(3 * 1048576, 'p') << "\n";
  }
  HubAnswer package;
  package.file = pkg;
  package.piece = 65536;
  package.piece_delay = std::chrono::milliseconds(40);  // about two seconds
  hub.set("/pkg", {package});
  // Signed with another key: the page sees the download, the check, the failure line and its removal.
  json manifest{{"version", "1.9.113"},
                {"platforms", {{"linux-x86_64", {{"url", hub.url("/pkg")}, {"signature", sign_file(other, pkg)}}}}}};
  HubAnswer m = HubAnswer::with(200, manifest.dump());
  m.head_delay = std::chrono::milliseconds(1500);  // the page has loaded by then
  hub.set("/qzv/api/v1/version", {m});

  const int port = free_port();
  const fs::path record = d / "fake.jsonl";
  auto env = tree.env(port);
  env.erase("QZV_SHELL_HOST");
  env["-QZV_SHELL_HOST"] = "";
  env["DISPLAY"] = x.display();
  for (const auto& [k, v] : fake_env(port, record, json::array())) env[k] = v;
  env["QZV_FAKE_OVERLAY_REPORT"] = "1";
  env["QZV_SHELL_UPDATE_HUBS"] = hub.url("/qzv");
  env["QZV_SHELL_UPDATE_PUBKEY"] = key.pubkey_text;
  env["QZV_SHELL_TIME_SCALE"] = "4";  // the failure line stays 2 s
  env["LOCALAPPDATA"] = (d / "appdata").string();
  fs::create_directories(d / "tmp");
  env["TMPDIR"] = (d / "tmp").string();
  Process shell;
  shell.start(tree.shell(), {}, env);

  auto reports = [&] {
    std::vector<json> out;
    for (const json& e : read_lines(record))
      if (e.value("event", "") == "request" && e["path"] == "/fake/overlay")
        out.push_back(json::parse(e["body"].get<std::string>(), nullptr, false));
    // The page's posts may overtake one another: their own order.
    std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return a.value("n", 0) < b.value("n", 0); });
    return out;
  };
  ASSERT_TRUE(wait_for([&] {
    auto r = reports();
    return !r.empty() && r.back().is_object() && r.back()["exists"] == false;
  }, 60s, 100ms)) << shell.output() << json(reports()).dump();
  std::vector<std::string> texts;
  for (const json& r : reports())
    if (r["exists"] == true) texts.push_back(r["text"].get<std::string>());
  const std::string D = " \xE2\x80\x93 ";
  auto has = [&](const std::string& prefix) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(has("Update 1.9.113" + D + "downloading ")) << json(texts).dump();
  EXPECT_TRUE(has("Update 1.9.113" + D + "verifying\xE2\x80\xA6")) << json(texts).dump();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Update failed" + D + "the station keeps running, next try at the next start");

  ASSERT_EQ(http_post(port, "/fake/push", R"({"answer":{"open":[{"kind":"quit"}]}})").first, 200);
  auto code = shell.wait(20s);
  ASSERT_TRUE(code) << shell.output();
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace qzv::shell
