// The registry of Windows through the platform layer: string values written and
// read back as UTF-8, and the view asked for honoured, so that a 64-bit value
// (the machine's MachineGuid) is read where 64-bit Windows keeps it and a value
// of the 32-bit view never stands in for it.
#include <windows.h>

#include <gtest/gtest.h>

#include <random>

#include "platform/env.hpp"
#include "win_test_util.hpp"

namespace qzv::wintest {
namespace {

using env::Hive;
using env::View;

std::string fresh_key(const std::string& root) {
  std::random_device rd;
  return root + "\\qzv-wintest-" + std::to_string(rd());
}

// The value as the system holds it in one view, read without the platform layer.
std::optional<std::wstring> raw_value(HKEY root, const std::string& key, const std::string& value, DWORD view_flag) {
  wchar_t buf[512] = {};
  DWORD bytes = sizeof buf;
  if (::RegGetValueW(root, wide(key).c_str(), wide(value).c_str(), RRF_RT_REG_SZ | view_flag, nullptr, buf, &bytes) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(buf);
}

void delete_key(HKEY root, const std::string& key, REGSAM view) {
  ::RegDeleteKeyExW(root, wide(key).c_str(), view, 0);
}

TEST(Registry, AWrittenValueReadsBackWholeInTheCurrentUsersRoot) {
  const std::string key = fresh_key("Software");
  const std::string text = "Zoë Łukasz 東京 – C:\\Users\\Zoë";
  ASSERT_TRUE(env::registry().write_string(Hive::current_user, key, "Folder", text));
  EXPECT_EQ(raw_value(HKEY_CURRENT_USER, key, "Folder", RRF_SUBKEY_WOW6464KEY), wide(text));
  EXPECT_EQ(env::registry().read_string(Hive::current_user, key, "Folder"), text);
  EXPECT_EQ(env::registry().read_string(Hive::current_user, key, "Folder", View::wow64_64), text);
  // Written again: replaced, not added beside.
  ASSERT_TRUE(env::registry().write_string(Hive::current_user, key, "Folder", "second"));
  EXPECT_EQ(env::registry().read_string(Hive::current_user, key, "Folder"), "second");
  EXPECT_EQ(env::registry().read_string(Hive::current_user, key, "Missing"), std::nullopt);
  EXPECT_EQ(env::registry().read_string(Hive::current_user, key + "\\none", "Folder"), std::nullopt);
  delete_key(HKEY_CURRENT_USER, key, KEY_WOW64_64KEY);
}

TEST(Registry, TheViewAskedForIsTheViewRead) {
  // HKLM\SOFTWARE is the key that 64-bit Windows keeps apart for 32-bit programs.
  const std::string key = fresh_key("SOFTWARE");
  HKEY k32 = nullptr;
  const LSTATUS made = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, wide(key).c_str(), 0, nullptr, 0,
                                         KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &k32, nullptr);
  if (made == ERROR_ACCESS_DENIED) GTEST_SKIP() << "this account may not write the local machine's root";
  ASSERT_EQ(made, ERROR_SUCCESS);
  const std::wstring only32 = L"only in the 32-bit view";
  ::RegSetValueExW(k32, L"Where", 0, REG_SZ, reinterpret_cast<const BYTE*>(only32.c_str()),
                   static_cast<DWORD>((only32.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(k32);

  EXPECT_EQ(env::registry().read_string(Hive::local_machine, key, "Where", View::wow64_32), narrow(only32));
  EXPECT_EQ(env::registry().read_string(Hive::local_machine, key, "Where", View::wow64_64), std::nullopt);
  // The program is a 64-bit one: its own view is the 64-bit one.
  EXPECT_EQ(env::registry().read_string(Hive::local_machine, key, "Where", View::native), std::nullopt);
  delete_key(HKEY_LOCAL_MACHINE, key, KEY_WOW64_32KEY);
}

TEST(Registry, TheMachineGuidIsReadInThe64BitView) {
  const auto raw = raw_value(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                             RRF_SUBKEY_WOW6464KEY);
  ASSERT_TRUE(raw) << "every Windows installation has a MachineGuid";
  const auto read = env::registry().read_string(Hive::local_machine, "SOFTWARE\\Microsoft\\Cryptography",
                                                "MachineGuid", View::wow64_64);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, narrow(*raw));
  EXPECT_EQ(read->size(), 36u);  // 8-4-4-4-12 hexadecimal digits
}

}  // namespace
}  // namespace qzv::wintest
