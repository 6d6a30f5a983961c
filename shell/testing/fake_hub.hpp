#pragma once
// A fake account hub on loopback for the update's tests: it serves the version
// manifests and the packages with scripted answers, each on a connection of its
// own: a status and body, a package from a file with or without a length
// header (chunked when without), in pieces with a delay, broken off, or stalled.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qzv::shell::testing {

namespace fs = std::filesystem;

struct HubAnswer {
  int status = 200;
  std::string body;
  std::optional<fs::path> file;  // the body from this file instead
  bool length_header = true;     // false: chunked, one chunk a piece
  std::optional<uint64_t> announced;  // a Content-Length other than the body's
  size_t piece = 65536;
  std::chrono::milliseconds piece_delay{0};
  std::optional<uint64_t> break_after;  // close after this many body bytes
  std::optional<uint64_t> stall_after;  // send nothing more after this many, until the peer leaves
  std::chrono::milliseconds head_delay{0};
  std::string type = "application/json";

  static HubAnswer with(int status, std::string body) {
    HubAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
};

class FakeHub {
 public:
  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + prefix.
  std::string url(const std::string& path = "/qzv") const;
  // The answers of a path, in order; the last one repeats. A path without
  // answers gets 404.
  void set(const std::string& path, std::vector<HubAnswer> answers);
  // The paths asked, in order.
  std::vector<std::string> requests() const;

 private:
  void accept_loop();
  void serve(int fd);
  HubAnswer next(const std::string& path);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  std::map<std::string, std::vector<HubAnswer>> answers_;
  std::map<std::string, size_t> served_;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace qzv::shell::testing
