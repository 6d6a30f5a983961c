#pragma once
// A slow front of a FakeHub on its own loopback port: every request is relayed to
// the hub whole, and the answer of a route told to trickle comes back one byte at
// a time with a pause between the bytes, or, for a silent route, not at all until
// the client gives up. The bytes that do arrive are the hub's own answer, so a
// client that waits long enough reads a correct one. Other routes pass at once.
// Each request gets its own connection (the answer closes it).
//
// Every method may be called from the test thread while the front runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qzv::testing {

class HubFront {
 public:
  // backend_port: the FakeHub's port; prefix: its path part ("/qzv").
  explicit HubFront(uint16_t backend_port, std::string prefix = "/qzv");
  ~HubFront();
  HubFront(const HubFront&) = delete;
  HubFront& operator=(const HubFront&) = delete;

  void start();
  // Ends every open answer (its connection is closed) and joins the threads.
  void stop();
  uint16_t port() const { return port_; }
  std::string base_url() const;  // http://127.0.0.1:<port><prefix>

  // A route by its path after "/api/v1/" ("sync/heads", "sync/pull", ...).
  void trickle(const std::string& route, std::chrono::milliseconds every);
  void silent(const std::string& route);
  void pass(const std::string& route);  // back to answering at once
  // Requests of the route that reached the front so far.
  size_t count(const std::string& route) const;

  struct Impl;

 private:
  std::string prefix_;
  uint16_t backend_;
  uint16_t port_ = 0;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qzv::testing
