#pragma once
// A fake of the public charting websocket on a loopback TLS port, presenting a
// certificate (normally one of the test CA for the host name it plays). It
// speaks the service's framing ("~m~<length>~m~<payload>", the length in code
// points) at "/socket.io/websocket": it records every message a client sends,
// and once the client asked for its series (create_series) it plays a script
// of steps: messages as they are, frames gathered into one message, pauses,
// heartbeats whose echo it checks, heartbeats without end, a dropped connection.
// After the script it waits for the client to close.
//
// Every method may be called from the test thread while the fake runs.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/json_out.hpp"
#include "testing/test_ca.hpp"

namespace qzv::testing {

class FakeCharting {
 public:
  struct Step {
    enum class Kind { send, send_binary, pause, drop, heartbeat, heartbeats_every };
    Kind kind = Kind::send;
    std::string text;
    int ms = 0;
  };
  // One websocket message, sent as it is.
  static Step send(std::string text);
  static Step send_binary(std::string bytes);
  // These payloads framed, all in one message.
  static Step frames(const std::vector<std::string>& payloads);
  // {"m": m, "p": p} framed, one message.
  static Step message(const std::string& m, const json& p);
  static Step pause(int ms);
  // Cuts the connection (no closing handshake).
  static Step drop();
  // A framed heartbeat; the client must send it back unchanged within `ms`, or
  // the connection is dropped (as the service does).
  static Step heartbeat(const std::string& payload, int ms = 3000);
  // A heartbeat every `ms`, each echo awaited, until the client goes.
  static Step heartbeats_every(int ms);

  // "~m~<code points>~m~<payload>", written independently of the client's framing.
  static std::string frame(const std::string& payload);
  // The answer of `bars` daily bars from `first_ts` as `messages` websocket
  // messages of one framed "timescale_update" each (the benchmark's stream too).
  static std::vector<std::string> bar_messages(const std::string& cs, size_t bars, size_t messages,
                                               int64_t first_ts = 1700000000, int64_t step_s = 86400);

  explicit FakeCharting(IssuedCert cert);
  ~FakeCharting();
  FakeCharting(const FakeCharting&) = delete;
  FakeCharting& operator=(const FakeCharting&) = delete;

  void start();  // an ephemeral loopback port
  void stop();
  uint16_t port() const { return port_; }

  // The script every following connection plays.
  void script(std::vector<Step> steps);
  // The script of connections that ask for this full symbol ("CME_MINI:ES1!").
  void script_for(const std::string& symbol, std::vector<Step> steps);
  // The script of connections one of whose messages holds this text (the series
  // request's resolution, for one).
  void script_when(const std::string& text, std::vector<Step> steps);

  struct Connection {
    std::string target;
    std::map<std::string, std::string> headers;  // of the upgrade request
    std::vector<std::string> received;           // every message the client sent, as it came
    bool heartbeats_echoed = true;               // false once an echo was missing or wrong
    bool dropped = false;                        // cut by the fake
    bool closed_by_client = false;
    bool finished = false;
  };
  std::vector<Connection> connections() const;
  // Waits until `n` connections have finished.
  bool wait_finished(size_t n, std::chrono::milliseconds timeout) const;
  // TLS handshakes that failed (a client that refused the certificate).
  size_t handshake_failures() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace qzv::testing
