#pragma once
// The phone's own small web server: while the trader has switched it on, a second
// HTTP server of the station (same process, same event loop) listens on every
// IPv4 address of the machine and serves the phone page and a fixed API to a
// paired phone. Everything it reads or does goes through four callbacks the
// composition root hands in (snapshot, action, heatmap, trades), so the phone has
// no trading path of its own.
//
// Every request passes the gate first: a Host that is no address literal and not
// this computer's name is refused (DNS rebinding), chunked and large bodies are
// refused, and every route answer carries the security headers. The same
// application answers requests that the phone tunnel hands in without a socket
// (app(), with Request::tunnelled set).
//
// The home network is plain HTTP: a phone cannot trust a certificate of the
// station, so its cookie is Secure only when the request came through the tunnel.
//
// Anything on the home network can connect, so the server holds a bounded number
// of connections and closes idle ones: the desk and the bridges keep their
// descriptors. A listener that fails for good ends the phone access by itself,
// its reason kept in error() for the desk.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_router.hpp"
#include "http/http_server.hpp"
#include "app/phone/phone_access.hpp"
#include "platform/json_out.hpp"

namespace qzv::phone {

inline constexpr int DEFAULT_PORT = 7030;
inline constexpr int PORT_MIN = 1024;
inline constexpr int PORT_MAX = 65535;
inline constexpr int64_t MAX_BODY_BYTES = 8192;
// What the server reads of a body at most: the gate answers the Host check
// before the body rule, so the reading limit lies above MAX_BODY_BYTES.
inline constexpr size_t READ_LIMIT_BYTES = 64 * 1024;
inline constexpr int LISTEN_BACKLOG = 64;
inline constexpr std::chrono::milliseconds STOP_GRACE{5000};
// A handful of phones needs a few connections each; anything on the home
// network beyond this is closed at once, so no device can take the descriptors
// the desk and the bridges need.
inline constexpr size_t MAX_CONNECTIONS = 64;
// A connection that has sent no complete request for this long is closed.
inline constexpr std::chrono::milliseconds REQUEST_WAIT{30000};
// Accepts that keep failing this long without a break end the phone access.
inline constexpr std::chrono::milliseconds ACCEPT_GIVE_UP{60000};
inline constexpr std::string_view STOPPED_PREFIX = "the phone access stopped: ";
inline constexpr const char* COOKIE = "qzv_phone";
inline constexpr double ADDR_TTL_S = 30.0;
// Where local_addresses points its UDP socket (no packet is sent).
inline constexpr const char* PROBE_ADDRESS = "192.0.2.1";
inline constexpr uint16_t PROBE_PORT = 9;

inline constexpr std::string_view DETAIL_UNKNOWN_HOST = "unknown host";
inline constexpr std::string_view DETAIL_BODY_TOO_LARGE = "body too large";
inline constexpr std::string_view DETAIL_PAIR_FIRST = "pair this phone first";
inline constexpr std::string_view DETAIL_CROSS_SITE = "cross-site request refused";
inline constexpr std::string_view DETAIL_NOT_PHONE_PAGE = "not the phone page";
inline constexpr std::string_view DETAIL_UNKNOWN_SOUND = "unknown sound";
inline constexpr std::string_view DETAIL_NO_HEATMAP = "no heatmap on this station";
inline constexpr std::string_view DETAIL_NO_JOURNAL = "no journal on this station";
inline constexpr std::string_view ERROR_WRONG_CODE = "wrong, used or expired code";

inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// The four callbacks; heat and trades may be empty (their routes answer 503).
struct PhoneCallbacks {
  std::function<tasks::Task<json>(std::string symbol, std::string tf, int64_t limit, std::string zone, int64_t fp)>
      snapshot;
  std::function<tasks::Task<json>(json body, std::string address)> act;
  // The finished compact JSON answer.
  std::function<tasks::Task<std::string>(std::string symbol, int64_t minutes, int64_t pulse)> heat;
  std::function<tasks::Task<json>(int64_t limit)> trades;
};

// A start that failed: the message is the server's error text.
struct StartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- local addresses ----------------------------------------------------------------

// The two look-ups behind local_addresses; tests hand in their own.
struct AddressLookups {
  // The local address of a UDP socket connected to PROBE_ADDRESS; nullopt on failure.
  std::function<std::optional<std::string>()> udp_local;
  // The IPv4 addresses the machine's own host name resolves to.
  std::function<std::vector<std::string>()> host_addresses;
};
// Installs the look-ups (empty members: the system's); answers the old ones.
AddressLookups set_address_lookups(AddressLookups lookups);
// The machine's IPv4 addresses that a phone can reach (no loopback, no
// link-local), the UDP socket's first; reused for ADDR_TTL_S unless fresh.
// Blocking (a name look-up): call it on a worker. Thread-safe.
std::vector<std::string> local_addresses(bool fresh = false);

// The allowed sound names of an audio.js text: the names in single quotes after
// "file:" inside its SPOKEN block that have the form of a sound file name.
std::vector<std::string> spoken_sounds(std::string_view audio_js);
bool is_sound_name(std::string_view name);

// ---- the server ---------------------------------------------------------------------

class PhoneServer {
 public:
  // web_dir: the folder web/phone (the scripts of web/js and the sounds of
  // web/sounds are its siblings). pool: where the address look-ups run (null:
  // in place). listen_host: "0.0.0.0" in the product.
  PhoneServer(boost::asio::io_context& loop, PhoneAccess& access, std::filesystem::path web_dir,
              PhoneCallbacks callbacks, std::string version, boost::asio::thread_pool* pool = nullptr,
              std::string listen_host = "0.0.0.0");
  ~PhoneServer();
  PhoneServer(const PhoneServer&) = delete;
  PhoneServer& operator=(const PhoneServer&) = delete;

  bool running() const { return server_ != nullptr; }
  // Starts on the port (0: the last one); answers the info with the code, or
  // throws StartError. While running it changes nothing.
  tasks::Task<json> start(int64_t port = 0);
  // Stops (signing every phone off with forget) and answers the info without
  // the code; waits for running requests at most STOP_GRACE.
  tasks::Task<json> stop(bool forget = false);
  std::string new_code();
  json info(bool with_code = false) const;

  // A new phone application (the routes and the gate).
  std::shared_ptr<http::Router> build_app();
  // The application of the running server; null while stopped. For requests
  // handed in without a socket (Router::handle).
  std::shared_ptr<http::Router> app() const { return app_; }
  // The options the listener is made with.
  http::ServerOptions server_options(uint16_t port) const;

  // The bounds of the listener (tests shorten them).
  struct Limits {
    size_t max_connections = MAX_CONNECTIONS;
    std::chrono::milliseconds request_wait = REQUEST_WAIT;
    std::chrono::milliseconds accept_give_up = ACCEPT_GIVE_UP;
  };
  void set_limits(Limits limits) { limits_ = limits; }
  // Runs after the server ended by itself (its listener failed for good): the
  // composition root stops the tunnel there, as at any stop.
  void on_ended(std::function<tasks::Task<void>()> hook) { ended_hook_ = std::move(hook); }
  // Changes at every start and stop: a caller that waited compares it.
  uint64_t generation() const { return generation_; }

  int64_t port() const { return port_; }
  const std::string& error() const { return error_; }
  int64_t requests() const { return *requests_; }
  PhoneAccess& access() { return access_; }
  const PhoneAccess& access() const { return access_; }

 private:
  tasks::Task<void> lock();
  void unlock();
  // Stop's work under the lock.
  tasks::Task<void> stop_locked(bool forget);
  // The listener of that generation ended with the reason.
  tasks::Task<void> end_by_itself(uint64_t generation, std::string reason);
  void refresh_addresses_later();
  tasks::Task<void> refresh_addresses_now();
  void add_routes(http::Router& r);

  boost::asio::io_context& loop_;
  PhoneAccess& access_;
  std::filesystem::path web_dir_;
  PhoneCallbacks callbacks_;
  std::string version_;
  boost::asio::thread_pool* pool_;
  std::string listen_host_;

  int64_t port_ = DEFAULT_PORT;
  std::string error_;
  Limits limits_;
  std::function<tasks::Task<void>()> ended_hook_;
  uint64_t generation_ = 0;
  double started_at_ = 0;
  // The application outlives its server: connections hold the router.
  std::shared_ptr<http::Router> app_;
  std::unique_ptr<http::Server> server_;
  // Servers whose stop outlasted the wait, kept with their routers until the
  // next stop or the end.
  std::vector<std::pair<std::shared_ptr<http::Router>, std::unique_ptr<http::Server>>> retired_;
  // Counted by the gate of every application built, across stops and starts.
  std::shared_ptr<int64_t> requests_ = std::make_shared<int64_t>(0);
  std::vector<std::string> addresses_;
  std::chrono::steady_clock::time_point addresses_at_{};
  bool refreshing_ = false;
  // Start and stop run one at a time.
  bool busy_ = false;
  std::deque<std::shared_ptr<boost::asio::steady_timer>> waiting_;
  // Set while the object lives; late worker results check it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qzv::phone
