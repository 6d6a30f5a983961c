#pragma once
// A fake Bookmap bridge script for tests: it connects to the station's Bookmap
// listener on loopback and writes the bridge's messages, one JSON object per line
// (instrument, trade, depth_batch, heartbeat, hello). Bookmap's bridge never reads
// anything from the station; the fake only watches for the connection's end.
//
// Blocking calls on the test thread; nothing here is thread-safe.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_out.hpp"

namespace qzv::testing {

class FakeBookmap {
 public:
  // One book update of a depth batch; size 0 or none removes the level.
  struct Level {
    bool bid = true;
    int64_t price_level = 0;
    std::optional<int64_t> size_level;
  };

  FakeBookmap() = default;
  ~FakeBookmap();
  FakeBookmap(const FakeBookmap&) = delete;
  FakeBookmap& operator=(const FakeBookmap&) = delete;

  // Connects to 127.0.0.1:port, retrying until the timeout; false when nothing accepted.
  bool connect(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();
  bool connected() const { return fd_ >= 0; }

  // The protocol's messages; each answers whether the line was written.
  bool instrument(const std::string& alias, const std::string& full_name, double pips, double size_mult = 1.0,
                  std::optional<double> instrument_mult = std::nullopt);
  // ts as Bookmap sends it: seconds with fractions, ms or ns.
  bool trade(const std::string& alias, double price_level, double size_level, bool bid, const json& ts);
  bool depth_batch(const std::string& alias, const std::vector<Level>& updates, const json& ts);
  bool heartbeat(const json& ts);
  bool hello(const std::string& version, const std::string& stamp);
  // Any object or raw text as one line.
  bool send(const json& message);
  bool send_line(const std::string& line);

  // True when the station closed the connection within the timeout.
  bool wait_closed(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

}  // namespace qzv::testing
