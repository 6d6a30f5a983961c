#pragma once
// The event loop's tasks and worker jobs, under the names the app uses.
#include "platform/tasks.hpp"

namespace qzv::app {
using tasks::on_worker;
using tasks::sleep_for;
using tasks::Task;
using tasks::TaskSet;
}  // namespace qzv::app
