// Compiled-once PCRE2 patterns for the news readers and the scoring. Every match
// runs with a match limit and a heap limit, so that outside text cannot keep a
// worker busy without bound; hitting one is reported as PatternLimit.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qzv::news_events::re {

struct PatternLimit : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Match {
  const PCRE2_SIZE* ov = nullptr;
  int count = 0;
  size_t begin(int i = 0) const { return ov[2 * i]; }
  size_t end(int i = 0) const { return ov[2 * i + 1]; }
  bool has(int i) const { return i < count && ov[2 * i] != PCRE2_UNSET; }
  std::string_view group(std::string_view s, int i) const {
    return has(i) ? s.substr(begin(i), end(i) - begin(i)) : std::string_view{};
  }
};

class Pattern {
 public:
  // Always PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF; a bad pattern is a
  // programming error and throws std::logic_error.
  explicit Pattern(std::string_view pattern, uint32_t flags = 0);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // First match at or after `start`; throws PatternLimit. The Match stays valid
  // until the next match on this thread.
  bool search(std::string_view subject, size_t start, Match& m) const;
  bool contains(std::string_view subject) const {
    Match m;
    return search(subject, 0, m);
  }
  // Every non-overlapping match replaced by what `with` returns.
  std::string replace(std::string_view subject,
                      const std::function<std::string(std::string_view, const Match&)>& with) const;
  std::string replace(std::string_view subject, std::string_view text) const {
    return replace(subject, [&](std::string_view, const Match&) { return std::string{text}; });
  }
  const std::string& source() const { return source_; }

 private:
  pcre2_code* code_ = nullptr;
  std::string source_;
};

// Tests: lower the limits to reach them with small inputs (0 puts the defaults back).
void set_limits_for_tests(uint32_t match_limit, uint32_t heap_limit_kib);

}  // namespace qzv::news_events::re
