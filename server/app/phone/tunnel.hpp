#pragma once
// The phone tunnel: away from home a phone cannot reach the phone server, and the
// station opens no port to the internet. Instead the station dials out to the
// account hub over a TLS websocket and the hub relays each phone request down
// that wire. The tunnel decides nothing itself: every request goes in process,
// marked as relayed, to the same phone application that serves the home network,
// so pairing, the one-time code, the failure brake and the list of actions apply
// unchanged. The mark lives in the in-process request only (Request::tunnelled),
// never in a header, so nothing on the network can set it.
//
// Frames are JSON text messages: the station sends "hello" (the sign-in proof),
// the hub answers "ready" with the phones' address at the hub, then relays "req"
// frames; each is answered by a "res" frame in a task of its own, so requests run
// side by side and their answers go out in the order they finish.
//
// Everything runs on the station's event loop: one connection task, one task per
// relayed request and each request's work. A request that outlives its 504 or a
// stop runs on to its end; its answer is then only logged.
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_router.hpp"
#include "platform/json_out.hpp"
#include "platform/tasks.hpp"
#include "platform/ws_client.hpp"

namespace qzv::tunnel {

inline constexpr double WORK_TIMEOUT_S = 25.0;
inline constexpr double RETRY_START_S = 3.0;
inline constexpr double RETRY_MAX_S = 120.0;
inline constexpr size_t MAX_BODY = 4194304;
inline constexpr double PING_S = 25.0;
// The opening handshake and the wait for the first frame after the hello.
inline constexpr double HANDSHAKE_S = 20.0;
inline constexpr double FIRST_FRAME_S = 20.0;
inline constexpr size_t FRAME_LIMIT = MAX_BODY + 65536;
inline constexpr size_t REASON_CHARS = 200;
inline constexpr size_t IP_CHARS = 64;
inline constexpr std::string_view AGENT_PATH = "/tunnel/agent";

inline constexpr std::string_view DETAIL_SWITCHED_OFF = "the phone access is switched off";
inline constexpr std::string_view DETAIL_TOO_LONG =
    "the station took too long - it may still carry the request out; check before you repeat it";
inline constexpr std::string_view DETAIL_COULD_NOT_ANSWER = "the station could not answer";
inline constexpr std::string_view DETAIL_TOO_LARGE = "answer too large";

inline constexpr std::string_view REASON_NO_ADDRESS = "no hub address";
inline constexpr std::string_view REASON_NEEDS_HTTPS = "the hub address must use https";
inline constexpr std::string_view REASON_REFUSED = "refused";
inline constexpr std::string_view REASON_NOT_SIGNED_IN = "not signed in";
inline constexpr std::string_view REASON_NO_FIRST_FRAME = "no first frame within 20 s";
inline constexpr std::string_view REASON_HUB_CLOSED = "the hub closed the connection";
inline constexpr std::string_view REASON_FIRST_NOT_JSON = "the hub's first frame is not JSON";

// ---- addresses and texts ------------------------------------------------------------

// The tunnel's websocket address for a hub address: the address without its
// trailing "/", "https://" as "wss://", and AGENT_PATH appended. Plain "http://"
// gives "ws://" only for a hub on this computer (the hub client's rule): any
// other host gives the error REASON_NEEDS_HTTPS; any other form REASON_NO_ADDRESS.
struct AgentAddress {
  std::string url;
  std::string error;  // set when there is no address
};
AgentAddress agent_url(std::string_view hub_address);

// The phone's address as the hub reported it: its first IP_CHARS characters,
// control characters as "?" (it becomes the failure brake's key and goes into
// warning lines).
std::string phone_address(std::string_view ip);
// A text from a frame made fit for a log line or a reason: control characters as
// "?", at most `limit` characters.
std::string loggable(std::string_view text, size_t limit = REASON_CHARS);

// ---- the secret at rest -------------------------------------------------------------

// The tunnel secret alone signs the account in to the hub's tunnel, so the
// station keeps it wrapped under K of the account (the sign-in's wrap key):
// {"v": 1, "n", "c", "t"} in base64url without padding, n a 16-byte nonce, c the
// secret's UTF-8 text XOR a counter stream of its own length, t a 16-byte tag
// over nonce and cipher text (checked in constant time before anything is
// decrypted). Throws sync_wire::WrapError for a K that is not 32 bytes or a
// nonce that is not 16 bytes.
json wrap_secret(std::string_view secret, std::string_view k,
                 std::optional<std::string_view> nonce = std::nullopt);
// The secret back, or nullopt for a value of another form, another K or a
// changed byte.
std::optional<std::string> unwrap_secret(const json& stored, std::string_view k);
// Whether the value has the wrapped form (whatever K it was wrapped under).
bool is_wrapped(const json& stored);

// ---- the relay ----------------------------------------------------------------------

using App = std::shared_ptr<const http::Router>;
using Handler = std::function<tasks::Task<http::Response>(http::Request&)>;

// The application with the tunnel mark: every request gets `tunnelled` set and,
// when the address is not empty, the address as its client with port 0.
Handler marked(App app, std::string address);

struct Callbacks {
  // The hub's address, read anew for every connection.
  std::function<std::string()> hub_address;
  // The sign-in before each connection: the hello's fields {user, nonce, proof,
  // ver}, or {error}.
  std::function<tasks::Task<json>()> login;
  // The phone application while the phone server runs, else null.
  std::function<App()> app;
};

struct Options {
  double work_timeout_s = WORK_TIMEOUT_S;
  double first_frame_s = FIRST_FRAME_S;
  // Every wait of the tunnel goes through this (reconnect waits, the first
  // frame's wait, a request's time-out): false when it was cancelled. Empty:
  // the loop's timers. Tests hand in a faster clock.
  std::function<tasks::Task<bool>(double seconds)> sleep;
  // Epoch seconds; empty: the wall clock.
  std::function<double()> clock;
  // Reads an answer's file (the phone's pages) of at most `limit` bytes; nullopt
  // when it cannot be read. Empty: read in place. The station reads on a worker.
  std::function<tasks::Task<std::optional<std::string>>(std::filesystem::path file, size_t limit)> read_file;
  ws_client::StreamOptions stream{PING_S, FRAME_LIMIT, HANDSHAKE_S, {}};
};

class Tunnel {
 public:
  Tunnel(boost::asio::any_io_executor loop, Callbacks callbacks, Options options = {});
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // {ok: true, and the info}: starts the connection task unless it runs.
  json start();
  // {ok: true, and the info}: the state is "off" at once; the connection is cut
  // and its task awaited. Requests still running are not cancelled; their
  // answers are dropped.
  tasks::Task<json> stop();
  // {state, url, reason, since (epoch ms, 0 when none), served}.
  json info() const;
  // The connection task exists and has not ended.
  bool running() const;

  // The "res" text of one "req" frame: its work through the marked application
  // under the request time-out (504 past it while the work runs on), the answer
  // body's limit and the encoding. Needs no socket.
  tasks::Task<std::string> answer(json frame);
  // Request works still running (those past their 504 included).
  size_t works_running() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace qzv::tunnel
