#pragma once
// The 1 ms system timer resolution the frame loop asks for. Only Windows has such
// a setting; elsewhere the request is not granted and giving it back does nothing.
namespace qzv::timer_resolution {

// Asks for 1 ms; answers whether it was granted.
bool begin_1ms();
// Gives a granted resolution back.
void end_1ms();

}  // namespace qzv::timer_resolution
