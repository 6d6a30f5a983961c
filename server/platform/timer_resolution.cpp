#include "platform/timer_resolution.hpp"

namespace qzv::timer_resolution {

bool begin_1ms() { return false; }
void end_1ms() {}

}  // namespace qzv::timer_resolution
