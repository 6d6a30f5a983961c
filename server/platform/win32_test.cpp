// The Windows branches of the platform layer against the system itself. Only the
// Windows build has these tests; elsewhere the file is empty. Wine is not
// Windows: where it differs from the documented behaviour the test keeps the
// documented one and says so.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/env.hpp"
#include "platform/file_version.hpp"
#include "platform/fsutil.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "platform/timer_resolution.hpp"
#include "platform/u8path.hpp"
#include "platform/win32.hpp"
#include "platform/windows.hpp"
#include "testing/temp_dir.hpp"

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>

namespace fs = std::filesystem;
using namespace qzv;
using namespace std::chrono_literals;

namespace {

const std::string FOREIGN = "Gr\xC3\xBC\xC3\x9F" "e \xCE\xB1\xCE\xB2 \xE6\x97\xA5\xE6\x9C\xAC";
constexpr const wchar_t* CHILD_MODE = L"QZV_PLATFORM_TEST_CHILD";

fs::path this_program() {
  std::wstring buf(32768, L'\0');
  buf.resize(::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return fs::path(buf);
}

// The test program doubles as the child the process tests start: with
// QZV_PLATFORM_TEST_CHILD set it plays that part before any test runs.
//   echo        prints its arguments one a line in brackets, the size of its input, exits 3
//   tree:<file> starts a grandchild (grand:<file>), says "started", waits a minute
//   grand:<file> writes its process id to the file, waits a minute
int play_child() {
  wchar_t mode_buf[1024];
  const DWORD n = ::GetEnvironmentVariableW(CHILD_MODE, mode_buf, 1024);
  if (n == 0 || n >= 1024) return -1;
  const std::wstring mode(mode_buf, n);
  if (mode == L"echo") {
    _setmode(_fileno(stdout), _O_BINARY);  // line ends as written
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    for (int i = 1; i < argc; ++i) std::printf("[%s]\n", win32::narrow(argv[i]).c_str());
    size_t total = 0;
    char buf[4096];
    for (size_t got; (got = std::fread(buf, 1, sizeof buf, stdin)) > 0;) total += got;
    std::printf("stdin=%zu\n", total);
    std::fflush(stdout);
    return 3;
  }
  if (mode.rfind(L"tree:", 0) == 0) {
    const std::wstring file = mode.substr(5);
    ::SetEnvironmentVariableW(CHILD_MODE, (L"grand:" + file).c_str());
    const fs::path self = this_program();
    std::wstring line = L"\"" + self.native() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 9;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    std::printf("started\n");
    std::fflush(stdout);
    ::Sleep(60000);
    return 0;
  }
  if (mode.rfind(L"grand:", 0) == 0) {
    std::ofstream(fs::path(mode.substr(6))) << ::GetCurrentProcessId();
    ::Sleep(60000);
    return 0;
  }
  return -1;
}

const int child_played = [] {
  const int code = play_child();
  if (code >= 0) ::ExitProcess(static_cast<UINT>(code));
  return 0;
}();

process::RunOptions child_run(const std::wstring& mode, std::vector<std::string> args = {}) {
  process::RunOptions o;
  o.argv = {u8path::to_utf8(this_program())};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto env = process::current_environment();
  process::env_set(env, "QZV_PLATFORM_TEST_CHILD", win32::narrow(mode));
  o.env = env;
  return o;
}

// Whether the process whose id the grandchild wrote has ended (or is gone).
bool grandchild_ended(const fs::path& pid_file) {
  DWORD pid = 0;
  for (int i = 0; i < 100 && !pid; ++i) {
    std::ifstream(pid_file) >> pid;
    if (!pid) std::this_thread::sleep_for(50ms);
  }
  if (!pid) return false;
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  const bool ended = ::WaitForSingleObject(h, 5000) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

std::string sid_text(PSID sid) {
  wchar_t* s = nullptr;
  if (!::ConvertSidToStringSidW(sid, &s)) return {};
  std::string out = win32::narrow(s);
  ::LocalFree(s);
  return out;
}

std::string own_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  ::CloseHandle(token);
  return sid_text(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

}  // namespace

TEST(WindowsRegistry, StringsRoundTripInUtf16UnderTheCurrentUser) {
  auto& reg = env::registry();
  const std::string key = "Software\\QzvPlatformTest\\" + FOREIGN;
  ASSERT_TRUE(reg.write_string(env::Hive::current_user, key, "Folder", "C:\\Users\\" + FOREIGN));
  EXPECT_EQ(reg.read_string(env::Hive::current_user, key, "Folder"), "C:\\Users\\" + FOREIGN);
  ASSERT_TRUE(reg.write_string(env::Hive::current_user, key, "Folder", ""));
  EXPECT_EQ(reg.read_string(env::Hive::current_user, key, "Folder"), std::string());
  EXPECT_EQ(reg.read_string(env::Hive::current_user, key, "Missing"), std::nullopt);
  EXPECT_EQ(reg.read_string(env::Hive::current_user, "Software\\QzvPlatformTestNoSuchKey", "x"), std::nullopt);
  ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\QzvPlatformTest");
}

TEST(WindowsRegistry, TheMachineGuidReadsInTheSixtyFourBitView) {
  auto guid = env::registry().read_string(env::Hive::local_machine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                                          env::View::wow64_64);
  ASSERT_TRUE(guid.has_value());
  EXPECT_EQ(guid->size(), 36u) << *guid;
}

TEST(WindowsEnvironment, VariablesAndFoldersCarryNonAsciiNames) {
  ::SetEnvironmentVariableW(L"QZV_PLATFORM_TEST_VALUE", win32::wide(FOREIGN).c_str());
  ::SetEnvironmentVariableW(L"QZV_PLATFORM_TEST_EMPTY", L"");
  EXPECT_EQ(env::get("QZV_PLATFORM_TEST_VALUE"), FOREIGN);
  EXPECT_EQ(env::get("QZV_PLATFORM_TEST_EMPTY"), std::string());
  EXPECT_EQ(env::get("QZV_PLATFORM_TEST_UNSET"), std::nullopt);
  // The per-user data folders derive from LOCALAPPDATA, which Windows always sets.
  auto local = env::get_nonblank("LOCALAPPDATA");
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(fs::is_directory(u8path::from_utf8(*local)));
  const fs::path desk = env::desktop_dir();
  EXPECT_TRUE(desk.is_absolute()) << u8path::to_utf8(desk);
  EXPECT_FALSE(env::host_name().empty());
  EXPECT_EQ(env::executable_dir(), this_program().parent_path());
}

TEST(WindowsProcess, ArgumentsInputAndExitCodeTravelIntact) {
  auto o = child_run(L"echo", {"two words", "", "q\"uote", "back\\\\", FOREIGN});
  o.stdin_data = std::string(300000, 'x');  // more than a pipe holds
  auto r = process::run(o);
  EXPECT_EQ(r.outcome, process::Outcome::exited);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.out.find("[two words]\n[]\n[q\"uote]\n[back\\\\]\n[" + FOREIGN + "]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stdin=300000"), std::string::npos) << r.out;
}

TEST(WindowsProcess, ATimeOutOrACancelEndsTheWholeTreeOfACommandScript) {
  qzv::testing::TempDir dir("qzv-tree");
  const fs::path script = dir.path() / u8path::from_utf8("wrap " + FOREIGN + ".cmd");
  std::ofstream(script) << "@\"" << u8path::to_utf8(this_program()) << "\" %*\r\n";
  for (bool cancel : {false, true}) {
    const fs::path pid_file = dir.path() / (cancel ? "cancel.pid" : "timeout.pid");
    auto o = child_run(L"tree:" + pid_file.native());
    o.argv[0] = u8path::to_utf8(script);
    process::CancelToken token;
    std::thread canceller;
    if (cancel) {
      o.cancel = &token;
      canceller = std::thread([&] {
        while (!fs::exists(pid_file)) std::this_thread::sleep_for(20ms);
        token.cancel();
      });
    } else {
      o.timeout = 3s;
    }
    auto r = process::run(o);
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(r.outcome, cancel ? process::Outcome::cancelled : process::Outcome::timed_out);
    EXPECT_NE(r.out.find("started"), std::string::npos);
    EXPECT_TRUE(grandchild_ended(pid_file)) << "cancel=" << cancel;
    EXPECT_EQ(r.exit_code, 1);
  }
}

TEST(WindowsProcess, ACommandScriptGetsItsArgumentsLiterallyOrNotAtAll) {
  qzv::testing::TempDir dir("qzv-cmd");
  const fs::path script = dir.path() / "echo.cmd";
  std::ofstream(script) << "@\"" << u8path::to_utf8(this_program()) << "\" %*\r\n";
  auto o = child_run(L"echo", {"a&b", "x|y", "<z>", "^"});
  o.argv[0] = u8path::to_utf8(script);
  auto r = process::run(o);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.out.find("[a&b]\n[x|y]\n[<z>]\n[^]\n"), std::string::npos) << r.out;
  for (const char* bad : {"50%", "say \"hi\"", "two\nlines"}) {
    o.argv = {u8path::to_utf8(script), bad};
    EXPECT_EQ(process::run(o).outcome, process::Outcome::start_failed) << bad;
  }
}

TEST(WindowsProcess, TheSearchPathFindsProgramsByTheirExtensionsOnly) {
  qzv::testing::TempDir dir("qzv-which");
  std::ofstream(dir / "claude") << "#!/bin/sh\n";  // the POSIX wrapper beside the .cmd: not a program here
  std::ofstream(dir / "claude.cmd") << "@echo off\r\n";
  const std::string folders = "C:\\qzv-no-such-folder;\"" + u8path::to_utf8(dir.path()) + "\"";
  auto found = process::which({"claude", "claude.cmd", "claude.exe"}, folders);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(fs::path(*found).parent_path(), dir.path());
  // Named as the folder holds it, not in PATHEXT's upper case.
  EXPECT_EQ(found->filename(), fs::path("claude.cmd"));
  std::ofstream(dir / "Codex.Exe") << "MZ";
  found = process::which({"codex"}, folders);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->filename(), fs::path("Codex.Exe"));
  EXPECT_EQ(process::which({"qzv-no-such-tool"}, folders), std::nullopt);
}

TEST(WindowsFiles, APrivateFolderLetsNoOtherGroupIn) {
  qzv::testing::TempDir dir("qzv-acl");
  const fs::path folder = dir.path() / u8path::from_utf8(FOREIGN);
  ASSERT_EQ(fsutil::create_private_dir(folder), 0);
  EXPECT_EQ(fsutil::create_private_dir(folder), EEXIST);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd),
            ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr);
  std::vector<std::string> allowed;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE)
      allowed.push_back(sid_text(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
  }
  ::LocalFree(sd);
  // Documented: exactly the one entry given. Wine adds one for SYSTEM of its own.
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), own_sid()), allowed.end());
  for (const char* group : {"S-1-1-0", "S-1-5-32-545", "S-1-5-11"})  // Everyone, Users, Authenticated Users
    EXPECT_EQ(std::find(allowed.begin(), allowed.end(), group), allowed.end()) << group;
}

TEST(WindowsFiles, AReplaceRefusedWhileAReaderHoldsTheFileLeavesItWhole) {
  qzv::testing::TempDir dir("qzv-held");
  const fs::path target = dir.path() / u8path::from_utf8(FOREIGN + ".json");
  const fs::path side = dir.path() / "side.tmp";
  ASSERT_TRUE(fsutil::replace_file(target, "old", side).ok);
  {
    std::ifstream reader(target, std::ios::binary);  // opened without FILE_SHARE_DELETE
    ASSERT_TRUE(reader.is_open());
    auto r = fsutil::replace_file(target, "new", side);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(FOREIGN), std::string::npos) << r.error;
    EXPECT_EQ(fsutil::read_file(target), std::optional<std::string>("old"));
    EXPECT_FALSE(fs::exists(side));
  }
  EXPECT_TRUE(fsutil::replace_file(target, "new", side).ok);
  EXPECT_EQ(fsutil::read_file(target), std::optional<std::string>("new"));
}

TEST(WindowsServices, TimerResolutionThreadNamesAndFileVersions) {
  ASSERT_TRUE(timer_resolution::begin_1ms());
  timer_resolution::end_1ms();

  using Get = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get = win32::system_fn<Get>(L"kernel32.dll", "GetThreadDescription");
  if (get) {
    std::thread t([] { std::this_thread::sleep_for(200ms); });
    thread::name_thread(t, "qzv-test-worker");
    PWSTR name = nullptr;
    HANDLE h = static_cast<HANDLE>(pthread_gethandle(t.native_handle()));
    ASSERT_TRUE(SUCCEEDED(get(h, &name)));
    EXPECT_EQ(win32::narrow(name), "qzv-test-worker");
    ::LocalFree(name);
    t.join();
  }

  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  const std::string version = file_version::file_version(fs::path(std::wstring(system, n)) / L"kernel32.dll");
  EXPECT_NE(version.find('.'), std::string::npos) << version;
  EXPECT_EQ(file_version::file_version(fs::path(L"C:\\qzv-no-such-file.dll")), "");
}

TEST(WindowsWindows, PinningFindsAWindowByItsTitleAndKeepsItOnTop) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = ::DefWindowProcW;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QzvPlatformTest";
  ::RegisterClassW(&wc);
  const std::wstring title = win32::wide("Morvane " + FOREIGN);
  HWND w = ::CreateWindowExW(0, wc.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                             wc.hInstance, nullptr);
  // Wine without a display driver has no desktop to put a window on (the
  // prefix's Graphics driver "null" gives it one).
  if (!w) GTEST_SKIP() << "no desktop to create a window on";
  auto m = windows::manager();
  std::vector<windows::Handle> found;
  for (auto h : m->top_level())
    if (m->title(h) == win32::narrow(title)) found.push_back(h);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(fs::path(win32::wide(m->process_image(found[0]))), this_program());
  EXPECT_TRUE(m->responds(found[0], 200));
  EXPECT_FALSE(m->is_topmost(found[0]));
  EXPECT_TRUE(m->set_topmost(found[0], true).ok);
  EXPECT_TRUE(m->is_topmost(found[0]));
  EXPECT_TRUE(m->set_topmost(found[0], false).ok);
  EXPECT_FALSE(m->is_topmost(found[0]));
  ::DestroyWindow(w);
}

#endif
