#include "update_task.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "overlay.hpp"
#include "progress_throttle.hpp"
#include "update_channel.hpp"

namespace qzv::shell {

namespace {

// The update's clock: monotonic, running time_scale times faster in the test
// build, so that its waits shrink by the same factor.
struct UpdateClock {
  explicit UpdateClock(double s) : scale(s > 0 ? s : 1.0) {}
  double scale;
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::chrono::nanoseconds now() const {
    auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - base);
    return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(t.count()) * scale));
  }
  std::chrono::milliseconds real(std::chrono::milliseconds d) const {
    return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(d.count()) / scale));
  }
  // A timer period on this clock: never below 1 ms of real time.
  std::chrono::milliseconds period(std::chrono::milliseconds d) const {
    return std::max(real(d), std::chrono::milliseconds(1));
  }
};

// The 100 ms timer beside the download. stop() ends and joins it; after it
// returns no heartbeat message is sent any more.
class Heartbeat {
 public:
  Heartbeat(std::chrono::milliseconds every, std::function<void()> beat) {
    thread_ = std::thread([this, every, beat = std::move(beat)] {
      std::unique_lock lock(m_);
      while (!cv_.wait_for(lock, every, [&] { return stop_; })) {
        lock.unlock();
        beat();
        lock.lock();
      }
    });
  }
  ~Heartbeat() { stop(); }
  void stop() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

void fail_and_clear(const UpdateEnv& env, const UpdateClock& clock, const std::string& version) {
  show_update(env.host, error_state(version));
  if (!env.runtime.pause(clock.real(ERROR_SHOWN_FOR))) return;  // the shell is ending
  show_update(env.host, gone_state());
}

// The server back after an install that did not happen: the one that answers
// stays, else a new child.
void bring_server_back(const UpdateEnv& env) {
  if (env.runtime.stopping()) return;  // the shell is ending: no new child to leave behind
  if (probe_server(env.config.port, env.config.probe_timeout)) return;
  env.child.store(start_server(env.config));
}

}  // namespace

UpdaterConfig updater_config(const ShellConfig& config, const std::string& channel, const fs::path& temp_root) {
  const double scale = config.time_scale > 0 ? config.time_scale : 1.0;
  UpdaterConfig c;
  c.endpoints = update_endpoints(config.update_hubs, channel);
  c.public_key = config.update_pubkey;
  c.running_version = SHELL_VERSION;
  c.temp_root = temp_root;
  c.max_bytes = PACKAGE_MAX_BYTES;
  c.total_timeout = std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(DOWNLOAD_TOTAL_TIMEOUT.count()) / scale));
  // The HTTP client counts whole seconds.
  c.read_timeout_s = std::max<long>(1, std::lround(static_cast<double>(READ_TIMEOUT_S) / scale));
  return c;
}

void run_update(const UpdateEnv& env) {
  const UpdateClock clock(env.config.time_scale);
  const std::string channel = read_update_channel();
  std::optional<Updater> updater = Updater::build(updater_config(env.config, channel, env.temp_root));
  if (!updater) return;
  CheckResult found = updater->check();
  if (found.kind != CheckKind::update) return;
  const std::string version = found.info.version;

  show_update(env.host, download_state(version, DownloadProgress{}));
  ProgressThrottle throttle([clock] { return clock.now(); });
  throttle.reset();
  Heartbeat heartbeat(clock.period(HEARTBEAT_EVERY), [&] {
    if (auto p = throttle.on_heartbeat()) show_update(env.host, download_state(version, *p));
  });
  DownloadCallbacks callbacks;
  callbacks.progress = [&](uint64_t length, std::optional<uint64_t> header) {
    if (auto p = throttle.on_piece(length, header)) show_update(env.host, download_state(version, *p));
  };
  callbacks.finish = [&] {
    throttle.on_finish();
    heartbeat.stop();  // nothing of the download follows "verify"
    show_update(env.host, verify_state(version));
  };
  callbacks.cancelled = [&] { return env.runtime.stopping(); };
  PackageResult got = updater->download(found.info, callbacks);
  heartbeat.stop();
  if (!got.package) {
    if (!env.runtime.stopping()) fail_and_clear(env, clock, version);
    return;
  }

  show_update(env.host, install_state(version));
  if (!env.runtime.pause(clock.real(INSTALL_DELAY))) {
    std::error_code ec;
    fs::remove_all(got.package->folder, ec);
    return;
  }
  // SIGTERM and the server's own shutdown first; SIGKILL only after the grace.
  env.child.stop(env.config.stop_grace);
  InstallResult installed = Updater::install(*got.package, env.config.args);
  std::error_code ec;
  fs::remove_all(got.package->folder, ec);
  if (installed.ok) {
    if (env.restart) {
      if (env.restart()) return;
    } else {
      Updater::restart(env.config.argv0.empty() ? std::string("qzv-shell") : env.config.argv0, env.config.args);
    }
    // Still here: the restart did not happen. The installed station runs on
    // at the next start; until then the server comes back.
    bring_server_back(env);
    return;
  }
  bring_server_back(env);
  fail_and_clear(env, clock, version);
}

}  // namespace qzv::shell
