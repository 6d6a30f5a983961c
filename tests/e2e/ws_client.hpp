#pragma once
// A small blocking websocket client for the end-to-end tests: one window on the
// server's /ws on loopback, reads that give up after a timeout.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_out.hpp"

namespace qzv::e2e {

class WsWindow {
 public:
  // Connects and handshakes; a cookie, when given, goes with the upgrade request.
  // Throws when the server does not take the connection.
  explicit WsWindow(int port, const std::string& cookie = {});
  ~WsWindow();
  WsWindow(const WsWindow&) = delete;
  WsWindow& operator=(const WsWindow&) = delete;

  void send(const std::string& text);

  // The next message, or nullopt when none came in time or the connection failed
  // (the window is then unusable).
  std::optional<json> read(std::chrono::milliseconds timeout);

  // Reads until a message of the type arrives; the others are kept in seen().
  std::optional<json> until(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  std::vector<json>& seen() { return seen_; }
  // The last message until() passed over, as text for a failure message ("" when none).
  std::string last_seen() const { return seen_.empty() ? "" : seen_.back().dump(); }

 private:
  struct Connection;
  std::unique_ptr<Connection> conn_;
  std::vector<json> seen_;
};

}  // namespace qzv::e2e
