// A user whose name is outside the ANSI code page: the data folder, the store and
// the journal under a folder so named, and an account name of the same kind,
// keep every character. A path that went through the ANSI code page would come
// out as question marks and name another folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/config.hpp"
#include "core/store.hpp"
#include "platform/env.hpp"
#include "platform/u8path.hpp"
#include "trading/journal.hpp"
#include "win_test_util.hpp"

namespace qzv::wintest {
namespace {

const std::string USER = "Zoë Łukasz 東京 Ωmega";
const std::string ACCOUNT = "Sim Zoë-東京";
constexpr int64_t T0 = 1768519200000;  // 2026-01-15 23:20:00 UTC

// LOCALAPPDATA set for the case, the old value back afterwards.
class LocalAppData {
 public:
  explicit LocalAppData(const fs::path& folder) {
    wchar_t buf[32768] = {};
    const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", buf, 32768);
    if (n > 0) old_ = std::wstring(buf, n);
    ::SetEnvironmentVariableW(L"LOCALAPPDATA", folder.c_str());
  }
  ~LocalAppData() { ::SetEnvironmentVariableW(L"LOCALAPPDATA", old_ ? old_->c_str() : nullptr); }

 private:
  std::optional<std::wstring> old_;
};

// Whether the folder holds an entry of exactly that UTF-16 name.
bool holds(const fs::path& folder, const std::wstring& name) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().native() == name) return true;
  return false;
}

TEST(NonAsciiNames, TheDataFolderTheStoreAndTheJournalKeepEveryCharacter) {
  TempDir tmp("qzv-ünicode");
  const fs::path appdata = tmp / (USER + "\\AppData\\Local");
  fs::create_directories(appdata);
  LocalAppData scoped(appdata);

  // The data folder, made at start-up, with the shipped defaults copied in.
  const fs::path root = tmp / "Programme Zoë";
  fs::create_directories(root);
  {
    std::ofstream(root / "qzv_dist_config.json", std::ios::binary) << "{\"hub_url\": \"https://hub.invalid\"}";
  }
  const auto named = env::get("LOCALAPPDATA");
  ASSERT_TRUE(named);
  EXPECT_EQ(u8path::from_utf8(*named), appdata);
  const config::Paths p = config::resolve_paths(true, root, named, std::nullopt);
  ASSERT_NO_THROW(config::prepare_folders(p));
  EXPECT_TRUE(holds(tmp.path(), wide(USER)));
  EXPECT_TRUE(holds(appdata, L"MorvaneTradingStation"));
  EXPECT_TRUE(fs::is_directory(appdata / L"MorvaneTradingStation" / L"data"));
  EXPECT_EQ(slurp(p.config_file), "{\"hub_url\": \"https://hub.invalid\"}");

  // The store in that folder: written, closed, opened again.
  const fs::path db = p.data_dir / "ostrel.sqlite";
  {
    store::Store s(db);
    s.set_kv("owner", USER);
    s.close();
  }
  EXPECT_TRUE(holds(p.data_dir, L"ostrel.sqlite"));
  {
    store::Store s(db);
    EXPECT_EQ(s.get_kv("owner"), USER);
    s.close();
  }

  // The journal in that folder, with an account name of the same kind.
  std::string id;
  {
    store::Store s(db);
    journal::Journal j(p.data_dir / "journal", &s, [] { return T0 + 100000; });
    const json req = {{"account", ACCOUNT}, {"accountKey", ACCOUNT}, {"symbol", "NQ 09-26"}, {"side", "long"},
                      {"qty", 1},         {"entryTs", T0 + 10},    {"entryPx", 21850.25},  {"tf", "1m"}};
    auto [rec, fresh] = j.open_entry(req, std::nullopt, json::object(), "paper");
    ASSERT_TRUE(fresh);
    id = rec["id"];
    EXPECT_EQ(rec["account"], ACCOUNT);
    s.close();
  }
  EXPECT_TRUE(fs::is_regular_file(appdata / L"MorvaneTradingStation" / L"data" / L"journal" / wide(id + ".json")));
  {
    store::Store s(db);
    journal::Journal j(p.data_dir / "journal", &s, [] { return T0 + 100000; });
    auto back = j.get(id);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["account"], ACCOUNT);
    auto rows = j.list(200, 30, ACCOUNT);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], id);
    EXPECT_TRUE(j.list(200, 30, "Sim Zoe-").empty());
    s.close();
  }
}

TEST(NonAsciiNames, ThePathHelpersRoundTripTheUtf16Form) {
  const std::string text = "C:\\Users\\" + USER + "\\AppData";
  const fs::path p = u8path::from_utf8(text);
  EXPECT_EQ(p.native(), wide(text));
  EXPECT_EQ(u8path::to_utf8(p), text);
}

}  // namespace
}  // namespace qzv::wintest
