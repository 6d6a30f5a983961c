#pragma once
// The desk's phone panel on the main server:
//   GET  /api/qzv/phone  -> the phone server's info with the code, defaultPort,
//                           savedPort and the tunnel's info
//   POST /api/qzv/phone  {op: "on" | "off" | "tunnel" | "code" | "forget", ...}
// Switching on as another account than the one that switched it on before signs
// every phone off: one account's phones never serve another account. Both routes
// pass the own-page check first.
//
// The tunnel puts a trading surface on the internet, so switching it on is the
// one place that asks for the account password: only to fetch the tunnel secret
// from the account hub. The station keeps that secret wrapped under the seat
// account's sign-in key (never in the clear) and in memory while the tunnel
// runs, so reconnects need neither.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_router.hpp"
#include "http/http_types.hpp"
#include "app/phone/phone_data.hpp"
#include "app/phone/phone_server.hpp"
#include "app/phone/tunnel.hpp"
#include "core/auth.hpp"

namespace qzv::routes_phone {

inline constexpr const char* PHONE_KEY = "qzv.phone";
inline constexpr std::string_view PHONE_PATH = "/api/qzv/phone";
inline constexpr std::string_view ERROR_PHONE_OFF = "the phone access is off";
inline constexpr std::string_view ERROR_COULD_NOT_START = "the phone access could not start";
inline constexpr std::string_view ERROR_PORT_NOT_NUMBER = "the port must be a whole number";

inline constexpr const char* TUNNEL_KEY = "qzv.tunnel";
inline constexpr std::string_view ERROR_PHONE_ON_FIRST = "switch the phone access on first";
inline constexpr std::string_view ERROR_NOT_THE_SEAT =
    "the tunnel can be switched by the account that switched phone access on only";
inline constexpr std::string_view ERROR_TUNNEL_NOT_SET_UP = "the tunnel is not set up yet";
inline constexpr std::string_view ERROR_NOT_SIGNED_IN = "not signed in";
inline constexpr std::string_view ERROR_CHANGED_MEANWHILE =
    "the phone access was switched meanwhile - switch the tunnel on again";

// The tunnel secret as the station keeps it.
struct TunnelSecret {
  // The value under TUNNEL_KEY as last written: the wrapped secret, or anything
  // an older station left (which counts as none).
  json stored = nullptr;
  // The secret in the clear and the account it belongs to, while the tunnel runs.
  std::string user;
  std::string plain;
  // Bumped by every stop of the tunnel and every change of the phone seat: a
  // switch that waited for the hub goes on only when it did not move.
  uint64_t changes = 0;
};

struct TunnelDeps {
  tunnel::Tunnel* tunnel = nullptr;
  TunnelSecret* secret = nullptr;
  // Writes the stored value (in order, off the loop).
  std::function<void(const json&)> save;
  // The sign-in's wrap key K of an account; nullopt while it has none.
  std::function<std::optional<std::string>(const std::string& user)> wrap_key;
  // The tunnel secret from the hub with the password, on a worker.
  std::function<tasks::Task<auth::TunnelKeyResult>(std::string user, std::string password, bool fresh)> fetch_key;
  // The hello's proof {user, nonce, proof} or {error}, on a worker.
  std::function<tasks::Task<json>(std::string user, std::string secret)> proof;
  std::string version;
};

// The stored record under PHONE_KEY: the port of the last successful switch-on
// and the account that switched on last. The account is kept so that phones
// paired before a restart still count as that account's after it.
struct PhoneRecord {
  std::optional<int64_t> port;
  std::string user;
  json to_json() const;
  static PhoneRecord from_json(const json& stored);
};

struct PhoneRouteDeps {
  phone::PhoneServer* server = nullptr;
  // The phone seat (in memory only).
  app::PhoneSeat* seat = nullptr;
  // The stored record as last written; save writes it (in order, off the loop).
  PhoneRecord* record = nullptr;
  std::function<void(const PhoneRecord&)> save;
  // The own-page check: returns, or throws http::HttpError.
  std::function<void(const http::Request&)> own_page;
  // The account of the request's session cookie, empty without one.
  std::function<std::string(const http::Request&)> session_user;
  TunnelDeps tunnel;
};

// The tunnel's info with `ready`: a wrapped secret is stored.
json tunnel_info(const TunnelDeps& deps);
// Stops the tunnel and forgets the secret in the clear (a switch still waiting
// for the hub then starts nothing); answers its record.
tasks::Task<json> stop_tunnel(const TunnelDeps& deps);
// The tunnel's sign-in before each connection: the hello's fields {user, nonce,
// proof, ver} for the seat's account, or {error}.
tasks::Task<json> tunnel_login(const TunnelDeps& deps, const app::PhoneSeat& seat);

// What the builder's station status shows of the phone for an account:
// {running, paired (any phone), seat (the account switched the phone on)}.
json phone_station_fields(const phone::PhoneServer& server, const app::PhoneSeat& seat,
                          const std::string& account);

// Throws std::invalid_argument when a dependency is missing.
void register_phone_routes(http::Router& router, PhoneRouteDeps deps);

}  // namespace qzv::routes_phone
