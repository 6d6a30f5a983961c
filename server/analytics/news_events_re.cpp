/*
 * Compiles PCRE2 patterns and searches or rewrites text with them, under limits on the work one
 * match may take. A search fetches the calling thread's match state, brings its limits up to date
 * and runs the compiled code with it. The resulting Match points into that state, so the next
 * search on the same thread, by whichever pattern, overwrites it. A miss returns false, while
 * reaching a limit throws PatternLimit.
 */
#include "analytics/news_events_re.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/thread.hpp"

namespace qzv::news_events::re {

namespace {

// Generous for real pages (a feed entry, one news line), far below what a
// pathological text would need.
constexpr uint32_t MATCH_LIMIT = 5'000'000;
constexpr uint32_t HEAP_LIMIT_KIB = 64 * 1024;

std::atomic<uint32_t> g_match_limit{MATCH_LIMIT};
std::atomic<uint32_t> g_heap_limit{HEAP_LIMIT_KIB};
// Raised after new limits are stored. The release here pairs with the acquire in refresh, so a
// thread that sees the new number also sees the new limits.
std::atomic<unsigned> g_limits_version{0};

struct ThreadState {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* ctx = nullptr;
  // Differs from the counter's starting 0, so the first refresh sets the limits.
  unsigned version = ~0u;
  ThreadState() {
    data = pcre2_match_data_create(64, nullptr);
    ctx = pcre2_match_context_create(nullptr);
  }
  ~ThreadState() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(ctx);
  }
  void refresh() {
    const unsigned v = g_limits_version.load(std::memory_order_acquire);
    if (v == version) return;
    pcre2_set_match_limit(ctx, g_match_limit.load());
    pcre2_set_heap_limit(ctx, g_heap_limit.load());
    pcre2_set_depth_limit(ctx, g_match_limit.load());
    version = v;
  }
};

void free_state(void* s) { delete static_cast<ThreadState*>(s); }

// One state a thread, freed when the thread ends (no thread_local object with
// a destructor: see thread::ThreadSlot).
ThreadState& state() {
  static const thread::ThreadSlot slot(free_state);
  auto* s = static_cast<ThreadState*>(slot.get());
  if (s == nullptr) {
    s = new ThreadState;
    slot.set(s);
  }
  s->refresh();
  return *s;
}

}  // namespace

Pattern::Pattern(std::string_view pattern, uint32_t flags) : source_(pattern) {
  int err = 0;
  PCRE2_SIZE off = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | flags, &err, &off, nullptr);
  if (code_ == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::logic_error("bad pattern at " + std::to_string(off) + ": " +
                           reinterpret_cast<const char*>(buf) + ": " + source_);
  }
  (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // interpreted when JIT is missing
}

Pattern::~Pattern() { pcre2_code_free(code_); }

bool Pattern::search(std::string_view subject, size_t start, Match& m) const {
  ThreadState& st = state();
  const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                             st.data, st.ctx);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
      rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    throw PatternLimit("pattern limit reached");
  }
  if (rc < 0) {
    // These codes are negative and run downwards from ERR1 to ERR21, hence the reversed
    // comparison. Such text counts as no match.
    if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) return false;
    throw PatternLimit("pattern error " + std::to_string(rc));
  }
  m.ov = pcre2_get_ovector_pointer(st.data);
  // Zero means the pattern has more groups than the 64 pairs of the match data, so just those 64
  // can be read.
  m.count = rc == 0 ? 64 : rc;
  return true;
}

std::string Pattern::replace(std::string_view subject,
                             const std::function<std::string(std::string_view, const Match&)>& with) const {
  std::string out;
  size_t pos = 0;
  size_t copied = 0;
  Match m;
  while (pos <= subject.size() && search(subject, pos, m)) {
    // Copied before the callback runs, since a search inside it would overwrite the offsets behind
    // m.
    const size_t b = m.begin(), e = m.end();
    out.append(subject.substr(copied, b - copied));
    out += with(subject, m);
    copied = e;
    // Without this step the loop would find the same empty match forever. Replacing empty matches
    // in "ab" with "-" gives "-a-b-".
    if (e == b) {
      // An empty match: step over one code point.
      if (e >= subject.size()) break;
      size_t n = e + 1;
      while (n < subject.size() && (static_cast<unsigned char>(subject[n]) & 0xC0) == 0x80) ++n;
      out.append(subject.substr(e, n - e));
      copied = n;
      pos = n;
    } else {
      pos = e;
    }
  }
  if (copied < subject.size()) out.append(subject.substr(copied));
  return out;
}

void set_limits_for_tests(uint32_t match_limit, uint32_t heap_limit_kib) {
  // Zero restores the default. Both limits must be stored before the version goes up.
  g_match_limit.store(match_limit == 0 ? MATCH_LIMIT : match_limit);
  g_heap_limit.store(heap_limit_kib == 0 ? HEAP_LIMIT_KIB : heap_limit_kib);
  g_limits_version.fetch_add(1, std::memory_order_release);
}

}  // namespace qzv::news_events::re
