#include "platform/log.hpp"

#include <cstdlib>
#include <mutex>
#include <spdlog/sinks/stdout_sinks.h>

namespace qzv::log {

namespace {
bool debug_enabled() {
  const char* v = std::getenv("QZV_DEBUG");
  return v && *v && std::string(v) != "0";
}
}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  static std::mutex m;
  std::lock_guard lock(m);
  if (auto existing = spdlog::get(name)) return existing;
  static auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>(name, sink);
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %n: %v");
  // Only warnings and errors reach the error stream; the HTTP layer logs at info.
  if (debug_enabled())
    logger->set_level(spdlog::level::debug);
  else if (name == "qzv.http")
    logger->set_level(spdlog::level::info);
  else
    logger->set_level(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace qzv::log
