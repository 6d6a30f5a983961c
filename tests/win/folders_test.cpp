// The per-user folders on Windows: the desktop is the shell's known folder, and
// the installed station's state and data folders lie in the folder that
// LOCALAPPDATA names, which is the user's known Local AppData folder.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "platform/env.hpp"
#include "platform/u8path.hpp"
#include "win_test_util.hpp"

namespace qzv::wintest {
namespace {

// FOLDERID_Desktop and FOLDERID_LocalAppData, spelt out (no GUID library linked).
constexpr KNOWNFOLDERID DESKTOP = {0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};
constexpr KNOWNFOLDERID LOCAL_APP_DATA = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};

fs::path known(const KNOWNFOLDERID& id) {
  PWSTR found = nullptr;
  fs::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &found)) && found) out = fs::path(found);
  ::CoTaskMemFree(found);
  return out;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) || a.lexically_normal() == b.lexically_normal();
}

TEST(KnownFolders, TheDesktopIsTheShellsKnownFolder) {
  const fs::path desktop = known(DESKTOP);
  ASSERT_FALSE(desktop.empty());
  EXPECT_TRUE(same_folder(env::desktop_dir(), desktop))
      << u8path::to_utf8(env::desktop_dir()) << " against " << u8path::to_utf8(desktop);
}

TEST(KnownFolders, TheInstalledStationsFoldersLieInLocalAppData) {
  const fs::path local = known(LOCAL_APP_DATA);
  ASSERT_FALSE(local.empty());
  const auto named = env::get("LOCALAPPDATA");
  ASSERT_TRUE(named) << "Windows sets LOCALAPPDATA for every user";
  EXPECT_TRUE(same_folder(u8path::from_utf8(*named), local)) << *named << " against " << u8path::to_utf8(local);

  const config::Paths p = config::resolve_paths(true, env::executable_dir(), named, env::get("QZV_DATA_DIR"));
  EXPECT_TRUE(same_folder(p.state_dir.parent_path(), local));
  EXPECT_EQ(p.state_dir.filename(), fs::path("MorvaneTradingStation"));
  EXPECT_EQ(p.data_dir, p.state_dir / "data");
  EXPECT_EQ(p.config_file, p.state_dir / "config.json");
  EXPECT_EQ(p.update_channel_file, p.state_dir / "update_channel");
  EXPECT_EQ(p.root, env::executable_dir());
}

TEST(KnownFolders, TheExecutablesFolderIsTheOneThisProgramRunsFrom) {
  wchar_t self[MAX_PATH] = {};
  ASSERT_NE(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  EXPECT_EQ(env::executable_dir(), fs::path(self).parent_path());
  EXPECT_TRUE(fs::is_regular_file(env::executable_dir() / "win_platform_tests.exe"));
}

}  // namespace
}  // namespace qzv::wintest
