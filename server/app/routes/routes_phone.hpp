#pragma once
// The desk's phone panel on the main server:
//   GET  /api/qzv/phone  -> the phone server's info with the code, defaultPort,
//                           savedPort and the tunnel's info
//   POST /api/qzv/phone  {op: "on" | "off" | "code" | "forget", ...}
// Switching on as another account than the one that switched it on before signs
// every phone off: one account's phones never serve another account. Both routes
// pass the own-page check first.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_router.hpp"
#include "http/http_types.hpp"
#include "app/phone/phone_data.hpp"
#include "app/phone/phone_server.hpp"

namespace qzv::routes_phone {

inline constexpr const char* PHONE_KEY = "qzv.phone";
inline constexpr std::string_view PHONE_PATH = "/api/qzv/phone";
inline constexpr std::string_view ERROR_PHONE_OFF = "the phone access is off";
inline constexpr std::string_view ERROR_COULD_NOT_START = "the phone access could not start";
inline constexpr std::string_view ERROR_PORT_NOT_NUMBER = "the port must be a whole number";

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
};

// The tunnel's info while there is no tunnel.
json tunnel_off_info();

// What the builder's station status shows of the phone for an account:
// {running, paired (any phone), seat (the account switched the phone on)}.
json phone_station_fields(const phone::PhoneServer& server, const app::PhoneSeat& seat,
                          const std::string& account);

// Throws std::invalid_argument when a dependency is missing.
void register_phone_routes(http::Router& router, PhoneRouteDeps deps);

}  // namespace qzv::routes_phone
