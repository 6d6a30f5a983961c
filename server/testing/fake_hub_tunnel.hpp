#pragma once
// The fake account hub's phone tunnel: the websocket <prefix>/tunnel/agent on the
// hub's own HTTP server, and on request a TLS front on another loopback port
// (a certificate of the test CA) for wss. It checks the station's hello (the
// proof over a nonce the hub's challenge gave, keyed with the secret its
// tunnel/key route issued), answers "ready" with a url or a first frame the test
// chose (or nothing at all), relays the test's "req" frames and records the
// "res" frames. One station at a time: a new connection takes over.
//
// Every method may be called from the test thread while the hub runs.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_out.hpp"
#include "testing/test_ca.hpp"

namespace qzv::http {
class Server;
}

namespace qzv::testing {

class FakeHub;

class FakeTunnel {
 public:
  explicit FakeTunnel(FakeHub& hub);
  ~FakeTunnel();
  FakeTunnel(const FakeTunnel&) = delete;
  FakeTunnel& operator=(const FakeTunnel&) = delete;

  // Registers the websocket on the hub's server (the hub does it at its start).
  void attach(http::Server& server, const std::string& path);

  // What the hub answers to a hello whose proof verifies: {"t": "ready", "url"}
  // (the default url is "https://hub.example/p/<user>"). A hello that fails gets
  // {"t": "error", "error": "bad proof"}.
  void answer_ready(std::string url);
  // A first frame of another kind, sent as it is after any hello.
  void answer_first(json frame);
  // No first frame: the hub reads on and never answers.
  void answer_nothing();

  // Sends a frame (or any text) to the connected station; false without one.
  bool send(const json& frame);
  bool send_text(std::string text);
  // Ends the station's connection: through the TLS front it is cut without a
  // closing handshake (a broken connection); on the plain port the hub closes
  // it with 1011.
  void drop();

  struct Hello {
    json frame;
    bool proof_ok = false;
  };
  std::vector<Hello> hellos() const;
  // Every frame the station sent after its hello, as it came (res frames parsed).
  std::vector<json> received() const;
  // The res frame of that id, waited for.
  std::optional<json> wait_res(int64_t id, std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
  // When the res frame of that id had come in whole, before the hub parsed it
  // (the first one of that id); nullopt before it came.
  std::optional<std::chrono::steady_clock::time_point> arrived(int64_t id) const;
  // The ids of the res frames in the order they came.
  std::vector<int64_t> res_order() const;
  size_t connections() const;  // connections accepted so far
  bool connected() const;      // a station is connected now
  bool wait_connected(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
  void clear();

  // The TLS front: wss to tls_port() reaches the tunnel websocket.
  void start_tls(IssuedCert cert);
  uint16_t tls_port() const;
  void stop_tls();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qzv::testing
