#pragma once
// The updater: the five steps the update task uses, in their order. Build it
// from the shell's settings; check the hub's manifest of the channel; download
// the package into a temporary folder and check its minisign signature with
// libsodium; run the verified package as the installer; restart the shell.
//
// Everything here blocks (HTTP, files, a child process): call it from the
// update task, never from the main thread. Nothing throws to the caller.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzv::shell {

namespace fs = std::filesystem;

// The account hub's two bases, the shipped one first; the server's channel
// probe asks the same two.
inline constexpr std::array<const char*, 2> UPDATE_HUB_URLS = {"https://hub.morvane.example/qzv",
                                                               "https://hub2.morvane.example/qzv"};
inline constexpr const char* LATEST_ROUTE = "/api/v1/version";
inline constexpr const char* STABLE_ROUTE = "/api/v1/version/stable";
// The manifest's key of the package for this build.
#ifdef _WIN32
inline constexpr const char* UPDATE_PLATFORM = "windows-x86_64";
#else
inline constexpr const char* UPDATE_PLATFORM = "linux-x86_64";
#endif

// A wait of more than this for the next data fails a request.
inline constexpr long READ_TIMEOUT_S = 60;
// Bounds of one package download: a transfer that takes longer, or a package
// that is larger, ends like a broken transfer.
inline constexpr std::chrono::milliseconds DOWNLOAD_TOTAL_TIMEOUT{30 * 60 * 1000};
inline constexpr uint64_t PACKAGE_MAX_BYTES = uint64_t{1} << 30;
// A manifest is a few hundred bytes; more is not read.
inline constexpr uint64_t MANIFEST_MAX_BYTES = 1 << 20;
inline constexpr size_t PUBLIC_KEY_TEXT_LEN = 152;
// The installer's switch for an update of an installed station.
inline constexpr const char* INSTALLER_UPDATE_SWITCH = "--update";
// The name of the updater's temporary folders: product, "-", version, then this.
inline constexpr const char* UPDATER_DIR_MARK = "-updater-";

// What a client of the updater is built with. Zero means no limit.
struct UpdateClientSettings {
  long low_speed_limit = 0;   // bytes per second ...
  long low_speed_time_s = 0;  // ... below which for this long the request fails
  std::chrono::milliseconds total_timeout{0};
  uint64_t max_bytes = 0;
};

// The client hook: the settings with the read time-out of 60 s (under one byte
// a second for 60 s).
UpdateClientSettings configure_update_client(UpdateClientSettings settings);

// The endpoints of a channel, in the order of the hubs: base + "/api/v1/version",
// with "/stable" appended on the stable channel.
std::vector<std::string> update_endpoints(const std::vector<std::string>& hubs, const std::string& channel);

// A version of whole numbers separated by dots ("1.9.113"); nullopt for
// anything else. Numbers keep their digits (no overflow), leading zeros dropped.
std::optional<std::vector<std::string>> parse_version(std::string_view text);
// Whether candidate is newer than running, compared number by number; false
// when either is not a version.
bool version_newer(std::string_view candidate, std::string_view running);

// https, or http to this computer (a hub run locally): the addresses the
// updater accepts for endpoints and packages.
bool acceptable_update_url(std::string_view url);

struct UpdateInfo {
  std::string version;
  std::string url;        // the package
  std::string signature;  // the whole text of the .minisig file
};

enum class CheckKind { update, none, error };
struct CheckResult {
  CheckKind kind = CheckKind::error;
  UpdateInfo info;    // for update
  std::string error;  // for error
};

// One HTTP answer of an endpoint: transport failure, or a status and body.
struct HttpAnswer {
  bool transport_ok = false;
  long status = 0;
  std::string body;
};
using HttpGet = std::function<HttpAnswer(const std::string& url)>;

// The walk over the endpoints: a transport failure, a status outside 2xx or a
// JSON manifest without a version moves on; 204 is no update; a manifest with
// a newer version is the update (no entry for the platform: no update); one not
// newer is no update; a 2xx answer that is not JSON ends with an error; no
// endpoint left is an error.
CheckResult check_manifests(const std::vector<std::string>& endpoints, const HttpGet& get,
                            std::string_view running_version, std::string_view platform = UPDATE_PLATFORM);

// A minisign public key.
struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};
// The 152-character base64 text of a public-key file (comment line and key line).
std::optional<PublicKey> decode_public_key(std::string_view text);

struct VerifyResult {
  bool ok = false;
  std::string error;
};
// Checks the file against the text of its .minisig file: the algorithm "Ed"
// (the file signed itself) or "ED" (its BLAKE2b-512 signed), the key id, the
// signature and the global signature over the signature and trusted comment.
VerifyResult verify_minisign(const PublicKey& key, const fs::path& file, std::string_view signature_text);

struct DownloadCallbacks {
  // Once per received piece: its length and the length header when present.
  std::function<void(uint64_t length, std::optional<uint64_t> header)> progress;
  // Once, after the last piece of a complete transfer.
  std::function<void()> finish;
  // Polled during the transfer; true aborts it.
  std::function<bool()> cancelled;
};
struct DownloadResult {
  bool ok = false;
  std::string error;
};
// Streams the answer of url into the file. An answer outside 2xx, a broken or
// stalled transfer, the total time-out or the size cap are errors.
DownloadResult download_to_file(const std::string& url, const UpdateClientSettings& settings, const fs::path& file,
                                const DownloadCallbacks& callbacks);
// One GET of a manifest endpoint with the settings (body capped at max_bytes).
HttpAnswer http_get(const std::string& url, const UpdateClientSettings& settings);

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string public_key;  // the base64 text; empty in a build without a key
  std::string running_version;
  std::string platform = UPDATE_PLATFORM;
  fs::path temp_root;  // where the temporary folders go
  uint64_t max_bytes = PACKAGE_MAX_BYTES;
  std::chrono::milliseconds total_timeout = DOWNLOAD_TOTAL_TIMEOUT;
  long read_timeout_s = READ_TIMEOUT_S;
};

struct Package {
  fs::path folder;  // the temporary folder holding it
  fs::path file;
};
struct PackageResult {
  std::optional<Package> package;
  std::string error;
};
struct InstallResult {
  bool ok = false;
  std::string error;
};

class Updater {
 public:
  // Fails (nullopt) without a usable public key or with an endpoint that is
  // not acceptable.
  static std::optional<Updater> build(UpdaterConfig config);

  CheckResult check() const;
  // Downloads into a new folder "<product>-<version>-updater-<random>" under the
  // temporary root, then checks the signature. The folder is gone on an error.
  PackageResult download(const UpdateInfo& info, const DownloadCallbacks& callbacks) const;
  // Marks the package executable and runs it with "--update" and the args,
  // waiting for its end: exit status 0 is success.
  static InstallResult install(const Package& package, const std::vector<std::string>& args);
  // Replaces this process with a new start of its own program, with argv0 and
  // the args; returns only when that failed.
  static void restart(const std::string& argv0, const std::vector<std::string>& args);

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, PublicKey key) : config_(std::move(config)), key_(key) {}
  UpdateClientSettings client() const;
  UpdaterConfig config_;
  PublicKey key_;
};

}  // namespace qzv::shell
