#include "setup/bridge_install.hpp"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>

#include "platform/file_version.hpp"
#include "platform/fsutil.hpp"
#include "platform/winpath.hpp"
#include "setup/install_test_support.hpp"

using namespace qzv;
using namespace qzv::bridge_install;
using namespace qzv::install_testing;

namespace {

const std::string DLL_V2 = "MZ shipped bridge v2";

class FixedVersion : public file_version::VersionSource {
 public:
  std::optional<std::string> fixed_info(const fs::path& file) override {
    if (file.filename() != ADDON) return std::nullopt;
    std::string r(file_version::FIXED_INFO_SIZE, '\0');
    r[8] = 4, r[10] = 1;  // 1.4
    return r;
  }
};

struct NtStation : Station {
  fs::path custom() const { return home() / "Documents" / "NinjaTrader 8" / "bin" / "Custom"; }
  fs::path ship(const std::string& bytes = DLL_V2) const {
    write_file(root() / "dist" / ADDON, bytes);
    return root() / "dist" / ADDON;
  }
};

}  // namespace

TEST(BridgeInstallCheck, NamedFolderRules) {
  NtStation s;
  s.mkdir(s.custom());
  const std::string good = s.custom().string();
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"  \"" + good + "\"  ", ""},
      {"", ""},
      {"~/Documents/NinjaTrader 8/bin/Custom", ""},
      {"C:\\Users\\a\\Documents\\NinjaTrader 8\\bin\\Custom", ""},
      {"\\\\server\\share\\NinjaTrader 8\\bin\\Custom", "network paths are not allowed"},
      {"//server/share/NinjaTrader 8/bin/Custom", "network paths are not allowed"},
      {"/\\server\\share\\NinjaTrader 8\\bin\\Custom", "network paths are not allowed"},
      {"\"\\\\server\\share\"", "network paths are not allowed"},
      {"NinjaTrader 8\\bin\\Custom", "the path must be absolute"},
      {"~someoneelse/NinjaTrader 8/bin/Custom", "not a usable path"},
      {(s.home() / "Custom").string(), std::string(TXT_PICK)},
      {"C:\\NinjaTrader 8\\bin\\Custom\\..\\..\\bin\\Custom", ""},
      {"C:\\NinjaTrader 8\\bin\\Custom\\..", std::string(TXT_PICK)},
      {good + "/../Custom", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(check_target(c.text, s.ctx), c.error) << c.text;

  // A link to the right folder is refused; name the real one.
  fs::path link = s.dir.path() / "elsewhere" / "NinjaTrader 8" / "bin" / "Custom";
  s.mkdir(link.parent_path());
  if (!make_link(s.custom(), link, true)) GTEST_SKIP() << NO_LINKS;
  EXPECT_EQ(check_target(link.string(), s.ctx), ic::TXT_LINK);
}

TEST(BridgeInstallDiscovery, RememberedDocumentsAndOneDriveInOrder) {
  NtStation s;
  s.vars["USERPROFILE"] = s.home().string();
  s.vars["OneDrive"] = (s.dir.path() / "od").string();
  s.vars["OneDriveConsumer"] = (s.dir.path() / "odc").string();
  // Documents as Windows records it, with a variable and in another letter case.
  s.registry.set(SHELL_FOLDERS_KEY, "Personal", "%USERPROFILE%/DOCUMENTS");
  // A remembered folder that fails the check is ignored.
  s.registry.set(ic::STATION_KEY, REG_VALUE, (s.home() / "Custom").string());
  auto c = candidates(s.ctx);
  const std::string tail = "/NinjaTrader 8/bin/Custom";
  std::vector<std::string> want = {s.home().string() + "/DOCUMENTS" + tail, s.home().string() + "/Dokumente" + tail,
                                   s.dir.path().string() + "/od/Documents" + tail,
                                   s.dir.path().string() + "/od/Dokumente" + tail,
                                   s.dir.path().string() + "/odc/Documents" + tail,
                                   s.dir.path().string() + "/odc/Dokumente" + tail};
  // Windows writes the joined parts with its own separator.
  auto one_separator = [](std::vector<std::string> v) {
    if (winpath::HOST_IS_WINDOWS)
      for (auto& p : v) std::replace(p.begin(), p.end(), '/', '\\');
    return v;
  };
  EXPECT_EQ(one_separator(c), one_separator(want));

  // A remembered folder that passes comes first, cleaned.
  fs::path remembered = s.mkdir(s.dir.path() / "D" / "NinjaTrader 8" / "bin" / "Custom");
  s.registry.set(ic::STATION_KEY, REG_VALUE, " \"" + remembered.string() + "\" ");
  c = candidates(s.ctx);
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0], remembered.string());
  EXPECT_EQ(c.size(), want.size() + 1);
}

TEST(BridgeInstallStatus, Verdicts) {
  NtStation s;
  EXPECT_EQ(status(s.ctx)["state"], "no-source");
  EXPECT_EQ(status(s.ctx)["message"], TXT_NO_SOURCE);
  s.ship();
  EXPECT_EQ(status(s.ctx)["state"], "no-ninjatrader");
  s.mkdir(s.custom());
  json st = status(s.ctx);
  EXPECT_EQ(st["state"], "missing");
  EXPECT_EQ(st["target"], s.custom().string());
  EXPECT_EQ(st["found"], json::array({s.custom().string()}));
  EXPECT_EQ(st["source"], (s.root() / "dist" / ADDON).string());
  std::vector<std::string> keys;
  for (auto& [k, v] : st.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "message", "source", "target", "candidates", "found", "installed",
                                            "sameVersion", "version", "bundledVersion", "stale"}));

  write_file(s.custom() / "AddOns" / SOURCE_FILE, "class OstrelBridge {}");
  EXPECT_EQ(status(s.ctx)["state"], "source-conflict");
  fs::remove(s.custom() / "AddOns" / SOURCE_FILE);

  write_file(s.custom() / ADDON, "MZ old bridge");
  st = status(s.ctx);
  EXPECT_EQ(st["state"], "outdated");
  EXPECT_EQ(st["message"], TXT_OLDER);
  EXPECT_EQ(st["installed"], true);
  EXPECT_EQ(st["sameVersion"], false);

  write_file(s.custom() / ADDON, DLL_V2);
  write_file(s.custom() / (std::string(ADDON) + ".part"), "half");
  st = status(s.ctx);
  EXPECT_EQ(st["state"], "current");
  EXPECT_EQ(st["message"], TXT_CURRENT);
  EXPECT_EQ(st["sameVersion"], true);
  EXPECT_EQ(st["stale"], json::array({(s.custom() / (std::string(ADDON) + ".part")).string()}));
}

TEST(BridgeInstallStatus, UnreadableInstalledDllIsOutdatedSoTheInstallProceeds) {
  NtStation s;
  s.ship();
  s.mkdir(s.custom());
  write_file(s.custom() / ADDON, DLL_V2);
  fs::path installed = s.custom() / ADDON;
  Faults f([&](std::string_view step, const fs::path& p) -> std::optional<ic::CopyFault> {
    if (step == "read" && p == installed) return ic::CopyFault{EACCES, 32};
    return std::nullopt;
  });
  json st = status(s.ctx);
  EXPECT_EQ(st["state"], "outdated");
  EXPECT_EQ(st["message"], "the installed file cannot be read - close NinjaTrader and install again");
  EXPECT_EQ(st["sameVersion"], false);
  auto r = auto_install(s.ctx, s.data());
  EXPECT_TRUE(r.done) << r.error;
}

TEST(BridgeInstall, CopiesRemembersAndReports) {
  NtStation s;
  file_version::set_source(std::make_shared<FixedVersion>());
  fs::path shipped = s.ship();
  fs::last_write_time(shipped, fs::file_time_type::clock::now() - std::chrono::hours(48));
  s.mkdir(s.custom());
  write_file(s.custom() / "AddOns" / ADDON, "old copy");
  write_file(s.custom() / (std::string(ADDON) + ".part"), "interrupted");
  write_file(s.custom() / SOURCE_FILE, "working copy");
  write_file(s.custom() / (std::string(SOURCE_FILE) + ".bak"), "older working copy");

  auto r = install(s.ctx, "  \"" + s.custom().string() + "\" ");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.target, s.custom().string());
  EXPECT_EQ(read_file(s.custom() / ADDON), DLL_V2);
  EXPECT_EQ(fs::last_write_time(s.custom() / ADDON), fs::last_write_time(shipped));
  EXPECT_FALSE(fs::exists(s.custom() / "AddOns" / ADDON));
  EXPECT_FALSE(fs::exists(s.custom() / (std::string(ADDON) + ".part")));
  EXPECT_EQ(read_file(s.custom() / (std::string(SOURCE_FILE) + ".bak1")), "working copy");
  EXPECT_EQ(r.removed, (std::vector<std::string>{"AddOns\\OstrelBridge.dll", "OstrelBridge.dll.part",
                                                 "OstrelBridge.cs -> OstrelBridge.cs.bak1"}));
  EXPECT_EQ(r.message,
            "bridge 1.4 installed - restart NinjaTrader to load it (removed: AddOns\\OstrelBridge.dll, "
            "OstrelBridge.dll.part, OstrelBridge.cs -> OstrelBridge.cs.bak1)");
  json j = r.to_json();
  EXPECT_EQ(j["version"], "1.4");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(s.registry.station(REG_VALUE), s.custom().string());
  EXPECT_EQ(status(s.ctx)["state"], "current");
  EXPECT_EQ(status(s.ctx)["bundledVersion"], "1.4");
  file_version::set_source(nullptr);
}

TEST(BridgeInstall, Refusals) {
  NtStation s;
  EXPECT_EQ(install(s.ctx).error, TXT_NO_SOURCE);
  s.ship();
  EXPECT_EQ(install(s.ctx).error, TXT_NO_TARGET_INSTALL);
  fs::path absent = s.dir.path() / "x" / "NinjaTrader 8" / "bin" / "Custom";
  EXPECT_EQ(install(s.ctx, absent.string()).error, "folder does not exist: " + absent.string());
  EXPECT_EQ(install(s.ctx, "//nas/NinjaTrader 8/bin/Custom").error, "network paths are not allowed");
  json j = install(s.ctx, "relative").to_json();
  EXPECT_EQ(j, (json{{"ok", false}, {"error", "the path must be absolute"}}));
}

TEST(BridgeInstall, HeldFileLeavesNoPartAndOtherErrorsAreCopyFailures) {
  NtStation s;
  s.ship();
  s.mkdir(s.custom());
  write_file(s.custom() / ADDON, "old");
  {
    Faults f([](std::string_view step, const fs::path&) -> std::optional<ic::CopyFault> {
      if (step == "replace") return ic::CopyFault{EACCES, 32};
      return std::nullopt;
    });
    auto r = install(s.ctx);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, TXT_HELD);
  }
  EXPECT_FALSE(fs::exists(s.custom() / (std::string(ADDON) + ".part")));
  EXPECT_EQ(read_file(s.custom() / ADDON), "old");
  {
    Faults f([](std::string_view step, const fs::path&) -> std::optional<ic::CopyFault> {
      if (step == "write") return ic::CopyFault{ENOSPC, 0};
      return std::nullopt;
    });
    auto r = install(s.ctx);
    EXPECT_EQ(r.error.rfind("copy failed: [Errno 28] ", 0), 0u) << r.error;
  }
  EXPECT_FALSE(fs::exists(s.custom() / (std::string(ADDON) + ".part")));
  EXPECT_FALSE(s.registry.station(REG_VALUE));
}

TEST(BridgeInstall, ShippedFileMustBeAPlainFileOfTheStation) {
  NtStation s;
  write_file(s.dir.path() / "outside" / ADDON, DLL_V2);
  fs::create_directories(s.root() / "dist");
  // A link to a file outside is no file of the station (left out where no link can be made).
  if (make_link(s.dir.path() / "outside" / ADDON, s.root() / "dist" / ADDON, false)) EXPECT_EQ(source_dll(s.ctx), "");
  write_file(s.root() / "nt8" / "dist" / ADDON, DLL_V2);
  EXPECT_EQ(source_dll(s.ctx), (s.root() / "nt8" / "dist" / ADDON).string());
  s.ctx.shipped = true;  // the installed station looks beside the executable only
  EXPECT_EQ(source_dll(s.ctx), "");
  write_file(s.dir.path() / ADDON, DLL_V2);  // the executable's parent (installation folder)
  EXPECT_EQ(source_dll(s.ctx), (s.dir.path() / ADDON).string());
}

TEST(BridgeAutoInstall, OncePerShippedVersion) {
  NtStation s;
  EXPECT_EQ(auto_install(s.ctx, s.data()).to_json(),
            (json{{"done", false}, {"state", "no-source"}, {"reason", "nothing to do"}}));
  s.ship();
  s.mkdir(s.custom());
  {
    Faults f([](std::string_view step, const fs::path&) -> std::optional<ic::CopyFault> {
      if (step == "replace") return ic::CopyFault{EACCES, 32};
      return std::nullopt;
    });
    auto r = auto_install(s.ctx, s.data());
    EXPECT_EQ(r.to_json(), (json{{"done", false}, {"state", "missing"}, {"error", std::string(TXT_HELD)}}));
  }
  EXPECT_EQ(read_file(s.data() / MARKER),
            "{\"sha\": \"\", \"ok\": false, \"error\": \"" + std::string(TXT_HELD) + "\", \"at\": 1700000000}");
  // The failed attempt is tried again.
  auto r = auto_install(s.ctx, s.data());
  EXPECT_EQ(r.to_json(), (json{{"done", true}, {"state", "current"}, {"target", s.custom().string()}}));
  std::string sha = ic::digest(s.root() / "dist" / ADDON);
  EXPECT_EQ(read_file(s.data() / MARKER),
            "{\"sha\": \"" + sha + "\", \"ok\": true, \"error\": \"\", \"at\": 1700000000}");
  // Removed by the user afterwards: not put back for this version.
  fs::remove(s.custom() / ADDON);
  EXPECT_EQ(auto_install(s.ctx, s.data()).to_json(),
            (json{{"done", false}, {"state", "missing"}, {"reason", "already offered this version"}}));
  // A new shipped version is offered again.
  s.ship("MZ shipped bridge v3");
  EXPECT_TRUE(auto_install(s.ctx, s.data()).done);
  // A damaged marker reads as empty.
  write_file(s.data() / MARKER, "{not json");
  EXPECT_EQ(ic::read_marker_sha(s.data(), MARKER), "");
}
