// The child of the process-tree cases: "tree <file>" starts a copy of itself
// that only waits (its own child, a grandchild of the test), writes both
// process ids to <file>, says "ready" on standard output and waits two minutes;
// "sleep" only waits. Nothing of it ends by itself within a test's time.
// "args <file> ..." is the viewer of the document-opening case: it writes how
// many arguments followed <file> and the first of them ("<n>|<argument>", in
// UTF-8) to <file>, through a side file so that the file appears whole.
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

int record_args(int argc, wchar_t** argv) {
  std::wstring line = std::to_wstring(argc - 3) + L"|" + (argc > 3 ? std::wstring(argv[3]) : std::wstring());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string text(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), text.data(), n, nullptr, nullptr);
  const std::wstring side = std::wstring(argv[2]) + L".part";
  FILE* f = _wfopen(side.c_str(), L"wb");
  if (!f) return 4;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return ::MoveFileExW(side.c_str(), argv[2], MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && std::wstring(argv[1]) == L"args") return record_args(argc, argv);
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
