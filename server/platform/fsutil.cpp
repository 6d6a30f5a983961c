#include "platform/fsutil.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace qzv::fsutil {

namespace {
std::mutex hook_mutex;
FaultHook fault_hook;

bool allowed(std::string_view step, const fs::path& path) {
  std::lock_guard lock(hook_mutex);
  return !fault_hook || fault_hook(step, path);
}

std::string errno_text(const char* what, const fs::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}
}  // namespace

void set_fault_hook(FaultHook hook) {
  std::lock_guard lock(hook_mutex);
  fault_hook = std::move(hook);
}

long process_id() { return static_cast<long>(::getpid()); }

std::optional<std::string> read_file(const fs::path& path, std::string* error, size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + path.string() + "'";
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
    if (error) *error = "cannot read " + path.string();
    return std::nullopt;
  }
  return data;
}

IoResult replace_file(const fs::path& target, std::string_view bytes, const fs::path& side) {
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return {false, "cannot create " + target.parent_path().string() + ": " + ec.message()};
  }
  auto fail = [&](std::string text) {
    std::error_code rm;
    fs::remove(side, rm);
    return IoResult{false, std::move(text)};
  };
  if (!allowed("open", side)) return fail("cannot open " + side.string() + ": refused");
  int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text("cannot open", side));
  size_t done = 0;
  while (done < bytes.size()) {
    if (!allowed("write", side)) {
      ::close(fd);
      return fail("cannot write " + side.string() + ": refused");
    }
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string text = errno_text("cannot write", side);
      ::close(fd);
      return fail(text);
    }
    done += static_cast<size_t>(n);
  }
  if (!allowed("sync", side) || ::fsync(fd) != 0) {
    std::string text = errno ? errno_text("cannot flush", side) : "cannot flush " + side.string();
    ::close(fd);
    return fail(text);
  }
  if (::close(fd) != 0) return fail(errno_text("cannot close", side));
  if (!allowed("rename", target)) return fail("cannot replace " + target.string() + ": refused");
  fs::rename(side, target, ec);
  if (ec) return fail("cannot replace " + target.string() + ": " + ec.message());
  return {};
}

bool remove_file(const fs::path& path, std::string* error) {
  if (!allowed("remove", path)) {
    if (error) *error = "cannot remove " + path.string() + ": refused";
    return false;
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    if (error) *error = "cannot remove " + path.string() + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace qzv::fsutil
