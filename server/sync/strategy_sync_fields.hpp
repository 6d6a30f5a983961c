#pragma once
// Header only, for the round's own files: reading fields of the JSON records the
// round handles (store rows and views, hub items and answers) without throwing.
#include <string>

#include "platform/json_out.hpp"

namespace qzv::strategy_sync::fields {

// The field, or a null value for a missing field or a record that is no object.
inline const json& field(const json& obj, const char* key) {
  static const json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// The field when it is a text, else "".
inline std::string text_of(const json& obj, const char* key) {
  const json& v = field(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace qzv::strategy_sync::fields
