#include <cerrno>
#include <gtest/gtest.h>

#include "setup/atas_install.hpp"
#include "setup/install_test_support.hpp"
#include "setup/mt5_install.hpp"

using namespace qzv;
using namespace qzv::install_testing;
namespace fs = std::filesystem;
namespace mt5 = qzv::mt5_install;
namespace atas = qzv::atas_install;

namespace {

struct Mt5Station : Station {
  Mt5Station() { vars["APPDATA"] = appdata().string(); }
  fs::path appdata() const { return dir.path() / "roaming"; }
  fs::path terminal(const std::string& id) const { return appdata() / "MetaQuotes" / "Terminal" / id; }
  void ship() const { write_file(root() / "mt5" / mt5::ADDON, "EX5 v2"); }
};

void set_mtime(const fs::path& p, int hours_ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(hours_ago));
}

std::string utf16le(const std::string& ascii, bool bom) {
  std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

}  // namespace

TEST(Mt5Install, TerminalsNewestFirstWithoutMt4OrSharedFolders) {
#ifdef _WIN32
  GTEST_SKIP() << "the terminals are ordered by their folders' times, which the Windows C runtime cannot set "
                  "(its utime opens no folder)";
#endif
  Mt5Station s;
  s.mkdir(s.terminal("AAA") / "MQL5" / "Experts");
  s.mkdir(s.terminal("BBB") / "MQL5");
  s.mkdir(s.terminal("OLD4") / "MQL4" / "Experts");
  s.mkdir(s.terminal("Common") / "MQL5");
  s.mkdir(s.terminal("Help"));
  set_mtime(s.terminal("AAA") / "MQL5", 10);
  set_mtime(s.terminal("BBB") / "MQL5", 1);
  auto t = mt5::terminal_dirs(s.ctx);
  EXPECT_EQ(t, (std::vector<std::string>{s.terminal("BBB").string(), s.terminal("AAA").string()}));
  auto c = mt5::candidates(s.ctx);
  EXPECT_EQ(c, (std::vector<std::string>{(s.terminal("BBB") / "MQL5" / "Experts").string(),
                                         (s.terminal("AAA") / "MQL5" / "Experts").string()}));
  // Only AAA's Experts folder exists: it is the target.
  EXPECT_EQ(mt5::status(s.ctx)["state"], "no-source");
  s.ship();
  json st = mt5::status(s.ctx);
  EXPECT_EQ(st["state"], "missing");
  EXPECT_EQ(st["target"], (s.terminal("AAA") / "MQL5" / "Experts").string());
  ASSERT_EQ(st["terminals"].size(), 1u);
  EXPECT_EQ(st["terminals"][0]["label"], "AAA");
  EXPECT_EQ(st["manualSteps"].size(), 2u);
  s.vars.erase("APPDATA");
  EXPECT_TRUE(mt5::terminal_dirs(s.ctx).empty());
  EXPECT_EQ(mt5::status(s.ctx)["state"], "no-metatrader");
}

TEST(Mt5Install, OriginLabels) {
  EXPECT_EQ(mt5::decode_origin(utf16le("C:\\Program Files\\MetaTrader 5 Demo\r\n", true)), "C:\\Program Files\\MetaTrader 5 Demo");
  EXPECT_EQ(mt5::decode_origin(utf16le("C:\\MT5", false)), "C:\\MT5");
  EXPECT_EQ(mt5::decode_origin(std::string("\xFE\xFF\0C\0:", 6)), "C:");
  EXPECT_EQ(mt5::decode_origin("\xEF\xBB\xBF  D:\\Broker MT5 \n"), "D:\\Broker MT5");
  EXPECT_EQ(mt5::decode_origin("D:\\Bad\xFF"), "D:\\Bad\xEF\xBF\xBD");
  Mt5Station s;
  fs::path experts = s.mkdir(s.terminal("ID1") / "MQL5" / "Experts");
  EXPECT_EQ(mt5::label_for(experts.string()), "ID1");
  write_file(s.terminal("ID1") / "origin.txt", utf16le("C:\\Program Files\\Broker MetaTrader 5", true));
  EXPECT_EQ(mt5::label_for(experts.string()), "Broker MetaTrader 5");
  write_file(s.terminal("ID1") / "origin.txt", "C:\\");
  EXPECT_EQ(mt5::label_for(experts.string()), "C:\\");
}

TEST(Mt5Install, CheckRefusesMql4AndCreatesExpertsInsideMql5) {
  Mt5Station s;
  s.ship();
  EXPECT_EQ(mt5::check_target("C:\\x\\MQL4\\Experts", s.ctx), mt5::TXT_PICK);
  EXPECT_EQ(mt5::check_target("C:\\x\\mql5\\EXPERTS", s.ctx), "");
  fs::path mql5 = s.mkdir(s.terminal("T") / "MQL5");
  auto r = mt5::install(s.ctx, (mql5 / "Experts").string());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(read_file(mql5 / "Experts" / mt5::ADDON), "EX5 v2");
  EXPECT_EQ(r.message, mt5::TXT_INSTALLED);
  EXPECT_EQ(s.registry.station(mt5::REG_VALUE), (mql5 / "Experts").string());
  fs::path nowhere = s.dir.path() / "nope" / "MQL5" / "Experts";
  EXPECT_EQ(mt5::install(s.ctx, nowhere.string()).error, "folder does not exist: " + nowhere.string());
}

TEST(Mt5Install, SourceConflictMovedAsideAndStalePartListed) {
  Mt5Station s;
  s.ship();
  fs::path experts = s.mkdir(s.terminal("T") / "MQL5" / "Experts");
  write_file(experts / mt5::SOURCE_FILE, "src");
  write_file(experts / (std::string(mt5::ADDON) + ".part"), "half");
  EXPECT_EQ(mt5::status(s.ctx)["state"], "source-conflict");
  EXPECT_EQ(mt5::status(s.ctx)["message"], mt5::TXT_CONFLICT);
  auto r = mt5::install(s.ctx);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.message, std::string(mt5::TXT_INSTALLED) + " (removed: OstrelMT5.ex5.part, OstrelMT5.mq5 -> OstrelMT5.mq5.bak)");
  EXPECT_EQ(read_file(experts / "OstrelMT5.mq5.bak"), "src");
  EXPECT_EQ(mt5::status(s.ctx)["state"], "current");
  EXPECT_EQ(mt5::status(s.ctx)["terminals"][0]["sameVersion"], true);
}

TEST(Mt5Install, UnreadableIsOutdatedAndHeldFileSentence) {
  Mt5Station s;
  s.ship();
  fs::path experts = s.mkdir(s.terminal("T") / "MQL5" / "Experts");
  write_file(experts / mt5::ADDON, "EX5 v2");
  {
    Faults f([&](std::string_view step, const fs::path& p) -> std::optional<ic::CopyFault> {
      if (step == "read" && p == experts / mt5::ADDON) return ic::CopyFault{EACCES, 0};
      if (step == "replace") return ic::CopyFault{EACCES, 32};
      return std::nullopt;
    });
    EXPECT_EQ(mt5::status(s.ctx)["message"], mt5::TXT_UNREADABLE);
    EXPECT_EQ(mt5::install(s.ctx).error, mt5::TXT_HELD);
  }
  EXPECT_FALSE(fs::exists(experts / (std::string(mt5::ADDON) + ".part")));
}

TEST(AtasInstall, TargetsAndCreationWithParents) {
  Station s;
  s.vars["APPDATA"] = (s.dir.path() / "roaming").string();
  fs::path appdata_target = s.dir.path() / "roaming" / "ATAS" / "Strategies";
  EXPECT_EQ(atas::candidates(s.ctx), (std::vector<std::string>{appdata_target.string(),
                                                               (s.home() / "Documents" / "ATAS" / "Strategies").string()}));
  write_file(s.root() / "dist" / atas::ADDON, "ATAS v1");
  EXPECT_EQ(atas::source_dll(s.ctx), (s.root() / "dist" / atas::ADDON).string());
  json st = atas::status(s.ctx);
  EXPECT_EQ(st["state"], "no-atas");
  EXPECT_EQ(st["message"], atas::TXT_NO_TARGET);
  EXPECT_FALSE(st.contains("found"));
  EXPECT_EQ(st["manualSteps"].size(), 3u);
  EXPECT_EQ(atas::install(s.ctx).error, atas::TXT_NO_TARGET_INSTALL);

  // Installed platform without its data folder yet: the first candidate, created.
  s.mkdir(s.ctx.atas_program_dirs[0]);
  EXPECT_TRUE(atas::platform_installed(s.ctx));
  EXPECT_EQ(atas::status(s.ctx)["target"], appdata_target.string());
  EXPECT_EQ(atas::status(s.ctx)["state"], "missing");
  auto r = atas::install(s.ctx);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.to_json(), (json{{"ok", true}, {"target", appdata_target.string()}, {"message", atas::TXT_INSTALLED}}));
  EXPECT_EQ(read_file(appdata_target / atas::ADDON), "ATAS v1");
  EXPECT_EQ(atas::status(s.ctx)["state"], "current");
  // The remembered folder comes first; only when it passes.
  EXPECT_EQ(atas::candidates(s.ctx)[0], appdata_target.string());
  s.registry.set(ic::STATION_KEY, atas::REG_VALUE, "C:\\somewhere\\else");
  EXPECT_EQ(atas::candidates(s.ctx)[0], appdata_target.string());
  EXPECT_EQ(atas::check_target("C:\\Users\\a\\AppData\\Roaming\\ATAS\\Strategies", s.ctx), "");
  EXPECT_EQ(atas::check_target("C:\\ATAS\\Indicators", s.ctx), atas::TXT_PICK);
}

TEST(AtasInstall, AutoInstallAndHeldFile) {
  Station s;
  s.vars["APPDATA"] = (s.dir.path() / "roaming").string();
  fs::path target = s.mkdir(s.dir.path() / "roaming" / "ATAS" / "Strategies");
  write_file(s.root() / "atas" / "bin" / "Release" / atas::ADDON, "ATAS v2");
  write_file(target / (std::string(atas::ADDON) + ".part"), "stale");
  {
    Faults f([](std::string_view step, const fs::path&) -> std::optional<ic::CopyFault> {
      if (step == "open") return ic::CopyFault{EACCES, 32};
      return std::nullopt;
    });
    auto r = atas::auto_install(s.ctx, s.data());
    EXPECT_EQ(r.error, atas::TXT_HELD);
  }
  EXPECT_FALSE(fs::exists(target / (std::string(atas::ADDON) + ".part")));
  auto r = atas::auto_install(s.ctx, s.data());
  EXPECT_TRUE(r.done);
  json marker = json::parse(read_file(s.data() / atas::MARKER));
  EXPECT_EQ(marker["sha"], ic::digest(target / atas::ADDON));
  EXPECT_EQ(marker["ok"], true);
  EXPECT_EQ(atas::auto_install(s.ctx, s.data()).reason, "nothing to do");  // current now
}

TEST(AtasInstall, RoamingProfileOnAShareIsNeverTouched) {
  Station s;
  s.vars["APPDATA"] = "\\\\server\\profiles\\anna";
  s.ctx.home.clear();
  write_file(s.root() / "dist" / atas::ADDON, "ATAS v1");
  s.mkdir(s.ctx.atas_program_dirs[0]);
  json st = atas::status(s.ctx);
  EXPECT_EQ(st["target"], "\\\\server\\profiles\\anna\\ATAS\\Strategies");
  EXPECT_EQ(st["installed"], false);
  EXPECT_EQ(atas::install(s.ctx).error, ic::TXT_NETWORK);
}
