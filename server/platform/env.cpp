#include "platform/env.hpp"

#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "platform/pyfmt.hpp"

namespace qzv::env {

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> get_nonblank(const char* name) {
  auto v = get(name);
  if (!v || pyfmt::strip(*v).empty()) return std::nullopt;
  return v;
}

fs::path executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
}

fs::path home_dir() {
  if (auto v = get_nonblank("USERPROFILE")) return fs::path(*v);
  if (auto v = get_nonblank("HOME")) return fs::path(*v);
  return fs::current_path();
}

fs::path desktop_dir() {
  auto home = home_dir();
  std::error_code ec;
  if (fs::is_directory(home / "Desktop", ec)) return home / "Desktop";
  return home;
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

namespace {

// Off Windows there is no registry: nothing is found and nothing is stored.
class NoRegistry : public Registry {
 public:
  std::optional<std::string> read_string(Hive, const std::string&, const std::string&, View) override {
    return std::nullopt;
  }
  bool write_string(Hive, const std::string&, const std::string&, const std::string&) override {
    return false;
  }
};

std::mutex reg_mutex;
std::shared_ptr<Registry> current;

}  // namespace

Registry& registry() {
  std::lock_guard lock(reg_mutex);
  if (!current) current = std::make_shared<NoRegistry>();
  return *current;
}

void set_registry(std::shared_ptr<Registry> r) {
  std::lock_guard lock(reg_mutex);
  current = std::move(r);
}

}  // namespace qzv::env
