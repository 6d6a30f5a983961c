#pragma once
// The analytics window's market side: whether the station's own price of a market
// is live now (the one verdict the window's footer, the builder, the auto mode and
// the AI level alerts share, so that nothing rings on the simulator or on a
// stalled bridge), the window's live answer with the price path since its last
// poll, and small value readers the builder and the analytics services share.
//
// Everything here is pure: no network, no clock of its own (the caller passes
// now), no state. The feed verdict and the live answer run on the event loop and
// read a market state's print arrays through one snapshot, so the stamps and the
// prices they see come from one array generation.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_out.hpp"

namespace qzv::hub {
class SymbolState;
}

namespace qzv::analytics_days {

// The newest print may be at most this many seconds old.
inline constexpr int64_t LIVE_FRESH_S = 600;
// The measured feed lag corrects the stamp age only up to this many seconds either way.
inline constexpr int64_t LIVE_SKEW_MAX_S = 300;
// Prints looked at for one path.
inline constexpr size_t LIVE_PRINTS_MAX = 200000;

inline constexpr std::string_view NO_LIVE = "the station has no live %s feed right now";
inline constexpr std::string_view NO_SHARE_CONSENT = "no consent to the transfer to TradingView";
inline constexpr std::string_view NOT_A_ROOT = "%s is not an instrument of the station";

// (code, reason); both empty when the price is live.
struct FeedVerdict {
  std::string code;
  std::string reason;
  bool live() const { return code.empty(); }
};

// Whether the state's newest price is live now, and why not: "none", "off",
// "consent", "disconnected", "sim" or "stale" with the sentence the window shows.
// feed: the hub's feed status block; crypto: the stream's crypto block. A field
// that is missing or not exactly true counts as not so.
FeedVerdict feed_refusal(std::string_view root, const hub::SymbolState* state, const json& feed,
                         const json& crypto, int64_t now_ms);

// The live route's document: the verdict's refusal, or the newest price with the
// path since after_ms (0: a fresh start), followed by the share fields.
json live_answer(std::string_view root, const hub::SymbolState* state, int64_t after_ms, const json& feed,
                 const json& crypto, int64_t now_ms, const json& consent);

// {share: true} for a consent that is exactly true, else {share: false, shareReason}.
json share_fields(const json& consent);

// The price's way between two polls in at most four points: first, lowest,
// highest and last (each once, in the order they happened), non-finite prices
// skipped, a price equal to the one before left out.
std::vector<double> path(std::span<const double> prices, size_t start, size_t end);

// The state's measured feed lag in ms (positive when stamps lag), 0 without one.
int64_t lag_ms(const hub::SymbolState& state);
// Ms since the newest live print arrived, at least 0; empty when none arrived in
// this process.
std::optional<int64_t> seen_ms(const hub::SymbolState& state, int64_t now_ms);
// Age by the stamp with the lag (limited to LIVE_SKEW_MAX_S) taken out, at least 0.
int64_t stamp_age_ms(const hub::SymbolState& state, int64_t newest_stamp, int64_t now_ms);
// The age the verdict judges: the stamp age, raised to the arrival age when known.
int64_t arrival_age_ms(const hub::SymbolState& state, int64_t newest_stamp, int64_t now_ms);

// A positive finite price, or empty: 0, negatives, NaN, infinities, booleans,
// null and text that is no number are unknown; text holding a number counts.
std::optional<double> builder_pos(const json& value);

}  // namespace qzv::analytics_days
