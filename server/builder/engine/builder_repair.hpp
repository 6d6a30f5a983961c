#pragma once
// The one-time repair of strategies stored before the AI research node was retired.
// Pure functions: the builder service applies them at its first start.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "builder/engine/builder.hpp"

namespace qzv::builder {

inline const std::vector<std::string> REPAIR_CODES = {"untick", "unused", "example", "skipped"};

inline constexpr const char* REPAIR_NOTE_EXAMPLE =
    "QZV 1.9.109: retired AI research removed - rewired like the complex example since 1.9.108 (the custom AI "
    "alone confirms).";
inline constexpr const char* REPAIR_NOTE_EMPTY = "QZV 1.9.109: retired AI research removed (it was empty since 1.9.108).";
inline constexpr const char* REPAIR_NOTE_EXAMPLE_OFF =
    "QZV 1.9.109: retired AI research removed - rewired like the complex example since 1.9.108 (the custom AI "
    "alone confirms); its Alerts were switched off - switch them on again if you want them.";
inline constexpr const char* REPAIR_EVENT_TITLE = "Builder: Alerts off for '%s'";
// The complex example's AI note before the research node was retired.
inline constexpr const char* OLD_NOTE_AI =
    "AI: the custom AI runs every 15 min in RTH and when price reaches VAH; it confirms with bias short and "
    "confidence 0.6+, or the research scalp bias is short.";

// The repaired copy and its change codes (untick, unused, example; or skipped alone).
std::pair<json, std::vector<std::string>> repair_retired(const json& strategy, const Engine* eng = nullptr);
// The notes with the repair line, or null when no line is to be added.
json repair_notes(const json& notes, const std::vector<std::string>& codes, const json& strategy, bool switched_off,
                  const Engine* eng = nullptr);
// The system event telling the user that the repair switched the alerts off.
json repair_event(const json& strategy, int64_t now);

// "l" and one more than the highest "l<digits>" id, or "lr<n>" when that cannot be
// used; computed on the digit string so that 23-digit ids work.
std::string _next_link_id(const json& links, const json& current);

}  // namespace qzv::builder
