#pragma once
// The setup dialog's half of the release channel: the choice in the update
// channel file (which the desktop shell reads once at its start, so a change
// applies at the next start), and a probe that asks the account hubs which
// releases are current on each channel, as information only.
//
// The probe asks the fixed UPDATE_HUBS, never the address set for sign-in. It
// blocks for up to a few seconds per hub: call ProbeCache::probe, state and
// save_choice from worker threads.
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_out.hpp"
#include "setup/hub_address.hpp"

namespace qzv::update_channel {

namespace fs = std::filesystem;

inline constexpr std::string_view APPLIES_AT = "next start";
// The hubs the shell's updater asks, in order (the known hub addresses).
inline constexpr std::array<std::string_view, 2> UPDATE_HUBS = hub_address::KNOWN_HUB_URLS;
inline constexpr std::string_view LATEST_ROUTE = "/api/v1/version";
inline constexpr std::string_view STABLE_ROUTE = "/api/v1/version/stable";
inline constexpr double PROBE_TIMEOUT_S = 4.0;
inline constexpr size_t PROBE_MAX_BYTES = 65536;
inline constexpr double PROBE_TTL_S = 600.0;
inline constexpr double PROBE_FAIL_TTL_S = 60.0;

// Tests point the probe at loopback fakes: the test seam's non-blank address
// QZV_UPDATE_HUBS replaces UPDATE_HUBS by its blank-separated addresses
// (platform/net_seam.hpp). qzv-server installs no seam and reads no such variable.
inline constexpr const char* TEST_HUBS_ENV = "QZV_UPDATE_HUBS";

inline constexpr std::string_view TXT_BODY_NOT_JSON = "the body has to be JSON";
inline constexpr std::string_view TXT_BAD_CHANNEL = "channel must be 'stable' or 'latest'";
inline constexpr std::string_view TXT_NOT_SAVED = "the choice could not be saved (%s)";
inline constexpr std::string_view TXT_NO_HUB = "no hub address";
inline constexpr std::string_view TXT_HUB_ANSWERED = "the hub answered %s";
inline constexpr std::string_view TXT_NOT_REACHABLE = "hub not reachable (%s)";

// The hubs the probe asks in this process (UPDATE_HUBS or the test override).
std::vector<std::string> update_hubs();

// {"ok": true, "channel", "stored", "installed", "appliesAt"} of the file. Never throws.
json state(const fs::path& file);

struct SaveResult {
  bool ok = false;
  std::string error;  // TXT_NOT_SAVED filled with the kind of the failure
};
// Writes "stable" or "latest" exactly (side file, then replace); any other word
// is refused with TXT_BAD_CHANNEL before the file is touched. Never throws.
SaveResult save_choice(std::string_view channel, const fs::path& file);

// One GET as the probe makes it (status, body; throws auth::HubError of the
// network kind when no answer came). Replaceable for tests.
struct ReleaseAnswer {
  int status = 0;
  std::string body;
};
using ReleaseGet = std::function<ReleaseAnswer(const std::string& url)>;
// The real one: Accept application/json, User-Agent "qzv/<version>",
// PROBE_TIMEOUT_S, at most PROBE_MAX_BYTES of the body.
ReleaseAnswer release_get(const std::string& url);

// Asks both release routes of the hubs and answers the probe answer
// ({"ok": true, "latest", ["latestState"], "stable", "stableState",
// ["stableStatus"], "hub", ["stableHub"]} or {"ok": false, "error"}). Never throws.
json probe_hubs(const std::vector<std::string>& hubs, const ReleaseGet& get = release_get);

// The probe with its cache: a successful answer holds for PROBE_TTL_S, a failed
// one for PROBE_FAIL_TTL_S, per list of hubs; one probe runs at a time, and a
// caller that waited for it takes its answer. Every caller gets its own copy.
class ProbeCache {
 public:
  using Clock = std::function<double()>;  // seconds; the steady clock when empty
  explicit ProbeCache(Clock clock = {}, ReleaseGet get = {});

  json probe(const std::vector<std::string>& hubs);

 private:
  struct Entry {
    double began = 0;
    std::string key;
    json answer;
  };
  double now() const;
  std::shared_ptr<const Entry> fresh(const std::string& key) const;

  Clock clock_;
  ReleaseGet get_;
  std::mutex gate_;                  // one probe at a time
  mutable std::mutex entry_mu_;      // guards the pointer only
  std::shared_ptr<const Entry> entry_;
};

}  // namespace qzv::update_channel
