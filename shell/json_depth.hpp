#pragma once
// The shell reads JSON from the server and from the update hub; nlohmann's parser
// recurses once per level, so a text's nesting is checked before it is parsed.
#include <string_view>

namespace qzv::shell {

// Whether the nesting of arrays and objects (brackets outside strings) is at most max.
inline bool json_depth_within(std::string_view text, int max) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace qzv::shell
