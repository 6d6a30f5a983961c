/*
 * Finds, downloads, verifies and runs an update package, and can then replace the running shell
 * with a new start of itself. Updater::build makes an Updater only from a readable public key and
 * acceptable endpoints. From there a caller goes in order: check asks the endpoints through
 * http_get and yields an UpdateInfo, download turns that into a Package on disk once
 * verify_minisign has accepted it, install runs the file, and restart executes the shell again.
 * Failures travel as result values with a short text. On success the package's folder belongs to
 * the caller, while download removes it on failure.
 */
#include "updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "shell_config.hpp"
#include "json_depth.hpp"

// POSIX leaves the declaration of this variable to the program. install passes it on, so the
// installer runs with the shell's own environment.
extern char** environ;

namespace qzv::shell {

namespace {

using json = nlohmann::ordered_json;

// Manifests come from outside: nesting deeper than this is refused before the
// recursive parser sees it.
constexpr int MANIFEST_MAX_DEPTH = 32;

// Changes ASCII letters only, so the result does not depend on the locale and other bytes stay as
// they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// A transfer that stays below 1 byte per second for READ_TIMEOUT_S seconds is ended by curl. That
// makes it a read time-out: a slow but moving transfer is not stopped by it, for that there is the
// total time-out.
UpdateClientSettings configure_update_client(UpdateClientSettings settings) {
  settings.low_speed_limit = 1;
  settings.low_speed_time_s = READ_TIMEOUT_S;
  return settings;
}

// One address per hub, in the order of the hubs, which is also the order in which they are asked.
// Any channel other than exactly "stable" gets the latest route.
std::vector<std::string> update_endpoints(const std::vector<std::string>& hubs, const std::string& channel) {
  std::vector<std::string> out;
  for (const std::string& base : hubs)
    out.push_back(base + (channel == "stable" ? STABLE_ROUTE : LATEST_ROUTE));
  return out;
}

// Splits at the dots and keeps each number as a digit string without leading zeros, so "1.09.112"
// becomes "1", "9", "112". Nothing is converted to an integer, so no number can overflow. An empty
// text, "1." and "1..2" are refused because each has an empty part.
std::optional<std::vector<std::string>> parse_version(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The limit of 20 digits applies before leading zeros are dropped, so zeros cannot be used to
    // make a part longer.
    if (part.empty() || part.size() > 20) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    size_t nz = part.find_first_not_of('0');
    // A part of zeros alone becomes a single "0". version_newer depends on this form: it compares
    // lengths first, and "007" must not look larger than "12".
    parts.emplace_back(nz == std::string_view::npos ? std::string_view("0") : part.substr(nz));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// If either text is not a version the answer is false, so a manifest with an odd version offers no
// update instead of failing the check.
bool version_newer(std::string_view candidate, std::string_view running) {
  auto a = parse_version(candidate), b = parse_version(running);
  if (!a || !b) return false;
  size_t n = std::max(a->size(), b->size());
  for (size_t i = 0; i < n; ++i) {
    // A missing number counts as 0: "1.10" equals "1.10.0".
    std::string x = i < a->size() ? (*a)[i] : "0", y = i < b->size() ? (*b)[i] : "0";
    // Without leading zeros the longer number is the larger one: "112" beats "99", which plain
    // text order would get wrong. With equal lengths text order and number order agree, as for
    // "113" and "112".
    if (x.size() != y.size()) return x.size() > y.size();
    if (x != y) return x > y;
  }
  return false;
}

// https is accepted for any host, plain http only for the machine itself, which the tests need.
// The build checks the endpoints with this, and download_to_file checks the package address that
// came from the manifest.
bool acceptable_update_url(std::string_view url) {
  std::string u = lower(url);
  if (u.rfind("https://", 0) == 0) return u.size() > 8;
  if (u.rfind("http://", 0) != 0) return false;
  std::string rest = u.substr(7);
  // The host ends at the first "/", "?" or "#", so a loopback name later in the address, as in a
  // path or query, does not count.
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = host.rfind('@'); at != std::string::npos) return false;  // no credentials in a hub address
  if (!host.empty() && host[0] == '[') {
    return host.rfind("[::1]", 0) == 0;
  }
  // Drops the port. This comes after the bracket case, because an IPv6 address has colons of its
  // own.
  host = host.substr(0, host.find(':'));
  if (host == "localhost") return true;
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host.substr(4)) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 2;
}

// Asks the endpoints in order until one settles the matter. A failed transfer, a status outside
// 2xx, or a document without a usable version moves on to the next one. A 204, broken JSON or any
// manifest with a version ends the walk, even when the result is that there is no update. The
// getter is passed in, so this logic needs no network.
CheckResult check_manifests(const std::vector<std::string>& endpoints, const HttpGet& get,
                            std::string_view running_version, std::string_view platform) {
  for (const std::string& url : endpoints) {
    HttpAnswer a = get(url);
    if (!a.transport_ok || a.status < 200 || a.status > 299) continue;
    if (a.status == 204) return {CheckKind::none, {}, {}};
    // The depth is checked on the text, before parsing. A document that is too deep is made to
    // look discarded, so it takes the same path as one that is not JSON.
    json doc = json_depth_within(a.body, MANIFEST_MAX_DEPTH) ? json::parse(a.body, nullptr, false) : json(json::value_t::discarded);
    if (doc.is_discarded()) return {CheckKind::error, {}, "the manifest is not JSON"};
    if (!doc.is_object()) continue;
    auto v = doc.find("version");
    if (v == doc.end() || !v->is_string() || v->get<std::string>().empty()) continue;
    const std::string version = v->get<std::string>();
    // The version names a folder later on: only a real version counts.
    if (!version_newer(version, running_version)) return {CheckKind::none, {}, {}};
    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object()) return {CheckKind::none, {}, {}};
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object()) return {CheckKind::none, {}, {}};
    auto u = entry->find("url");
    auto s = entry->find("signature");
    // A newer version whose platform entry lacks the address or the signature counts as no update:
    // without a signature the package could not be verified later.
    if (u == entry->end() || !u->is_string() || s == entry->end() || !s->is_string()) return {CheckKind::none, {}, {}};
    // The address is handed on as it stands in the manifest; whether it is acceptable is decided
    // in download_to_file, before a file is made.
    return {CheckKind::update, UpdateInfo{version, u->get<std::string>(), s->get<std::string>()}, {}};
  }
  return {CheckKind::error, {}, "no endpoint answered with a manifest"};
}

// ---------------------------------------------------------------------------
// Signatures

namespace {

std::optional<std::string> base64_decode(std::string_view text) {
  // Four characters give three bytes; the extra 3 cover a last group that is not full. The string
  // is cut to the real length at the end.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Because an end pointer is passed, sodium stops at the first character it cannot read and still
  // reports success. Without this comparison "AAAA" followed by other text would pass as valid.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

// Takes both line endings: "a\r\nb\n" gives "a" and "b". A final line break adds no empty line,
// while empty lines in the middle are kept, so the fixed line positions used by the callers hold.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// sodium_init returns 0 the first time, 1 if it was done before and a negative value on failure.
// The static makes it run once, also when several threads arrive together.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The space at the end belongs to the prefix. What follows it is part of the text under the global
// signature, so one character more or less here would make every global check fail.
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

}  // namespace

// The text is a whole minisign key file once more in base64: a comment line, then the key line,
// itself base64. The inner 42 bytes are "Ed", 8 bytes of key id and 32 bytes of key.
std::optional<PublicKey> decode_public_key(std::string_view text) {
  if (text.size() != PUBLIC_KEY_TEXT_LEN || !sodium_ready()) return std::nullopt;
  std::optional<std::string> file = base64_decode(text);
  if (!file) return std::nullopt;
  std::vector<std::string> lines = split_lines(*file);
  if (lines.size() < 2) return std::nullopt;
  std::optional<std::string> raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::nullopt;
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

// A signature file has four lines: a comment that is not signed, the signature, the trusted
// comment and the global signature. The form and the key id are checked first, which costs little;
// the package is read only after that. Both the package signature and the global one must match.
VerifyResult verify_minisign(const PublicKey& key, const fs::path& file, std::string_view signature_text) {
  if (!sodium_ready()) return {false, "the signature library did not start"};
  std::vector<std::string> lines = split_lines(signature_text);
  if (lines.size() < 4) return {false, "the signature is not a minisign signature"};
  std::optional<std::string> sig = base64_decode(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (!sig || sig->size() != 74) return {false, "the signature is not a minisign signature"};
  const std::string alg = sig->substr(0, 2);
  // "ED" signs a hash of the file, "Ed" the file itself. The two differ only in the case of the
  // second letter, so this comparison must stay exact.
  if (alg != "Ed" && alg != "ED") return {false, "unknown signature algorithm"};
  // The key id is only a label for finding the key, so a match proves nothing yet. It is compared
  // to give a clearer message than a signature that does not match.
  if (sodium_memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return {false, "signed with another key"};
  if (lines[2].rfind(TRUSTED_PREFIX, 0) != 0) return {false, "the signature has no trusted comment"};
  const std::string comment = lines[2].substr(TRUSTED_PREFIX.size());
  std::optional<std::string> global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return {false, "the signature has no global signature"};
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  std::ifstream in(file, std::ios::binary);
  if (!in) return {false, "the package cannot be read"};
  std::vector<char> buf(1 << 16);
  // Starts as a failure; only a verification that returns 0 changes that.
  int bad = -1;
  if (alg == "ED") {
    crypto_generichash_state st;
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // minisign's hashed form uses BLAKE2b with the full 64 bytes, which is sodium's maximum. A
    // shorter hash would not match any signature.
    crypto_generichash_init(&st, nullptr, 0, sizeof hash);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // The last read usually comes up short and sets the stream's fail state, yet its bytes are
      // in the buffer. Going by gcount and not by the stream state keeps the file's tail in the
      // hash.
      if (in.gcount() > 0)
        crypto_generichash_update(&st, reinterpret_cast<unsigned char*>(buf.data()), static_cast<size_t>(in.gcount()));
    }
    // The loop ends both at the end of the file and on a read error. Only bad() tells them apart,
    // so a disk error is not reported as a wrong signature.
    if (in.bad()) return {false, "the package cannot be read"};
    crypto_generichash_final(&st, hash, sizeof hash);
    bad = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, key.key.data());
  } else {
    // The legacy form signs the file itself, so all of it is needed at once:
    // mapped, not copied (a package may be up to the size cap).
    in.close();
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {false, "the package cannot be read"};
    struct stat info {};
    if (fstat(fd, &info) != 0) {
      ::close(fd);
      return {false, "the package cannot be read"};
    }
    const size_t size = static_cast<size_t>(info.st_size);
    // An empty file cannot be mapped, as mmap refuses a length of 0, so it gets no mapping and is
    // verified through EMPTY with size 0. The mapping outlives the descriptor, which can be closed
    // right away.
    void* data = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    ::close(fd);
    if (size > 0 && data == MAP_FAILED) return {false, "the package cannot be read"};
    static const unsigned char EMPTY = 0;
    bad = crypto_sign_verify_detached(sig_bytes, size > 0 ? static_cast<const unsigned char*>(data) : &EMPTY, size,
                                      key.key.data());
    if (size > 0) munmap(data, size);
  }
  if (bad != 0) return {false, "the signature does not match the package"};
  // The global signature covers the 64 signature bytes followed by the comment's text. That ties
  // the comment to this one signature, so a comment from another release cannot be put beside it.
  std::string signed_global(sig->substr(10, 64) + comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_global.data()), signed_global.size(),
                                  key.key.data()) != 0)
    return {false, "the global signature does not match"};
  return {true, {}};
}

// ---------------------------------------------------------------------------
// HTTP

namespace {

// curl's global setup must run before the first handle is made. The static in new_client sees to
// that and does it once for the process.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Settings shared by the manifest request and the download. A value of 0 in the settings leaves
// that limit unset. curl copies the strings it is given, so the address and the temporary for the
// user agent need not outlive these calls. The caller must clean up the handle.
CURL* new_client(const std::string& url, const UpdateClientSettings& s) {
  static CurlGlobal global;
  CURL* h = curl_easy_init();
  if (!h) return nullptr;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The update runs beside other threads, where curl must not use signals for its time-outs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, (std::string(PRODUCT_NAME) + "/" + SHELL_VERSION).c_str());
  if (s.low_speed_time_s > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, s.low_speed_limit);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, s.low_speed_time_s);
  }
  if (s.total_timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.total_timeout.count()));
  // curl can apply this only when the size is known from the answer. For an answer without a
  // length the write callbacks count the bytes themselves.
  if (s.max_bytes > 0) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(s.max_bytes));
  // Loopback addresses in the tests must not go through a proxy of the machine.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  return h;
}

struct GetState {
  std::string body;
  uint64_t cap = 0;
};

// Returning less than was delivered makes curl end the transfer with an error. A manifest over the
// cap therefore looks like a failed request, and check_manifests goes on to the next endpoint. A
// body of exactly the cap is accepted, and a cap of 0 means no limit.
size_t keep_body(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<GetState*>(user);
  size_t len = size * n;
  if (st->cap > 0 && st->body.size() + len > st->cap) return 0;
  st->body.append(data, len);
  return len;
}

// Lives on the stack of download_to_file for one transfer and owns neither the handle nor the
// file. error holds a reason found by write_piece, which is more exact than curl's own code for
// it.
struct Transfer {
  CURL* handle = nullptr;
  std::FILE* out = nullptr;
  const DownloadCallbacks* callbacks = nullptr;
  uint64_t max_bytes = 0;
  uint64_t got = 0;
  std::string error;
};

size_t write_piece(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  // Looked at before anything is written, so the body of an answer outside 2xx does not end up in
  // the package file.
  if (status < 200 || status > 299) {
    t->error = "the package request was answered with " + std::to_string(status);
    return 0;
  }
  // Stays at -1 when the answer gives no length; progress then gets no total.
  curl_off_t header = -1;
  curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &header);
  if (t->max_bytes > 0) {
    if (header > 0 && static_cast<uint64_t>(header) > t->max_bytes) {
      t->error = "the package is larger than the limit";
      return 0;
    }
    // Counts what really arrives, for answers that announce no length or too small a one. It is
    // checked before writing, so the file does not grow past the limit.
    if (t->got + len > t->max_bytes) {
      t->error = "the package is larger than the limit";
      return 0;
    }
  }
  if (len > 0 && std::fwrite(data, 1, len, t->out) != len) {
    t->error = "the package could not be written";
    return 0;
  }
  t->got += len;
  if (t->callbacks->progress)
    t->callbacks->progress(len, header >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(header)) : std::nullopt);
  return len;
}

// curl calls this regularly, also while no data arrives, so a cancel takes effect during a stall
// too. A value other than 0 ends the transfer.
int transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->callbacks->cancelled && t->callbacks->cancelled() ? 1 : 0;
}

}  // namespace

// transport_ok says that an answer was received in full, whatever its status; judging the status
// is left to the caller. On failure the body stays empty, so a part of a manifest is never handed
// on.
HttpAnswer http_get(const std::string& url, const UpdateClientSettings& settings) {
  HttpAnswer a;
  CURL* h = new_client(url, settings);
  if (!h) return a;
  GetState st;
  st.cap = settings.max_bytes;
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  if (curl_easy_perform(h) == CURLE_OK) {
    a.transport_ok = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    a.body = std::move(st.body);
  }
  // curl does not copy the header list, so it must live until the request is over.
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return a;
}

// Writes the package into a new file and reports success only if it arrived whole and was written
// out. On failure a partial file may stay behind; Updater::download removes the folder around it.
DownloadResult download_to_file(const std::string& url, const UpdateClientSettings& settings, const fs::path& file,
                                const DownloadCallbacks& callbacks) {
  if (!acceptable_update_url(url)) return {false, "the package address is not acceptable"};
  // O_EXCL makes this fail if something already has that name, a link included, so an existing
  // file is neither followed nor overwritten. Only the owner can read it, and it cannot be
  // executed until install changes that.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {false, "the package file could not be created"};
  std::FILE* out = fdopen(fd, "wb");
  if (!out) {
    ::close(fd);
    return {false, "the package file could not be created"};
  }
  Transfer t;
  t.out = out;
  t.callbacks = &callbacks;
  t.max_bytes = settings.max_bytes;
  CURL* h = new_client(url, settings);
  if (!h) {
    std::fclose(out);
    return {false, "no HTTP client"};
  }
  t.handle = h;
  // A status of 400 or more ends the request without handing over a body. Other statuses outside
  // 2xx are caught in write_piece, or after the transfer if there was no body.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_piece);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, transfer_info);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  const bool closed = std::fflush(out) == 0 && std::fclose(out) == 0;
  if (rc != CURLE_OK) {
    // A reason set by write_piece goes first: curl would only say that writing failed, even when
    // the package was too large.
    if (t.error.empty()) {
      t.error = rc == CURLE_FILESIZE_EXCEEDED ? "the package is larger than the limit"
                : rc == CURLE_HTTP_RETURNED_ERROR ? "the package request was answered with " + std::to_string(status)
                                                  : std::string("the transfer failed: ") + curl_easy_strerror(rc);
    }
    return {false, t.error};
  }
  // With an empty body write_piece is not called, so its check of the status did not happen; it is
  // made good here.
  if (status < 200 || status > 299) return {false, "the package request was answered with " + std::to_string(status)};
  if (!closed) return {false, "the package could not be written"};
  if (callbacks.finish) callbacks.finish();
  return {true, {}};
}

// ---------------------------------------------------------------------------
// Updater

std::optional<Updater> Updater::build(UpdaterConfig config) {
  // nullopt means that this shell has no updater at all. A key that cannot be read, an empty list
  // or a single unacceptable endpoint is enough, so a wrong entry is not skipped quietly in favour
  // of the others.
  std::optional<PublicKey> key = decode_public_key(config.public_key);
  if (!key || config.endpoints.empty()) return std::nullopt;
  for (const std::string& e : config.endpoints)
    if (!acceptable_update_url(e)) return std::nullopt;
  if (config.temp_root.empty()) {
    std::error_code ec;
    config.temp_root = fs::temp_directory_path(ec);
    if (ec) return std::nullopt;
  }
  return Updater(std::move(config), *key);
}

UpdateClientSettings Updater::client() const {
  UpdateClientSettings s = configure_update_client({});
  s.low_speed_time_s = config_.read_timeout_s;  // the test build shortens it; 60 s otherwise
  return s;
}

// The manifest has its own, separate size cap, while the package is held to the configured one.
CheckResult Updater::check() const {
  UpdateClientSettings s = client();
  s.max_bytes = MANIFEST_MAX_BYTES;
  return check_manifests(config_.endpoints, [&](const std::string& url) { return http_get(url, s); },
                         config_.running_version, config_.platform);
}

// Gives the package a folder of its own and returns it only after the signature was checked on the
// finished file. Then the caller has to remove the folder once the install is over; in each
// failure after its creation it is removed here.
PackageResult Updater::download(const UpdateInfo& info, const DownloadCallbacks& callbacks) const {
  // The version passed parse_version in the check, so it is digits and dots.
  std::random_device rd;
  // Two 32-bit numbers as 8 hex digits each, plus the closing null, are 17 characters.
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%08x%08x", rd(), rd());
  fs::path folder = config_.temp_root / (std::string(PRODUCT_NAME) + "-" + info.version + UPDATER_DIR_MARK + suffix);
  std::error_code ec;
  // create_directory returns false, without an error, when the folder already exists. That counts
  // as a failure too, so the package is never put into a folder made by someone else.
  if (!fs::create_directory(folder, ec) || ec) return {std::nullopt, "the temporary folder could not be made"};
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  Package pkg{folder, folder / "package"};
  UpdateClientSettings s = client();
  s.total_timeout = config_.total_timeout;
  s.max_bytes = config_.max_bytes;
  DownloadResult d = download_to_file(info.url, s, pkg.file, callbacks);
  if (d.ok) {
    VerifyResult v = verify_minisign(key_, pkg.file, info.signature);
    if (v.ok) return {pkg, {}};
    d.error = v.error;
  }
  fs::remove_all(folder, ec);
  return {std::nullopt, d.error};
}

// Runs the package as the installer and blocks until it has ended. It does no verifying of its
// own, so it must be given a Package that came from download.
InstallResult Updater::install(const Package& package, const std::vector<std::string>& args) {
  std::error_code ec;
  fs::permissions(package.file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec,
                  fs::perm_options::replace, ec);
  if (ec) return {false, "the package could not be made executable"};
  // The arguments go to the program as a list and not through a command shell, so one with a space
  // or quotes arrives unchanged.
  std::vector<std::string> argv{package.file.string(), INSTALLER_UPDATE_SWITCH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> av;
  // The pointers lead into the strings of argv, which must not be changed or moved from here until
  // the spawn.
  for (std::string& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, av.data(), environ) != 0 || pid <= 0)
    return {false, "the installer could not be started"};
  int status = 0;
  pid_t r;
  // A signal to the shell can interrupt the wait while the installer is still running. Without the
  // repeat that would be reported as a failed install.
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return {false, "the installer's end could not be seen"};
  // An installer killed by a signal has no exit code and counts as failed, the same as one that
  // returns something other than 0.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, {}};
  return {false, "the installer failed"};
}

// execv replaces this process under the same pid and returns only when that failed. A caller that
// gets control back must therefore take it as a failed restart. argv0 is just the name the new
// process sees; the program comes from /proc/self/exe.
void Updater::restart(const std::string& argv0, const std::vector<std::string>& args) {
  std::vector<std::string> argv{argv0};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> av;
  for (std::string& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  execv("/proc/self/exe", av.data());
}

}  // namespace qzv::shell
