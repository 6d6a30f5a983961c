#pragma once
// The argument and result type of port calls. A port is a pure function of its
// arguments: an op (or nothing), positional arguments and named arguments. Scalars,
// short lists and maps travel as JSON; the context's big payloads (bar rows, the
// heatmap history, later the tape and the book) travel by shared reference, so that
// every strategy of a market hands a port the very same objects within one tick and
// equal calls can be answered once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json_out.hpp"

namespace qzv::builder {

struct BarRow;
using RowPtr = std::shared_ptr<const BarRow>;
using RowsPtr = std::shared_ptr<const std::vector<RowPtr>>;
using JsonPtr = std::shared_ptr<const json>;

// Base of the immutable payload objects the ports read and answer. Every object gets
// a process-unique serial number when it is made: a table keyed on a payload must
// never confuse it with a later payload at the same address.
struct Payload {
  Payload() : serial(next_serial()) {}
  Payload(const Payload&) : serial(next_serial()) {}
  Payload& operator=(const Payload&) = delete;
  virtual ~Payload() = default;
  const uint64_t serial;

 private:
  static uint64_t next_serial() {
    static std::atomic<uint64_t> n{0};
    return ++n;
  }
};
using PayloadPtr = std::shared_ptr<const Payload>;

// One argument or result: a JSON value held by the call itself, a shared JSON
// payload of the context, the shared bar rows, or a typed payload.
class PortArg {
 public:
  PortArg() : v_(json(nullptr)) {}
  PortArg(json j) : v_(std::move(j)) {}  // NOLINT: scalars and small values convert
  PortArg(const char* s) : v_(json(s)) {}
  PortArg(std::string s) : v_(json(std::move(s))) {}
  template <class T>
    requires std::is_arithmetic_v<T>
  PortArg(T x) : v_(json(x)) {}
  PortArg(JsonPtr p) : v_(std::move(p)) {}
  PortArg(RowsPtr p) : v_(std::move(p)) {}
  template <class T>
    requires std::is_base_of_v<Payload, T>
  PortArg(std::shared_ptr<const T> p) : v_(PayloadPtr(std::move(p))) {}
  template <class T>
    requires std::is_base_of_v<Payload, T>
  PortArg(std::shared_ptr<T> p) : v_(PayloadPtr(std::move(p))) {}

  // The JSON value (held or shared), or null when the argument is rows or a payload
  // (or a shared JSON pointer that is empty).
  const json* as_json() const {
    if (const json* j = std::get_if<json>(&v_)) return j;
    if (const JsonPtr* p = std::get_if<JsonPtr>(&v_)) return p->get();
    return nullptr;
  }
  // A JSON value, null for anything else.
  const json& value() const {
    static const json NUL = nullptr;
    const json* j = as_json();
    return j ? *j : NUL;
  }
  const std::vector<RowPtr>* rows() const {
    const RowsPtr* p = std::get_if<RowsPtr>(&v_);
    return p ? p->get() : nullptr;
  }
  const JsonPtr* shared_json() const { return std::get_if<JsonPtr>(&v_); }
  const Payload* payload() const {
    const PayloadPtr* p = std::get_if<PayloadPtr>(&v_);
    return p ? p->get() : nullptr;
  }
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(payload());
  }
  // JSON null (held or shared), or an empty pointer of any kind.
  bool is_null() const;

  const auto& raw() const { return v_; }

 private:
  std::variant<json, JsonPtr, RowsPtr, PayloadPtr> v_;
};

struct PortCall {
  std::optional<std::string> op;
  std::vector<PortArg> args;
  std::vector<std::pair<std::string, PortArg>> kw;

  const PortArg* named(std::string_view key) const {
    for (const auto& [k, v] : kw)
      if (k == key) return &v;
    return nullptr;
  }
  // A named argument's JSON value; null when absent or not JSON.
  const json& named_json(std::string_view key) const {
    static const json NUL = nullptr;
    const PortArg* a = named(key);
    return a ? a->value() : NUL;
  }
  const PortArg& arg(size_t i) const {
    static const PortArg NUL;
    return i < args.size() ? args[i] : NUL;
  }
};

inline bool PortArg::is_null() const {
  if (const json* j = std::get_if<json>(&v_)) return j->is_null();
  if (const JsonPtr* p = std::get_if<JsonPtr>(&v_)) return !*p || (*p)->is_null();
  if (const RowsPtr* p = std::get_if<RowsPtr>(&v_)) return !*p;
  return !std::get<PayloadPtr>(v_);
}

// A result wrapped for the ports' answers: every answer is one shared JSON value.
inline PortArg port_json(json j) { return PortArg(std::make_shared<const json>(std::move(j))); }

}  // namespace qzv::builder
