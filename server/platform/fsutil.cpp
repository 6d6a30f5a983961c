#include "platform/fsutil.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/u8path.hpp"
#include "platform/win32.hpp"

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sddl.h>
#include <sys/stat.h>
#include <chrono>
#include <thread>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qzv::fsutil {

namespace {
std::mutex hook_mutex;
FaultHook fault_hook;

bool allowed(std::string_view step, const fs::path& path) {
  std::lock_guard lock(hook_mutex);
  return !fault_hook || fault_hook(step, path);
}

std::string errno_text(const char* what, const fs::path& path) {
  return std::string(what) + " " + u8path::to_utf8(path) + ": " + std::strerror(errno);
}

// The descriptor calls of the system, one set per platform; failures leave errno
// set (on Windows the CRT also leaves the system's code in _doserrno).
namespace sys {

constexpr size_t IO_CHUNK = 1 << 30;

#ifdef _WIN32
using ssize = int;

int errno_of(DWORD code);

// A security descriptor whose access list lets only the account this process
// runs as in (full control, passed on to the files and folders made inside), and
// takes nothing from the parent folder: what mode 0700 and 0600 give on POSIX.
class PrivateSecurity {
 public:
  PrivateSecurity() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    wchar_t* sid = nullptr;
    if (size && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
      ::LocalFree(sid);
      ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr);
    }
    ::CloseHandle(token);
  }
  ~PrivateSecurity() {
    if (descriptor_) ::LocalFree(descriptor_);
  }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  // nullptr when the account could not be read: the caller refuses rather than
  // making a folder that others may enter.
  SECURITY_ATTRIBUTES* attributes() {
    if (!descriptor_) return nullptr;
    attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
    return &attributes_;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

int open_write(const fs::path& p, bool exclusive, bool private_mode) {
  if (private_mode) {
    // Created with its own access list, as a new file only (a link or anything
    // else in its place fails with EEXIST).
    PrivateSecurity security;
    SECURITY_ATTRIBUTES* sa = security.attributes();
    if (!sa) {
      errno = EACCES;
      return -1;
    }
    HANDLE h = ::CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, sa, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      errno = errno_of(::GetLastError());
      return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) ::CloseHandle(h);
    return fd;
  }
  const int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (exclusive ? _O_EXCL : _O_TRUNC);
  return ::_wopen(p.c_str(), flags, _S_IREAD | _S_IWRITE);
}
// Windows has no flag for "not through a link": a link in the source's place is refused first.
int open_read_nofollow(const fs::path& p) {
  std::error_code ec;
  if (fs::symlink_status(p, ec).type() == fs::file_type::symlink) {
    errno = ELOOP;
    return -1;
  }
  return ::_wopen(p.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}
ssize write(int fd, const char* b, size_t n) { return ::_write(fd, b, static_cast<unsigned>(std::min(n, IO_CHUNK))); }
ssize read(int fd, char* b, size_t n) { return ::_read(fd, b, static_cast<unsigned>(std::min(n, IO_CHUNK))); }
int sync(int fd) { return ::_commit(fd); }
int close(int fd) { return ::_close(fd); }
int unlink(const fs::path& p) { return ::_wunlink(p.c_str()); }
int mkdir_private(const fs::path& p) {
  PrivateSecurity security;
  SECURITY_ATTRIBUTES* sa = security.attributes();
  if (!sa) {
    errno = EACCES;
    return -1;
  }
  if (::CreateDirectoryW(p.c_str(), sa)) return 0;
  errno = errno_of(::GetLastError());
  return -1;
}
int win_code() { return static_cast<int>(_doserrno); }
bool is_regular(int fd) {
  struct _stat64 st {};
  return ::_fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
}
int copy_times(int from, int to) {
  FILETIME access{}, write{};
  auto in = reinterpret_cast<HANDLE>(::_get_osfhandle(from));
  auto out = reinterpret_cast<HANDLE>(::_get_osfhandle(to));
  if (!::GetFileTime(in, nullptr, &access, &write) || !::SetFileTime(out, nullptr, &access, &write)) {
    errno = EACCES;
    return -1;
  }
  return 0;
}
int errno_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    default:
      return EINVAL;
  }
}
// How often, and how far apart, a replace is tried again while another program
// holds the target open without letting it be replaced (a virus scanner, the
// indexer, a reader of ours): Windows refuses the rename while such a handle lives.
constexpr int HELD_RETRIES = 10;
constexpr std::chrono::milliseconds HELD_PAUSE{50};

bool held_by_another(DWORD e) {
  return e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION;
}

// Renames over an existing target in one step, the rename itself on disk before
// the call returns; on failure errno and *code are set and both files are as
// they were.
int rename_over(const fs::path& from, const fs::path& to, int* code) {
  DWORD e = 0;
  for (int attempt = 0; attempt <= HELD_RETRIES; ++attempt) {
    if (attempt) std::this_thread::sleep_for(HELD_PAUSE);
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    e = ::GetLastError();
    if (!held_by_another(e)) break;
  }
  *code = static_cast<int>(e);
  errno = errno_of(e);
  return -1;
}

// The replace step of replace_file: ec set as the system reports it.
void replace_step(const fs::path& from, const fs::path& to, std::error_code& ec) {
  int code = 0;
  if (rename_over(from, to, &code) != 0) ec = std::error_code(code, std::system_category());
}
long pid() { return static_cast<long>(::_getpid()); }
#else
using ssize = ssize_t;

int open_write(const fs::path& p, bool exclusive, bool private_mode) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL | O_NOFOLLOW : O_TRUNC);
  return ::open(p.c_str(), flags, private_mode ? 0600 : 0644);
}
int open_read_nofollow(const fs::path& p) { return ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }
ssize write(int fd, const char* b, size_t n) { return ::write(fd, b, std::min(n, IO_CHUNK)); }
ssize read(int fd, char* b, size_t n) { return ::read(fd, b, std::min(n, IO_CHUNK)); }
int sync(int fd) { return ::fsync(fd); }
int close(int fd) { return ::close(fd); }
int unlink(const fs::path& p) { return ::unlink(p.c_str()); }
int mkdir_private(const fs::path& p) { return ::mkdir(p.c_str(), 0700); }
int win_code() { return 0; }
bool is_regular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}
int copy_times(int from, int to) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return -1;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  return ::futimens(to, times);
}
int rename_over(const fs::path& from, const fs::path& to, int*) { return ::rename(from.c_str(), to.c_str()); }
void replace_step(const fs::path& from, const fs::path& to, std::error_code& ec) { fs::rename(from, to, ec); }
long pid() { return static_cast<long>(::getpid()); }
#endif

}  // namespace sys

// Writes all bytes, retrying interrupted writes; false with errno set on failure.
// `before_write` is asked before each write; false fails it (errno 0).
bool write_all(int fd, std::string_view bytes, const std::function<bool()>& before_write) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (before_write && !before_write()) {
      errno = 0;
      return false;
    }
    const sys::ssize n = sys::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void set_fault_hook(FaultHook hook) {
  std::lock_guard lock(hook_mutex);
  fault_hook = std::move(hook);
}

long process_id() { return sys::pid(); }

std::optional<std::string> read_file(const fs::path& path, std::string* error, size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error)
      *error = "[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + u8path::to_utf8(path) + "'";
    return std::nullopt;
  }
  std::string data;
  if (max_bytes == static_cast<size_t>(-1)) {
    std::ostringstream ss;
    ss << in.rdbuf();
    data = ss.str();
  } else {
    data.resize(max_bytes);
    in.read(data.data(), static_cast<std::streamsize>(max_bytes));
    data.resize(static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) {
    if (error) *error = "cannot read " + u8path::to_utf8(path);
    return std::nullopt;
  }
  return data;
}

IoResult replace_file(const fs::path& target, std::string_view bytes, const fs::path& side) {
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return {false, "cannot create " + u8path::to_utf8(target.parent_path()) + ": " + ec.message()};
  }
  auto fail = [&](std::string text) {
    std::error_code rm;
    fs::remove(side, rm);
    return IoResult{false, std::move(text)};
  };
  if (!allowed("open", side)) return fail("cannot open " + u8path::to_utf8(side) + ": refused");
  int fd = sys::open_write(side, false, false);
  if (fd < 0) return fail(errno_text("cannot open", side));
  bool refused = false;
  auto may_write = [&] {
    refused = !allowed("write", side);
    return !refused;
  };
  if (!write_all(fd, bytes, may_write)) {
    std::string text =
        refused ? "cannot write " + u8path::to_utf8(side) + ": refused" : errno_text("cannot write", side);
    sys::close(fd);
    return fail(text);
  }
  if (!allowed("sync", side) || sys::sync(fd) != 0) {
    std::string text = errno ? errno_text("cannot flush", side) : "cannot flush " + u8path::to_utf8(side);
    sys::close(fd);
    return fail(text);
  }
  if (sys::close(fd) != 0) return fail(errno_text("cannot close", side));
  if (!allowed("rename", target)) return fail("cannot replace " + u8path::to_utf8(target) + ": refused");
  sys::replace_step(side, target, ec);
  if (ec) return fail("cannot replace " + u8path::to_utf8(target) + ": " + ec.message());
  return {};
}

IoResult replace_file_unsynced(const fs::path& target, std::string_view bytes, const fs::path& side) {
  auto fail = [&](std::string text) {
    std::error_code rm;
    fs::remove(side, rm);
    return IoResult{false, std::move(text)};
  };
  const int fd = sys::open_write(side, false, false);
  if (fd < 0) return fail(errno_text("cannot open", side));
  if (!write_all(fd, bytes, {})) {
    std::string text = errno_text("cannot write", side);
    sys::close(fd);
    return fail(std::move(text));
  }
  if (sys::close(fd) != 0) return fail(errno_text("cannot close", side));
  std::error_code ec;
  sys::replace_step(side, target, ec);
  if (ec)
    return fail("cannot rename " + u8path::to_utf8(side) + " to " + u8path::to_utf8(target) + ": " + ec.message());
  return {};
}

std::uintmax_t remove_tree(const fs::path& path, std::error_code& ec) {
  ec.clear();
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    if (st.type() == fs::file_type::not_found) ec.clear();
    return 0;
  }
  std::uintmax_t gone = 0;
  if (fs::is_directory(st)) {
    std::vector<fs::path> children;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    if (ec) return gone;
    for (const fs::path& child : children) {
      gone += remove_tree(child, ec);
      if (ec) return gone;
    }
  }
  if (fs::remove(path, ec)) ++gone;
  return gone;
}

bool remove_file(const fs::path& path, std::string* error) {
  if (!allowed("remove", path)) {
    if (error) *error = "cannot remove " + u8path::to_utf8(path) + ": refused";
    return false;
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    if (error) *error = "cannot remove " + u8path::to_utf8(path) + ": " + ec.message();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Operations with the system's error numbers

std::optional<OsError> copy_through_part(const fs::path& source, const fs::path& part, const fs::path& target,
                                         const StepHook& before) {
  auto fault = [&](std::string_view step, const fs::path& p) -> std::optional<StepFault> {
    if (!before) return std::nullopt;
    return before(step, p);
  };
  int in = sys::open_read_nofollow(source);
  if (in < 0) return OsError{errno, sys::win_code(), source};
  if (!sys::is_regular(in)) {
    int err = errno ? errno : EINVAL;
    sys::close(in);
    return OsError{err, 0, source};
  }
  sys::unlink(part);  // a leftover part (or a link planted in its name) goes first
  int out = -1;
  if (auto f = fault("open", part)) {
    sys::close(in);
    return OsError{f->err, f->win_code, part};
  }
  out = sys::open_write(part, true, false);
  if (out < 0) {
    OsError e{errno, sys::win_code(), part};
    sys::close(in);
    return e;
  }
  auto fail_copy = [&](int err, int win_code, const fs::path& where) {
    sys::close(in);
    if (out >= 0) sys::close(out);
    sys::unlink(part);
    return OsError{err, win_code, where};
  };
  std::string buf(1 << 16, '\0');
  for (;;) {
    const sys::ssize n = sys::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_copy(errno, sys::win_code(), source);
    }
    if (n == 0) break;
    if (auto f = fault("write", part)) return fail_copy(f->err, f->win_code, part);
    if (!write_all(out, std::string_view(buf.data(), static_cast<size_t>(n)), {}))
      return fail_copy(errno, sys::win_code(), part);
  }
  // The timestamps travel with the file: the installed copy carries the release time.
  if (sys::copy_times(in, out) != 0 || sys::sync(out) != 0) return fail_copy(errno, sys::win_code(), part);
  sys::close(in);
  in = -1;
  if (sys::close(out) != 0) {
    out = -1;
    int err = errno;
    sys::unlink(part);
    return OsError{err, 0, part};
  }
  out = -1;
  if (auto f = fault("replace", target)) {
    sys::unlink(part);
    return OsError{f->err, f->win_code, target};
  }
  int code = 0;
  if (sys::rename_over(part, target, &code) != 0) {
    int err = errno;
    sys::unlink(part);
    return OsError{err, code, target};
  }
  return std::nullopt;
}

int create_new_file(const fs::path& path) {
  const int fd = sys::open_write(path, true, true);
  if (fd < 0) return errno;
  sys::close(fd);
  return 0;
}

std::FILE* open_new_stream(const fs::path& path) {
  errno = 0;
#ifdef _WIN32
  const int fd =
      ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* f = ::_fdopen(fd, "wb");
  if (!f) ::_close(fd);
  return f;
#else
  return std::fopen(path.c_str(), "wbx");
#endif
}

int create_private_dir(const fs::path& path) { return sys::mkdir_private(path) == 0 ? 0 : errno; }

int unlink_file(const fs::path& path) { return sys::unlink(path) == 0 ? 0 : errno; }

}  // namespace qzv::fsutil
