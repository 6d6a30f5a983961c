/*
 * Runs an HTTP listener on the caller's event loop that serves a page, its files and a JSON API to
 * paired phones. The start and stop coroutines take turns through a lock; start builds a router,
 * binds the port and then publishes both as members, and stop takes them out again before it waits
 * for running requests. A request passes the gate from build_app, then a route from add_routes,
 * which checks the pairing with the shared access object and hands the work to a callback. Address
 * look-ups block, so they go to the thread pool when there is one, and the result is stored back
 * on the loop.
 */
#include "app/phone/phone_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include "app/phone/phone_internal.hpp"
#include "platform/host_check.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "platform/tasks.hpp"
#include "platform/u8path.hpp"

namespace qzv::phone {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::HttpError;
using http::Request;
using http::Response;
using tasks::Task;

namespace {

// Gives the error of a wait back as a value. Both lock and stop use a cancelled timer as their
// wake-up, which would otherwise arrive as an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---- local addresses ----

struct AddressCache {
  // Guards the other fields. It is not held while a look-up runs.
  std::mutex mu;
  AddressLookups lookups;
  std::chrono::steady_clock::time_point at{};
  // Tells "nothing looked up yet" from a look-up that found no address; clearing it makes the next
  // call ignore the age.
  bool filled = false;
  std::vector<std::string> list;
};

// One cache for the whole process, created at the first call, so servers in the same process share
// the list and the installed look-ups.
AddressCache& address_cache() {
  static AddressCache c;
  return c;
}

// Connecting the UDP socket makes the system choose a route, and with it the local address that is
// read back here. A machine without a route fails at connect and yields nullopt.
std::optional<std::string> system_udp_local() {
  asio::io_context io;
  asio::ip::udp::socket sock(io);
  boost::system::error_code ec;
  sock.open(asio::ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  sock.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4(PROBE_ADDRESS), PROBE_PORT), ec);
  if (ec) return std::nullopt;
  auto local = sock.local_endpoint(ec);
  if (ec) return std::nullopt;
  return local.address().to_string();
}

// Errors end in an empty list, never in an error for the caller. The host name may well resolve to
// loopback; the filter in local_addresses drops that.
std::vector<std::string> system_host_addresses() {
  std::vector<std::string> out;
  asio::io_context io;
  boost::system::error_code ec;
  const std::string name = asio::ip::host_name(ec);
  if (ec || name.empty()) return out;
  asio::ip::tcp::resolver resolver(io);
  auto found = resolver.resolve(asio::ip::tcp::v4(), name, "", ec);
  if (ec) return out;
  for (const auto& e : found) out.push_back(e.endpoint().address().to_string());
  return out;
}

// A phone can reach it: an IPv4 literal, neither loopback nor link-local.
bool reachable_v4(const std::string& text) {
  boost::system::error_code ec;
  // This overload reports IPv6 literals and other text through ec, so they count as unreachable
  // and nothing is thrown.
  auto a = asio::ip::make_address_v4(text, ec);
  if (ec) return false;
  if (a.is_loopback()) return false;
  const auto b = a.to_bytes();
  return !(b[0] == 169 && b[1] == 254);
}

// A file that cannot be opened reads like an empty one. For the sound route this means an empty
// list of names, so each sound is answered 404.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ASCII by hand, so the locale has no say in where a word ends.
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string format_port_range(int64_t port) {
  return "port " + std::to_string(port) + " is out of range - allowed is " + std::to_string(PORT_MIN) + " to " +
         std::to_string(PORT_MAX);
}

// Content-Length as the gate reads it: missing or empty is 0, anything but a
// whole number -1; a number too large for the type counts as too large.
int64_t declared_length(std::string_view raw) {
  std::string s = pyfmt::strip(raw);
  if (s.empty()) return 0;
  size_t i = 0;
  // One sign is allowed; a sign with nothing after it is no number and gives -1.
  if (s[0] == '+' || s[0] == '-') i = 1;
  if (i == s.size()) return -1;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    // Checked before the multiplication, because signed overflow is undefined. Once v passes
    // 922337203685477579, the next step could overflow, so the length counts as too large whatever
    // digits follow.
    if (v > (INT64_MAX - 9) / 10) return INT64_MAX;
    v = v * 10 + (s[i] - '0');
  }
  // "+12" is 12 and "-0" is 0, while "-1" gives -1, which the gate refuses like an oversized
  // length.
  return s[0] == '-' && v != 0 ? -1 : v;
}

// A query number: missing, empty or 0 takes the default; not whole is 422.
int64_t int_param(const Request& req, std::string_view name, int64_t fallback) {
  const std::string* v = req.query.find(name);
  if (!v || pyfmt::strip(*v).empty()) return fallback;
  const int64_t n = req.query.req_int(name);
  // A zero means "not given": limit=0 on the snapshot route becomes 240, not the minimum of 20.
  // Negative values pass and are raised by the route's clamp.
  return n == 0 ? fallback : n;
}

// An empty value counts as absent, so "tf=" gives the fallback. Unlike int_param this does not
// strip, so a value of blanks is kept.
std::string str_param(const Request& req, std::string_view name, std::string fallback) {
  const std::string* v = req.query.find(name);
  if (!v || v->empty()) return fallback;
  return *v;
}

void add_security_headers(Response& r) {
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.headers.set("X-Frame-Options", "DENY");
  r.headers.set("Referrer-Policy", "no-referrer");
  r.headers.set("Content-Security-Policy", std::string(CONTENT_SECURITY_POLICY));
}

// Callers without a known address share the key "?", and with it one count of failed pairings.
std::string caller_address(const Request& req) { return req.client_host.empty() ? "?" : req.client_host; }

}  // namespace

AddressLookups set_address_lookups(AddressLookups lookups) {
  auto& c = address_cache();
  std::lock_guard lk(c.mu);
  // After the swap the parameter holds the previous look-ups, which go back to the caller so that
  // they can be installed again later.
  std::swap(c.lookups, lookups);
  c.filled = false;
  return lookups;
}

std::vector<std::string> local_addresses(bool fresh) {
  auto& c = address_cache();
  AddressLookups lookups;
  {
    std::lock_guard lk(c.mu);
    const auto age = std::chrono::steady_clock::now() - c.at;
    if (!fresh && c.filled && age < std::chrono::duration<double>(ADDR_TTL_S)) return c.list;
    // Copied so that the lock is free during the slow look-ups. Two callers may therefore look up
    // at the same time, and the one that finishes last fills the cache.
    lookups = c.lookups;
  }
  std::vector<std::string> out;
  auto take = [&out](const std::string& a) {
    // Keeps the order of arrival and drops repeats, so an address both look-ups report stays at
    // the front.
    if (reachable_v4(a) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  // Each look-up has its own try block: when the first one throws, the addresses of the second
  // still count.
  try {
    auto udp = lookups.udp_local ? lookups.udp_local() : system_udp_local();
    if (udp) take(*udp);
  } catch (const std::exception&) {
  }
  try {
    for (const auto& a : lookups.host_addresses ? lookups.host_addresses() : system_host_addresses()) take(a);
  } catch (const std::exception&) {
  }
  std::lock_guard lk(c.mu);
  c.list = out;
  // The age runs from the end of the look-up, so a slow one does not eat into its own lifetime.
  c.at = std::chrono::steady_clock::now();
  c.filled = true;
  return out;
}

// The form is a stem of 1 to 64 lower-case letters, digits and hyphens, not starting with a
// hyphen, then .wav or .mp3. Neither a dot nor a slash fits into the stem, so "../a.wav" and
// "a.wav.wav" both fail.
bool is_sound_name(std::string_view name) {
  auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (name.size() < 5) return false;
  const std::string_view ext = name.substr(name.size() - 4);
  if (ext != ".wav" && ext != ".mp3") return false;
  const std::string_view stem = name.substr(0, name.size() - 4);
  if (stem.empty() || stem.size() > 64 || !plain(stem[0])) return false;
  for (char c : stem.substr(1))
    if (!plain(c) && c != '-') return false;
  return true;
}

std::vector<std::string> spoken_sounds(std::string_view text) {
  std::vector<std::string> out;
  const auto start = text.find("var SPOKEN = {");
  if (start == std::string_view::npos) return out;
  // The block ends at the first "};" after its start. For "var SPOKEN = {};" that leaves just the
  // opening text, hence no names; without an end there are none either.
  const auto end = text.find("};", start);
  if (end == std::string_view::npos) return out;
  const std::string_view block = text.substr(start, end - start);
  for (size_t at = block.find("file:"); at != std::string_view::npos; at = block.find("file:", at + 1)) {
    // Part of a longer word, such as "xfile:", is not the key that is looked for.
    if (at > 0 && word_char(block[at - 1])) continue;
    size_t i = at + 5;
    while (i < block.size() && (block[i] == ' ' || block[i] == '\t' || block[i] == '\n' || block[i] == '\r')) ++i;
    if (i >= block.size() || block[i] != '\'') continue;
    const auto close = block.find('\'', i + 1);
    // No closing quote from here on means no later entry can have a quoted name either, so the
    // search ends.
    if (close == std::string_view::npos) break;
    const std::string_view name = block.substr(i + 1, close - i - 1);
    if (is_sound_name(name)) out.emplace_back(name);
  }
  return out;
}

// ---- the server ----

PhoneServer::PhoneServer(asio::io_context& loop, PhoneAccess& access, fs::path web_dir, PhoneCallbacks callbacks,
                         std::string version, asio::thread_pool* pool, std::string listen_host)
    : loop_(loop),
      access_(access),
      web_dir_(std::move(web_dir)),
      callbacks_(std::move(callbacks)),
      version_(std::move(version)),
      pool_(pool),
      listen_host_(std::move(listen_host)) {}

// The loop handler of refresh_addresses_later has its own share of this flag and returns before it
// touches a member once the flag is false.
PhoneServer::~PhoneServer() { *alive_ = false; }

http::ServerOptions PhoneServer::server_options(uint16_t port) const {
  http::ServerOptions o;
  o.host = listen_host_;
  o.port = port;
  o.body_limit = READ_LIMIT_BYTES;
  o.access_log = false;
  o.backlog = LISTEN_BACKLOG;
  o.stop_grace = STOP_GRACE;
  return o;
}

Task<void> PhoneServer::lock() {
  // A loop, not a single test: between the wake-up and this coroutine's turn another caller may
  // have taken the lock, and then this one queues again at the back. Nothing suspends between the
  // last test and setting busy_, so on one loop thread two callers cannot both get through.
  while (busy_) {
    // This timer never expires by itself; the cancel in unlock is what ends the wait.
    auto t = std::make_shared<asio::steady_timer>(loop_, asio::steady_timer::time_point::max());
    waiting_.push_back(t);
    co_await t->async_wait(use_tuple);
  }
  busy_ = true;
}

// Wakes one waiter, the one that has waited longest. busy_ must be false before that, or the woken
// coroutine would go back to waiting.
void PhoneServer::unlock() {
  busy_ = false;
  if (waiting_.empty()) return;
  auto next = waiting_.front();
  waiting_.pop_front();
  next->cancel();
}

namespace {
// Releases the lock from its destructor, so it happens on each co_return and also when start
// throws StartError.
struct Unlock {
  std::function<void()> fn;
  ~Unlock() { fn(); }
};
}  // namespace

// Port, router and server become members after listen has succeeded. A refused start therefore
// leaves port_ as it was and running() false, and changes just the error text.
Task<json> PhoneServer::start(int64_t port) {
  co_await lock();
  Unlock unlock_at_end{[this] { unlock(); }};
  if (running()) co_return info(true);
  error_.clear();
  // Port 0 means the port of the last successful start, or DEFAULT_PORT before the first one.
  const int64_t want = port != 0 ? port : port_;
  if (want < PORT_MIN || want > PORT_MAX) {
    error_ = format_port_range(want);
    throw StartError(error_);
  }
  auto app = build_app();
  // The server gets the router by reference, so the router has to live longer. The range check
  // above makes the narrowing of the port lossless.
  auto server = std::make_unique<http::Server>(loop_, *app, server_options(static_cast<uint16_t>(want)));
  const http::ListenResult listened = server->listen();
  if (!listened.ok) {
    server.reset();
    error_ = "port " + std::to_string(want) + " is busy (" + listened.message + ")";
    throw StartError(error_);
  }
  port_ = want;
  app_ = std::move(app);
  server_ = std::move(server);
  // Taken from the clock of the access object, in seconds, so that the start time and the code's
  // expiry in info belong to the same clock.
  started_at_ = access_.now();
  access_.fresh_code();
  // With a pool the coroutine suspends here while the lock is still held, so a stop called
  // meanwhile waits until the addresses are in.
  co_await refresh_addresses_now();
  co_return info(true);
}

Task<json> PhoneServer::stop(bool forget) {
  co_await lock();
  Unlock unlock_at_end{[this] { unlock(); }};
  // Moved out before the first wait of the shutdown: from here on running() is false and app() is
  // null, though old requests may still be finishing.
  auto server = std::move(server_);
  auto app = std::move(app_);
  // Also done when no server runs, so a stop on a stopped server still withdraws the code.
  access_.clear_code(false);
  if (forget) access_.forget_all();
  if (server) {
    // Timer and flag are shared with the callback, because the callback may come after this
    // coroutine has stopped waiting and its frame is gone.
    auto done = std::make_shared<asio::steady_timer>(loop_);
    auto stopped = std::make_shared<bool>(false);
    // The server cuts what is left after its grace; the wait allows a moment more.
    done->expires_after(STOP_GRACE + std::chrono::seconds(1));
    server->stop([done, stopped] {
      *stopped = true;
      done->cancel();
    });
    // Returns on the cancel or after 6 s (the grace of 5 s plus 1 s). The flag, not the error
    // code, tells which it was.
    co_await done->async_wait(use_tuple);
    if (*stopped) {
      // The server goes first, since it refers to the router.
      server.reset();
      app.reset();
      retired_.clear();
    } else {
      log::get("qzv.phone")->warn("the phone server did not stop in time");
      // The order within the pair matters: its second member is destroyed first, so here too the
      // server goes before its router.
      retired_.emplace_back(std::move(app), std::move(server));
    }
  }
  started_at_ = 0;
  co_return info(false);
}

std::string PhoneServer::new_code() { return access_.fresh_code(); }

json PhoneServer::info(bool with_code) const {
  // Answers with the list at hand. When that is older than ADDR_TTL_S a look-up starts in the
  // background, and a later call shows its result.
  if (running() && std::chrono::steady_clock::now() - addresses_at_ > std::chrono::duration<double>(ADDR_TTL_S))
    const_cast<PhoneServer*>(this)->refresh_addresses_later();
  json addresses = json::array();
  json urls = json::array();
  if (running()) {
    for (const auto& a : addresses_) {
      addresses.push_back(a);
      urls.push_back("http://" + a + ":" + std::to_string(port_) + "/");
    }
  }
  json j = json::object();
  j["running"] = running();
  j["port"] = port_;
  j["addresses"] = std::move(addresses);
  j["urls"] = std::move(urls);
  j["paired"] = access_.paired();
  j["requests"] = *requests_;
  // Seconds become whole milliseconds: 1700000000.0 is given as 1700000000000.
  j["since"] = running() ? static_cast<int64_t>(started_at_ * 1000.0) : int64_t{0};
  j["error"] = error_;
  if (with_code) {
    const bool valid = access_.code_valid();
    j["code"] = valid ? access_.code() : std::string();
    // The moment of expiry, not the time left: the code's creation plus its lifetime, in
    // milliseconds, or 0 when no code is valid.
    j["codeExpires"] = valid ? static_cast<int64_t>((access_.code_at() + CODE_TTL_S) * 1000.0) : int64_t{0};
    j["codeUsed"] = access_.code_used();
  }
  return j;
}

// Bypasses the cache, so a start shows the network as it is now. Without a pool the look-up blocks
// the loop.
Task<void> PhoneServer::refresh_addresses_now() {
  if (pool_) {
    auto look = [] { return local_addresses(true); };
    addresses_ = co_await tasks::on_worker(*pool_, std::move(look));
  } else {
    addresses_ = local_addresses(true);
  }
  addresses_at_ = std::chrono::steady_clock::now();
}

void PhoneServer::refresh_addresses_later() {
  // One refresh at a time, however often info is called. Without a pool there is none, and the
  // list stays as the start found it.
  if (refreshing_ || !pool_) return;
  refreshing_ = true;
  auto alive = alive_;
  asio::post(*pool_, [this, alive] {
    auto list = local_addresses(false);
    // Back on the loop before any member changes, which is why these members need no lock.
    asio::post(loop_, [this, alive, list = std::move(list)]() mutable {
      if (!*alive) return;
      refreshing_ = false;
      addresses_ = std::move(list);
      addresses_at_ = std::chrono::steady_clock::now();
    });
  });
}

// ---- the application ----

std::shared_ptr<http::Router> PhoneServer::build_app() {
  auto r = std::make_shared<http::Router>();
  // The gate shares the counter itself and not this object, so routers of successive starts add to
  // the same number.
  auto requests = requests_;
  // The gate, in this order: count; the Host unless relayed; chunked; the
  // declared length; then the route, whose answer gets the security headers.
  r->use([requests](Request& req, http::Next next) -> Task<Response> {
    // Counted before any check, so refused requests are in the number too.
    ++*requests;
    if (!req.tunnelled && !host_check::host_is_safe(req.header("host")))
      co_return Response::error(421, DETAIL_UNKNOWN_HOST);
    // The value is compared in lower case and searched, because it may be a list such as "gzip,
    // chunked".
    if (pyfmt::lower_ascii(req.header("transfer-encoding")).find("chunked") != std::string::npos)
      co_return Response::error(413, DETAIL_BODY_TOO_LARGE);
    int64_t length = 0;
    if (req.tunnelled) {
      // A relayed request has no framing of its own: its body is what counts.
      length = static_cast<int64_t>(req.body.size());
      // Overwrites whatever length the relayed request claimed, so a route that reads the header
      // sees the real size.
      req.headers.set("Content-Length", std::to_string(length));
    } else {
      length = declared_length(req.header("content-length"));
    }
    // 8192 bytes pass and 8193 do not. Refusals up to here return without the security headers,
    // which are added after the route.
    if (length < 0 || length > MAX_BODY_BYTES) co_return Response::error(413, DETAIL_BODY_TOO_LARGE);
    Response res = co_await next(req);
    add_security_headers(res);
    co_return res;
  });
  add_routes(*r);
  return r;
}

void PhoneServer::add_routes(http::Router& r) {
  const fs::path phone_dir = web_dir_;
  // Takes the parent of web_dir_, so that path must not end in a slash: the parent of "web/phone/"
  // is "web/phone", not "web".
  const fs::path js_dir = web_dir_.parent_path() / "js";
  const fs::path sounds_dir = web_dir_.parent_path() / "sounds";

  // Makes a handler that owns its strings, as it outlives this function. The file is checked at
  // each request, so one that appears or vanishes later is noticed without a restart.
  auto file = [](fs::path path, std::string type, std::string missing) {
    return [path = std::move(path), type = std::move(type), missing = std::move(missing)](Request&) {
      std::error_code ec;
      if (!fs::is_regular_file(path, ec)) return Response::error(404, missing);
      Response res = Response::file_at(path, type);
      // The browser may keep its copy but has to ask again before it uses it.
      res.headers.set("Cache-Control", "no-cache");
      return res;
    };
  };
  struct Served {
    const char* route;
    const char* name;
    const char* type;
    bool js;
  };
  static constexpr Served SERVED[] = {
      {"/", "index.html", "text/html; charset=utf-8", false},
      {"/app.js", "app.js", "application/javascript", false},
      {"/pulse.js", "pulse.js", "application/javascript", true},
      {"/risk.js", "risk.js", "application/javascript", true},
      {"/audio.js", "audio.js", "application/javascript", true},
      {"/style.css", "style.css", "text/css", false},
      {"/manifest.webmanifest", "manifest.webmanifest", "application/manifest+json", false},
      {"/sw.js", "sw.js", "application/javascript", false},
      {"/icon.png", "icon.png", "image/png", false},
  };
  for (const Served& s : SERVED) {
    const fs::path dir = s.js ? js_dir : phone_dir;
    const std::string missing = std::string(s.js ? "web/js/" : "web/phone/") + s.name + " missing";
    r.get(s.route, file(dir / s.name, s.type, missing));
  }

  r.get("/sounds/{name}", [js_dir, sounds_dir](Request& req) {
    const std::string name = req.path_params.req_str("name");
    const auto allowed = spoken_sounds(read_text(js_dir / "audio.js"));
    // The requested name becomes part of a path only after it has matched a listed name exactly.
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
      return Response::error(404, DETAIL_UNKNOWN_SOUND);
    const fs::path path = sounds_dir / u8path::from_utf8(name);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return Response::error(404, "web/sounds/" + name + " missing");
    // The list holds just .wav and .mp3 names, so whatever is not the first is the second.
    Response res = Response::file_at(path, name.ends_with(".wav") ? "audio/wav" : "audio/mpeg");
    res.headers.set("Cache-Control", "no-cache");
    return res;
  });

  // The routes keep this pointer, so the access object must outlive each router built here.
  PhoneAccess* access = &access_;
  auto paired_only = [access](const Request& req) {
    auto token = req.cookie(COOKIE);
    // Asked anew at each request, so forgetting the phones takes effect at their next one.
    if (!token || !access->valid(*token)) throw HttpError(401, std::string(DETAIL_PAIR_FIRST));
  };
  auto page_only = [](const Request& req) {
    const std::string site = pyfmt::lower_ascii(pyfmt::strip(req.header("sec-fetch-site")));
    // A browser that does not send this header passes. "none" is what browsers send when the user
    // opened the address directly.
    if (!site.empty() && site != "same-origin" && site != "none")
      throw HttpError(403, std::string(DETAIL_CROSS_SITE));
    // A page of another origin cannot add a custom header without a CORS preflight, so a plain
    // cross-site form fails here.
    if (req.header("x-qzv-phone") != "1") throw HttpError(403, std::string(DETAIL_NOT_PHONE_PAGE));
  };

  const std::string version = version_;
  r.get("/api/me", [access, version](Request& req) {
    auto token = req.cookie(COOKIE);
    const bool paired = token && access->valid(*token);
    // An unpaired phone gets a normal answer with an empty version, not a 401, so the page can ask
    // for its state.
    return Response::json({{"paired", paired}, {"version", paired ? version : std::string()}});
  });

  r.post("/api/pair", [access, page_only](Request& req) {
     // The page check comes before the pairing is tried, so a foreign page cannot use up attempts.
     page_only(req);
     const std::string address = caller_address(req);
     // While the address is locked the code is not even read, so the right one is refused as well.
     if (const int64_t wait = access->locked_for(address); wait != 0)
       return Response::json({{"ok", false},
                              {"wait", wait},
                              {"error", "too many attempts - wait " + std::to_string(wait) + " s"}},
                             429);
     const std::string code = app::phone_detail::text_of(app::phone_detail::field(req.json_body, "code"));
     auto token = access->pair(code, address);
     if (!token) {
       // Read after the attempt, so the failure just made is already counted; never below 0.
       const int left = std::max(0, FAIL_LIMIT - access->failures(address));
       return Response::json({{"ok", false}, {"left", left}, {"error", std::string(ERROR_WRONG_CODE)}}, 403);
     }
     Response res = Response::json({{"ok", true}});
     std::string cookie = std::string(COOKIE) + "=" + *token + "; Max-Age=" +
                          std::to_string(static_cast<int64_t>(TOKEN_TTL_S)) + "; Path=/; HttpOnly; SameSite=Strict";
     if (req.tunnelled) cookie += "; Secure";
     res.headers.add("Set-Cookie", std::move(cookie));
     return res;
   }).json_object();

  const PhoneCallbacks cb = callbacks_;
  // A coroutine lambda keeps its captures in the lambda object, not in the coroutine's frame, so
  // the router that owns it must live until the answer is finished.
  r.get("/api/snap", [cb, paired_only](Request& req) -> Task<Response> {
    const std::string symbol = str_param(req, "symbol", "");
    const std::string tf = str_param(req, "tf", "1m");
    const int64_t limit = std::clamp<int64_t>(int_param(req, "limit", 240), 20, 600);
    const std::string zone = pyfmt::cp_prefix(str_param(req, "zone", ""), 120);
    const int64_t fp = std::clamp<int64_t>(int_param(req, "fp", 0), 0, 60);
    // Comes after the numbers are read, so a malformed number is 422 for an unpaired phone too.
    paired_only(req);
    // Called without a test for an empty callback, as act is, so both must be set.
    json record = co_await cb.snapshot(symbol, tf, limit, zone, fp);
    co_return Response::json(record);
  });

  r.get("/api/heat", [cb, paired_only](Request& req) -> Task<Response> {
    const std::string symbol = str_param(req, "symbol", "");
    const int64_t minutes = std::clamp<int64_t>(int_param(req, "minutes", 3), 1, 15);
    const int64_t pulse = std::clamp<int64_t>(int_param(req, "pulse", 300), 10, 900);
    paired_only(req);
    // Tested after the pairing, so an unpaired phone gets 401 whether or not the callback exists.
    if (!cb.heat) co_return Response::error(503, DETAIL_NO_HEATMAP);
    std::string body = co_await cb.heat(symbol, minutes, pulse);
    co_return Response::text(std::move(body), 200, "application/json");
  });

  r.get("/api/trades", [cb, paired_only](Request& req) -> Task<Response> {
    const int64_t limit = std::clamp<int64_t>(int_param(req, "limit", 60), 1, 200);
    paired_only(req);
    if (!cb.trades) co_return Response::error(503, DETAIL_NO_JOURNAL);
    json record = co_await cb.trades(limit);
    co_return Response::json(record);
  });

  r.post("/api/act", [cb, paired_only, page_only](Request& req) -> Task<Response> {
     // Pairing first, then page: an unpaired cross-site request gets 401, not 403.
     paired_only(req);
     page_only(req);
     json body = req.json_body;
     json record = co_await cb.act(std::move(body), caller_address(req));
     co_return Response::json(record);
   }).json_object();
}

}  // namespace qzv::phone
