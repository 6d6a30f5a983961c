#pragma once
// Header only. Captures what one named logger writes while the capture lives, one
// "<level> <message>" line per record, each ended by "\n" on every system
// (spdlog ends a line with "\r\n" on Windows).
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include "platform/log.hpp"

namespace qzv::testing {

struct LogCapture {
  explicit LogCapture(std::string logger = "qzv.builder") : name(std::move(logger)) {
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, "\n"));
    log::get(name)->sinks().push_back(sink);
  }
  ~LogCapture() {
    auto& s = log::get(name)->sinks();
    s.erase(std::remove(s.begin(), s.end(), sink), s.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() {
    log::get(name)->flush();
    return out.str();
  }

  std::string name;
  std::ostringstream out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
};

}  // namespace qzv::testing
