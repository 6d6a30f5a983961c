#pragma once
// The float text of pyfmt written into a buffer of the caller's own, for writers
// that fill a buffer instead of appending to a string.
#include <cstddef>

namespace qzv::pyfmt {

// The most characters write_float_repr writes.
inline constexpr size_t FLOAT_REPR_MAX = 32;
// float_repr(v) written at buf (room for FLOAT_REPR_MAX characters); answers its length.
size_t write_float_repr(char* buf, double v);

}  // namespace qzv::pyfmt
