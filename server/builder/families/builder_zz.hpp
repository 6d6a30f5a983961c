#pragma once
// The zigzag node family: one leg of the history and the trend regime with its
// pullback and setup levels, computed by the zigzag port over the closed bars of the
// node's timeframe.
//
// House: builder/families/, the node families; they include the engine and the ports only.
#include <cstdint>
#include <string>

#include "builder/engine/builder.hpp"

namespace qzv::builder_zz {

inline constexpr const char* PORT_KEY = "zzx";
inline constexpr int ZZ_WARM = 120, ZZ_TAIL = 600, ZZ_ROWS_MAX = 5000;
inline constexpr int64_t PHASE_SPAN_MS = 32400000, SCOPE_SPAN_MS = 90000000;

// Rows a scope node asks for on its timeframe.
int64_t _rows_scope(const json& params, const std::string& tf);

const builder::Family& zigzag_family();

}  // namespace qzv::builder_zz
