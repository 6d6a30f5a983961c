#pragma once
// Small helpers the phone's snapshot, book and action files share.
#include <optional>
#include <string>
#include <string_view>

#include "market/hub.hpp"
#include "platform/json_out.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::app::phone_detail {

// A contract carries prints when it holds prints or minute history.
inline bool carries_prints(const hub::SymbolState& st) {
  if (st.tick_count() > 0) return true;
  auto mh = st.minute_hist();
  return mh && !mh->empty();
}

// The text of a body value: null and absent are empty, texts as they stand,
// other values as their literal ("%s" of the value).
inline std::string text_of(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return pyfmt::float_repr(v.get<double>());
  return json_out::compact(v);
}

inline json field(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? json(nullptr) : *it;
}

inline std::string str_field(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A record's truth as a missing value means it: only an explicit false is false.
inline bool ok_of(const json& record) {
  if (!record.is_object()) return false;
  auto it = record.find("ok");
  if (it == record.end() || it->is_null()) return true;
  return !(it->is_boolean() && !it->get<bool>());
}

inline std::shared_ptr<spdlog::logger> phone_log() { return log::get("qzv.phone"); }

}  // namespace qzv::app::phone_detail
