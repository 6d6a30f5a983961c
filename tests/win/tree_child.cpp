// The child of the process-tree cases: "tree <file>" starts a copy of itself
// that only waits (its own child, a grandchild of the test), writes both
// process ids to <file>, says "ready" on standard output and waits two minutes;
// "sleep" only waits. Nothing of it ends by itself within a test's time.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr DWORD WAIT_MS = 120000;

int start_grandchild(DWORD* pid) {
  wchar_t self[MAX_PATH] = {};
  if (!::GetModuleFileNameW(nullptr, self, MAX_PATH)) return 1;
  std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return 1;
  *pid = pi.dwProcessId;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wstring(argv[1]) == L"sleep") {
    ::Sleep(WAIT_MS);
    return 0;
  }
  if (argc < 3 || std::wstring(argv[1]) != L"tree") return 2;
  DWORD grandchild = 0;
  if (start_grandchild(&grandchild) != 0) return 3;
  FILE* f = _wfopen(argv[2], L"wb");
  if (!f) return 4;
  std::fprintf(f, "%lu %lu\n", ::GetCurrentProcessId(), grandchild);
  std::fclose(f);
  std::printf("ready\n");
  std::fflush(stdout);
  ::Sleep(WAIT_MS);
  return 0;
}
