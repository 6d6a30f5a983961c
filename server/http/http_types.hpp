#pragma once
// The request and response records that route handlers and middleware see. They
// carry no Beast or Asio types, so route files stay cheap to compile; the server
// (http_server.cpp) converts between them and the wire.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_out.hpp"

namespace qzv::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first field of that name, or nullptr.
  const std::string* find(std::string_view name) const;
  // The first field's value; empty when missing.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string value);
  // Appends a field (repeated fields such as Set-Cookie).
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// Decoded name/value pairs of a query string or of path parameters, with typed
// readers. A reader that finds a parameter missing (when required) or not of its
// type throws HttpError 422 whose detail names the parameter; the router answers it.
// A repeated query parameter reads as its last value.
class Params {
 public:
  using Pair = std::pair<std::string, std::string>;

  explicit Params(std::string kind = "query parameter") : kind_(std::move(kind)) {}

  void add(std::string name, std::string value) { pairs_.emplace_back(std::move(name), std::move(value)); }
  const std::vector<Pair>& pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }

  const std::string* find(std::string_view name) const;  // the last value, or nullptr
  bool has(std::string_view name) const { return find(name) != nullptr; }
  std::vector<std::string> all(std::string_view name) const;

  // Whole numbers: optional sign and ASCII digits, blanks around allowed, 64-bit range.
  int64_t req_int(std::string_view name) const;
  std::optional<int64_t> opt_int(std::string_view name) const;
  int64_t int_or(std::string_view name, int64_t fallback) const;
  // Finite decimal numbers ("1", "-2.5", "1e3"); nan and inf are refused.
  double req_float(std::string_view name) const;
  std::optional<double> opt_float(std::string_view name) const;
  double float_or(std::string_view name, double fallback) const;
  // true: 1 true t yes y on; false: 0 false f no n off (any case).
  bool req_bool(std::string_view name) const;
  std::optional<bool> opt_bool(std::string_view name) const;
  bool bool_or(std::string_view name, bool fallback) const;
  // Any text, the empty one included.
  std::string req_str(std::string_view name) const;
  std::optional<std::string> opt_str(std::string_view name) const;
  std::string str_or(std::string_view name, std::string fallback) const;

 private:
  std::string kind_;
  std::vector<Pair> pairs_;
};

struct Request {
  std::string method;        // as sent, e.g. "GET"
  std::string path;          // percent-decoded, without the query; valid UTF-8
  std::string query_string;  // raw, after the "?" (may carry a token: never log it)
  Params query{"query parameter"};
  Params path_params{"path parameter"};  // filled by the router from {name} segments
  Headers headers;
  std::string body;
  // Set by the router for routes whose body policy demands a JSON object.
  json json_body;
  int version = 11;          // HTTP version, 10 or 11
  std::string client_host;   // peer address
  uint16_t client_port = 0;
  std::string local_host;    // the address this connection was accepted on
  uint16_t local_port = 0;
  // A request handed in by the process itself (the phone tunnel relays what the
  // account hub sent): no socket, and client_host is the address the relay
  // reported. The server never sets it, so nothing on the network can.
  bool tunnelled = false;

  // The value of a cookie of the Cookie header (the last of that name), or nullopt.
  std::optional<std::string> cookie(std::string_view name) const;
  std::string_view header(std::string_view name) const { return headers.get(name); }
};

// Builds a request as the server would hand it to the router: splits the target
// into path and query, decodes both. Used by the server and by route tests.
Request make_request(std::string method, std::string_view target, std::string body = {},
                     std::vector<Headers::Field> headers = {});

struct Response {
  int status = 200;
  Headers headers;           // a Content-Type here is replaced by content_type when that is set
  std::string body;
  std::string content_type;  // empty: no Content-Type
  // When set, the body is this file, streamed by the server (body is then ignored).
  std::optional<std::filesystem::path> file;

  // Compact JSON in key order (json_out::compact), "application/json".
  static Response json(const qzv::json& value, int status = 200);
  // {"detail": text}
  static Response error(int status, std::string_view detail);
  static Response text(std::string body, int status = 200,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response html(std::string body, int status = 200);
  // An empty answer with Location (303 See Other unless told).
  static Response redirect(std::string location, int status = 303);
  static Response file_at(std::filesystem::path path, std::string content_type);
};

// A route error: the router answers it as {"detail": detail} with the status.
// Handlers and middleware may throw it; nothing else should escape a handler.
struct HttpError : std::runtime_error {
  HttpError(int status, std::string detail)
      : std::runtime_error(detail), status(status), detail(std::move(detail)) {}
  int status;
  std::string detail;
};

// True only for the media type application/json; parameters (charset=...) and
// case are ignored.
bool is_json_content_type(std::string_view content_type);
inline bool has_json_content_type(const Request& req) {
  return is_json_content_type(req.headers.get("content-type"));
}

// The reason phrase of a status ("Not Found").
std::string_view status_text(int status);

}  // namespace qzv::http
