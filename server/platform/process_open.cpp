// Opening a document with the desktop's default program, detached from the server.
#include "platform/process.hpp"
#include "platform/u8path.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/win32.hpp"

#ifdef _WIN32
#include <objbase.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qzv::process {

#ifdef _WIN32

StartResult open_with_default_program(const fs::path& file) {
  // The shell's association for the file's type; it starts the viewer as a
  // process of its own, not as our child. The shell may hand the request to an
  // extension that needs COM, so the calling worker joins an apartment for the
  // call (ole32 is bound at run time).
  using Init = HRESULT(WINAPI*)(LPVOID, DWORD);
  using Uninit = void(WINAPI*)();
  static const auto co_init = win32::system_fn<Init>(L"ole32.dll", "CoInitializeEx");
  static const auto co_uninit = win32::system_fn<Uninit>(L"ole32.dll", "CoUninitialize");
  const HRESULT com = co_init ? co_init(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE) : E_FAIL;
  const std::wstring target = file.native();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Started before the call returns (the worker may end right after), and no
  // dialog of the shell's own on a failure: the caller reports it.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  const BOOL ok = ::ShellExecuteExW(&info);
  const DWORD e = ok ? 0 : ::GetLastError();
  if (SUCCEEDED(com) && co_uninit) co_uninit();
  if (ok) return {true, ""};
  return {false, win32::error_text(e ? e : ERROR_NO_ASSOCIATION)};
}

#else

namespace {

std::string find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / std::string(program);
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
        return u8path::to_utf8(candidate);
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

StartResult open_with_default_program(const fs::path& file) {
  std::string opener = find_on_path("xdg-open");
  if (opener.empty()) return {false, "no program to open documents is installed (xdg-open not found)"};
  std::string arg = u8path::to_utf8(file);

  // Everything the child needs is prepared before the fork: in a threaded
  // process the child may only make async-signal-safe calls until exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {false, errno_text(errno)};
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  struct rlimit lim{};
  int max_fd = (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
                   ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 65536))
                   : 65536;
  char* argv[] = {opener.data(), arg.data(), nullptr};

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    if (devnull >= 0) ::close(devnull);
    return {false, errno_text(e)};
  }
  if (pid == 0) {
    // Middle child: a new session, then a grandchild that init reaps, so the
    // viewer is never our zombie and never ends with us.
    ::setsid();
    pid_t g = ::fork();
    if (g != 0) {
      if (g < 0) {
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
      }
      ::_exit(0);
    }
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    // No socket or file of the server reaches the viewer.
    if (::close_range(3, static_cast<unsigned>(report[1]) - 1, 0) != 0 ||
        ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0) != 0) {
      for (int fd = 3; fd < max_fd; ++fd)
        if (fd != report[1]) ::close(fd);
    }
    ::execv(argv[0], argv);
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  if (devnull >= 0) ::close(devnull);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The report pipe closes on a successful exec; an errno arrives otherwise.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return {false, errno_text(err)};
  return {true, ""};
}

#endif

}  // namespace qzv::process
