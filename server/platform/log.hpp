#pragma once
// Named loggers ("qzv.trade", "qzv.builder", ...). Only warnings and errors reach
// the error stream unless QZV_DEBUG is set; the HTTP layer's logger ("qzv.http") writes at info. A thread
// of the log's own writes the lines, so a caller never waits for the stream; flush() waits for it.
#include <memory>
#include <spdlog/spdlog.h>
#include <string>

namespace qzv::log {

std::shared_ptr<spdlog::logger> get(const std::string& name);

}  // namespace qzv::log
