#pragma once
// Helpers shared by the ai_bridge source files; not part of the module's contract.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzv::ai_bridge::detail {

// A compiled PCRE2 pattern over UTF-8 text (invalid bytes tolerated). Shared
// read-only between threads; every search has its own match data.
class Regex {
 public:
  explicit Regex(std::string_view pattern, uint32_t options = 0);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  struct Match {
    std::vector<std::optional<std::pair<size_t, size_t>>> groups;  // [begin, end) of each group
    size_t begin(size_t i = 0) const { return groups[i]->first; }
    size_t end(size_t i = 0) const { return groups[i]->second; }
    bool has(size_t i) const { return i < groups.size() && groups[i].has_value(); }
    std::string str(std::string_view subject, size_t i = 0) const {
      if (!has(i)) return {};
      return std::string(subject.substr(groups[i]->first, groups[i]->second - groups[i]->first));
    }
  };
  // The first match at or after start.
  std::optional<Match> search(std::string_view subject, size_t start = 0) const;
  // Every non-overlapping match in order.
  std::vector<Match> find_all(std::string_view subject) const;

 private:
  pcre2_code* code_ = nullptr;
};

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qzv::ai_bridge::detail
