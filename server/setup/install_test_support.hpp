#pragma once
// Test fixtures of the installers: a registry held in memory and a Context over a
// temporary home, data folder and station root.
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "platform/env.hpp"
#include "setup/install_common.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::install_testing {

namespace fs = std::filesystem;
namespace ic = qzv::install_common;
using qzv::testing::read_file;
using qzv::testing::write_file;

// A copy fault hook for the life of a test.
struct Faults {
  explicit Faults(ic::CopyFaultHook h) { ic::set_copy_fault(std::move(h)); }
  ~Faults() { ic::set_copy_fault(nullptr); }
  Faults(const Faults&) = delete;
  Faults& operator=(const Faults&) = delete;
};

// A symbolic link at `at` to `to`. Windows makes one only with a privilege (Wine
// not at all): there false when none can be made; elsewhere a failure throws.
inline bool make_link(const fs::path& to, const fs::path& at, bool folder) {
#ifdef _WIN32
  std::error_code ec;
  folder ? fs::create_directory_symlink(to, at, ec) : fs::create_symlink(to, at, ec);
  return !ec;
#else
  folder ? fs::create_directory_symlink(to, at) : fs::create_symlink(to, at);
  return true;
#endif
}
inline constexpr const char* NO_LINKS = "this Windows makes no symbolic links (a privilege; Wine has none)";

class FakeRegistry : public env::Registry {
 public:
  using Key = std::tuple<env::Hive, std::string, std::string, env::View>;
  std::optional<std::string> read_string(env::Hive hive, const std::string& key, const std::string& value,
                                         env::View view) override {
    std::lock_guard lock(mu);
    auto it = values.find({hive, key, value, view});
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  bool write_string(env::Hive hive, const std::string& key, const std::string& value,
                    const std::string& data) override {
    std::lock_guard lock(mu);
    values[{hive, key, value, env::View::native}] = data;
    return true;
  }
  void set(const std::string& key, const std::string& value, const std::string& data,
           env::Hive hive = env::Hive::current_user, env::View view = env::View::native) {
    std::lock_guard lock(mu);
    values[{hive, key, value, view}] = data;
  }
  std::optional<std::string> station(const std::string& value) {
    return read_string(env::Hive::current_user, install_common::STATION_KEY, value, env::View::native);
  }
  std::mutex mu;
  std::map<Key, std::string> values;
};

// home/, root/ (a development run's station root), data/ below one temp folder.
struct Station {
  testing::TempDir dir{"qzv-inst"};
  FakeRegistry registry;
  std::map<std::string, std::string> vars;
  install_common::Context ctx;

  Station() {
    fs::create_directories(home());
    fs::create_directories(root());
    ctx.shipped = false;
    ctx.exe_dir = dir.path() / "bin";
    ctx.project_root = root();
    ctx.home = home().string();
    ctx.registry = &registry;
    ctx.getenv = [this](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    ctx.atas_program_dirs = {(dir.path() / "progs" / "ATAS Platform").string()};
    ctx.bookmap_program_dirs = {(dir.path() / "progs" / "Bookmap").string()};
    ctx.bookmap_default_python = (dir.path() / "C" / "Bookmap" / "Python").string();
    ctx.now_s = [] { return int64_t{1700000000}; };
  }
  fs::path home() const { return dir.path() / "home"; }
  fs::path root() const { return dir.path() / "root"; }
  fs::path data() const { return dir.path() / "data"; }
  fs::path mkdir(const fs::path& p) const {
    fs::create_directories(p);
    return p;
  }
};

}  // namespace qzv::install_testing
