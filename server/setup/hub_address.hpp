#pragma once
// The account hub address of the setup dialog and the sign-in page: checking a
// typed address, probing whether a hub answers there, and taking it over in the
// running server. Sign-in proofs, the sync and the phone tunnel travel to this
// address, so plain http is accepted only for this computer itself (a hub run
// locally for development); every other address must be https.
//
// probe_hub blocks for up to its time-out: call it from a worker thread.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "platform/host_check.hpp"
#include "platform/json_out.hpp"

namespace qzv::auth {
class AuthManager;
}

namespace qzv::hub_address {

// The longest address accepted, in characters after trimming.
inline constexpr size_t HUB_URL_MAX = 200;
// The address the station ships with (the built-in default of qzv_hub_url).
inline constexpr std::string_view DIST_HUB_URL = config::DEFAULT_HUB_URL;
// The two known hubs, the shipped one first; the release probe asks the same two.
inline constexpr std::array<std::string_view, 2> KNOWN_HUB_URLS = {
    DIST_HUB_URL, "https://hub2.morvane.example/qzv"};

inline constexpr double PROBE_TIMEOUT_S = 6.0;
inline constexpr std::string_view VERSION_ROUTE = "/api/v1/version";
// Longest version answer read; a real one is a few dozen bytes.
inline constexpr size_t PROBE_MAX_BYTES = 1u << 20;
// Longest failure description a probe answers, in characters.
inline constexpr size_t PROBE_ERROR_MAX = 200;

// Refusals of an address.
inline constexpr std::string_view TXT_NO_ADDRESS = "no address given";
inline constexpr std::string_view TXT_TOO_LONG = "address is too long";
inline constexpr std::string_view TXT_NEEDS_HTTPS = "address has to start with https://";
inline constexpr std::string_view TXT_NOT_SERVER = "that is not a server address";
inline constexpr std::string_view TXT_NO_QUERY = "no query or fragment, just the address";
// Probe failures.
inline constexpr std::string_view TXT_NOT_A_HUB = "answered, but not like a QZV hub";
inline constexpr std::string_view TXT_SERVER_ANSWERED = "server answered %s";
inline constexpr std::string_view TXT_NOT_JSON = "something answered there, but it is not a QZV server";
inline constexpr std::string_view TXT_NOT_OBJECT = "the answer is not a JSON object";
// The switch refused because the probe failed without a text of its own.
inline constexpr std::string_view TXT_NO_ANSWER = "no answer from that address";

struct CleanResult {
  bool ok = false;
  std::string url;    // the trimmed address without trailing "/", case kept
  std::string error;  // one of the refusals above
};

// Checks a typed address (any JSON value: a text as written, null as empty, any
// other value as its JSON text), in this order: empty after trimming white space
// and trailing "/"; longer than HUB_URL_MAX; a scheme other than https or http;
// no host or a blank anywhere; a query or fragment ("?" or "#" anywhere); http
// to a host that is not this computer (TXT_NEEDS_HTTPS).
CleanResult clean_hub_url(const json& value);

// localhost, 127.0.0.0/8 or ::1 (brackets allowed), compared without case.
using host_check::is_loopback_host;

struct ProbeResult {
  bool ok = false;
  std::string version;  // when ok
  std::string error;    // when !ok: a short English sentence
  // {"ok": true, "version": ...} or {"ok": false, "error": ...}
  json to_json() const;
};

// GET <url>/api/v1/version (Accept: application/json): ok with the answer's
// `version` when it is a non-empty text. Never throws.
ProbeResult probe_hub(const std::string& url, double timeout_s = PROBE_TIMEOUT_S);

// The current setting qzv_hub_url without trailing "/".
std::string current_url(const config::Settings& settings);
// {"ok": true, "url", "shipped", "default", "known"}
json hub_state(const config::Settings& settings);

// Whether a JSON value counts as set: true, a non-zero number, a non-empty text,
// array or object.
bool truthy(const json& value);

// Takes a checked address over at once: the running setting, then new hub and
// sync clients of the sign-in manager (calls under way keep theirs). Writing it
// back to config.json is the caller's next step.
void take_over(config::Settings& settings, auth::AuthManager& auth, const std::string& url);

}  // namespace qzv::hub_address
