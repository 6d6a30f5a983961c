// The Claude Code CLI as the AI Creator runs it: stream-json in and out, every
// tool off, an empty working folder, the whole request as one line on standard
// input. Each output line is judged while the CLI runs; the first sign of a tool
// stops the process tree, and there is no run without that check. The probe
// learns once per CLI binary whether it reads pictures.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>

#include "ai/ai_bridge.hpp"
#include "ai/ai_text.hpp"
#include "builder/builder.hpp"
#include "builder/builder_claude.hpp"
#include "builder/builder_claude_internal.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "platform/u8path.hpp"

namespace qzv::builder_claude {

namespace fs = std::filesystem;
using detail::at;

namespace {

// Runs one request through the CLI and turns whatever happens into a Triple of success, text and
// error code. _run_stream has prepare build the command and input line on a worker, then calls the
// CLI there while each output line passes through _StreamCheck::feed, which uses Skimmer to read
// just the fields it judges by. _stream_outcome weighs the finished run against what that check
// recorded, and the check must come from the same attempt. probe_images sends a test picture
// through the same path and keeps the verdict in a mutex-guarded cache keyed by the binary's path,
// time and size, which probe_state reads without starting the CLI.
auto cli_log() { return log::get("qzv.builder_claude"); }

// A CLI that rejects one of these cannot speak the stream format at all, so _run_stream answers
// with the caller's "unsupported" text instead of dropping the flag and trying again.
const std::vector<std::string> STREAM_FLAGS = {"--input-format", "--output-format", "--verbose"};

bool has_arg(const std::vector<std::string>& argv, std::string_view flag) {
  return std::find(argv.begin(), argv.end(), flag) != argv.end();
}

// A value's text as str() gives it for a scalar ("" for null, objects, lists).
std::string as_text(const json& v) { return v.is_string() ? v.get<std::string>() : ai_text::scalar_text(v); }

bool blank(std::string_view s) { return pyfmt::strip(s).empty(); }

// Python's truth of a JSON value.
bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view ascii_trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// The whole word "red" in any case ("Red." yes, "reddish" no).
bool says_red(std::string_view text) {
  // The value -1 stands for either end of the text and counts as no word character, so "red" may
  // open or close the answer. An underscore does count, so "red_" is refused.
  const auto word = [](int32_t cp) { return cp == '_' || (cp >= 0 && pyfmt::is_alnum_cp(cp)); };
  int32_t prev = -1;
  for (size_t i = 0; i < text.size();) {
    // For "Red." prev is -1, the three bytes fold to "red" and the next character is a dot, so it
    // matches. In "reddish" the next character is "d", and in "infrared" the one before is "a", so
    // both fail.
    if (!word(prev) && text.size() - i >= 3) {
      const std::string three = pyfmt::lower_ascii(text.substr(i, 3));
      if (three == "red") {
        size_t j = i + 3;
        // decode_cp advances the index it is given, so the look-ahead works on j and leaves i
        // where it was.
        const int32_t next = j < text.size() ? pyfmt::decode_cp(text, j) : -1;
        if (!word(next)) return true;
      }
    }
    // This call also moves i on by one whole character, which keeps the scan from starting inside
    // a multi-byte one.
    prev = pyfmt::decode_cp(text, i);
  }
  return false;
}

// The bound of one call: after the limit plus the backstop it fires the run's
// token, unless the call ended first. Who fired tells a time-out from a cancel.
struct CallBound {
  // Set by _run_stream once the call is over; bound_wait reads it after its sleep and then leaves
  // the token alone.
  bool done = false;
  // Set before the token is cancelled, so whoever sees the call end as cancelled can already tell
  // that the time limit was the cause.
  bool fired = false;
};

tasks::Task<void> steady_sleep(double seconds) {
  co_await tasks::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
}

// The state is shared because this wait can outlive the loop round that started it.
tasks::Task<void> bound_wait(builder_ai::Sleeper sleep, double seconds, std::shared_ptr<CallBound> state,
                             process::CancelToken token) {
  co_await sleep(seconds);
  // The token serves every attempt of a run, so a late wake-up that skipped this test would cancel
  // the next attempt.
  if (state->done) co_return;
  state->fired = true;
  token.cancel();
}

// What the line check reads of an event, found without building its tree: a
// few hundred bytes of an assistant turn cost a fraction of a full parse. The
// grammar is the lenient reader's (ai_text::raw_decode) exactly, so a line is an
// event here exactly when it is one there; for duplicate keys the last wins.
struct Skimmed {
  std::optional<std::string> type, subtype;  // when they are texts
  // Stays false when the event has no "tools" at all, so an init that does not list its tools is
  // refused just like one that lists some.
  bool tools_empty = false;  // "tools" is an empty list
  bool tool_block = false;   // message.content holds a tool block
};

class Skimmer {
 public:
  explicit Skimmer(std::string_view s) : s_(s) {}

  // The object at the start of the text and nothing after it but blanks.
  bool event(Skimmed& out) {
    // No leading blanks are skipped here: the text must open with the brace, which feed sees to by
    // trimming first.
    size_t i = 0;
    if (!top(i, out)) return false;
    return i == s_.size() || blank(s_.substr(i));
  }

 private:
  std::string_view s_;

  void ws(size_t& i) const {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) ++i;
  }
  bool literal(size_t& i, std::string_view word) const {
    // The index must not lie past the end, since string_view::compare throws then; skip tests this
    // before it calls.
    if (s_.compare(i, word.size(), word) != 0) return false;
    i += word.size();
    return true;
  }
  static int hex4(std::string_view s, size_t at) {
    // Gives -1 when fewer than four characters are left or one is no hex digit, otherwise a value
    // from 0 to 0xFFFF.
    if (at + 4 > s.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char c = s[k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return -1;
    }
    return v;
  }
  // A string at s_[i] == '"'; its decoded text into *out when asked for.
  bool string(size_t& i, std::string* out) const {
    // Expects i on the opening quote and leaves it just past the closing one. Raw control
    // characters inside the string are accepted. On failure i and *out may be left half-way, so
    // callers give up on the whole line.
    ++i;
    for (;;) {
      // The run up to the next quote or backslash is copied whole.
      size_t j = i;
      while (j < s_.size() && s_[j] != '"' && s_[j] != '\\') ++j;
      if (j >= s_.size()) return false;
      if (out) out->append(s_.substr(i, j - i));
      i = j;
      if (s_[i] == '"') {
        ++i;
        return true;
      }
      // A backslash as the last byte has nothing to escape, and reading on would run past the end.
      if (i + 1 >= s_.size()) return false;
      const char e = s_[i + 1];
      i += 2;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          int cp = hex4(s_, i);
          if (cp < 0) return false;
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= s_.size() && s_[i] == '\\' && s_[i + 1] == 'u') {
            const int lo = hex4(s_, i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            }
          }
          if (out) {
            // A lone surrogate is no valid code point, so its three bytes are written by hand:
            // 0xD800 becomes ED A0 80. The text can therefore hold bytes that are not valid UTF-8.
            if (cp >= 0xD800 && cp <= 0xDFFF) {
              *out += static_cast<char>(0xE0 | (cp >> 12));
              *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
              *out += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
              pyfmt::append_utf8(*out, cp);
            }
          }
          // The character is already written, so this skips the shared append of "plain" below.
          continue;
        }
        default:
          return false;
      }
      if (out) *out += plain;
    }
  }
  bool number(size_t& i) const {
    size_t k = i;
    if (k < s_.size() && s_[k] == '-') ++k;
    if (k >= s_.size() || s_[k] < '0' || s_[k] > '9') return false;
    // A leading zero ends the whole part. "012" is read as 0, and the caller then fails on the "1"
    // because it expects a comma or a closing bracket.
    if (s_[k] == '0')
      ++k;
    else
      while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') ++k;
    // The dot is taken only with a digit after it. For "1." the number ends at 1 and the dot left
    // over makes the caller refuse the line.
    if (k + 1 < s_.size() && s_[k] == '.' && s_[k + 1] >= '0' && s_[k + 1] <= '9') {
      k += 2;
      while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') ++k;
    }
    // The exponent counts only when at least one digit follows the optional sign; otherwise k
    // stays before the "e", which then fails in the caller.
    if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
      size_t e = k + 1;
      if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
      if (e < s_.size() && s_[e] >= '0' && s_[e] <= '9') {
        k = e;
        while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') ++k;
      }
    }
    // The caller's index moves only once a number has been found, so a failed try leaves it
    // untouched.
    i = k;
    return true;
  }
  // Steps over one value of any kind while still checking its grammar, because one fault anywhere
  // means the line is no event. The depth passed in is that of the enclosing container, so an
  // object or list inside goes one deeper.
  bool skip(size_t& i, int depth) {
    ws(i);
    if (i >= s_.size()) return false;
    const char c = s_[i];
    if (c == '{') return members(i, depth + 1, [this](const std::string&, size_t& at, int d) { return skip(at, d); });
    if (c == '[') return items(i, depth + 1, [this](size_t& at, int d) { return skip(at, d); });
    if (c == '"') return string(i, nullptr);
    // These words must be tried before number(), which would take the minus sign of "-Infinity"
    // and then fail for want of a digit.
    if (literal(i, "true") || literal(i, "false") || literal(i, "null") || literal(i, "NaN") ||
        literal(i, "Infinity") || literal(i, "-Infinity"))
      return true;
    return number(i);
  }
  // An object at s_[i] == '{': each member's value is read by `member` (which
  // must consume it).
  template <class F>
  bool members(size_t& i, int depth, F&& member) {
    // Nested values recurse through here and items, so this bound also caps the stack that one
    // hostile or broken line can use. The event itself starts at depth 1.
    if (depth > json_out::MAX_DEPTH) return false;
    ++i;
    ws(i);
    if (i < s_.size() && s_[i] == '}') {
      ++i;
      return true;
    }
    std::string key;
    for (;;) {
      ws(i);
      // A key is required after each comma too, so a trailing comma as in {"a":1,} fails here.
      if (i >= s_.size() || s_[i] != '"') return false;
      key.clear();
      if (!string(i, &key)) return false;
      ws(i);
      if (i >= s_.size() || s_[i] != ':') return false;
      ++i;
      // The callback has to leave the index just past the value, or the comma test below looks at
      // the wrong byte.
      if (!member(key, i, depth)) return false;
      ws(i);
      if (i >= s_.size()) return false;
      if (s_[i] == ',') {
        ++i;
        continue;
      }
      if (s_[i] == '}') {
        ++i;
        return true;
      }
      return false;
    }
  }
  template <class F>
  bool items(size_t& i, int depth, F&& item) {
    if (depth > json_out::MAX_DEPTH) return false;
    ++i;
    ws(i);
    if (i < s_.size() && s_[i] == ']') {
      ++i;
      return true;
    }
    for (;;) {
      // A trailing comma as in [1,] fails inside the item, since a closing bracket starts no
      // value.
      if (!item(i, depth)) return false;
      ws(i);
      if (i >= s_.size()) return false;
      if (s_[i] == ',') {
        ++i;
        continue;
      }
      if (s_[i] == ']') {
        ++i;
        return true;
      }
      return false;
    }
  }
  // A text value into `out` (reset to none for any other value).
  bool text_value(size_t& i, int depth, std::optional<std::string>& out) {
    ws(i);
    // Clearing first makes the last of two equal keys win even when it is no text:
    // {"type":"result","type":5} ends with no type.
    out.reset();
    if (i < s_.size() && s_[i] == '"') {
      std::string v;
      if (!string(i, &v)) return false;
      out = std::move(v);
      return true;
    }
    return skip(i, depth);
  }
  // One content block: a tool block when its (last) type ends in tool_use or tool_result.
  bool block(size_t& i, int depth, bool& tool) {
    ws(i);
    if (i >= s_.size() || s_[i] != '{') return skip(i, depth);
    std::optional<std::string> type;
    // The verdict waits until the whole block is read, because a later "type" in the same block
    // replaces an earlier one.
    const bool ok = members(i, depth + 1, [&](const std::string& key, size_t& at, int d) {
      return key == "type" ? text_value(at, d, type) : skip(at, d);
    });
    // Matching the ending also catches longer names such as "server_tool_use". The flag is only
    // ever raised here, so a harmless block after a tool block cannot clear it.
    if (ok && type && (type->ends_with("tool_use") || type->ends_with("tool_result"))) tool = true;
    return ok;
  }
  // The message's content: true in `tool` when a block is a tool block.
  bool content(size_t& i, int depth, bool& tool) {
    ws(i);
    // A second "content" key replaces the first, so what an earlier one held no longer counts.
    tool = false;
    if (i >= s_.size() || s_[i] != '[') return skip(i, depth);
    return items(i, depth + 1, [&](size_t& at, int d) { return block(at, d, tool); });
  }
  bool message(size_t& i, int depth, bool& tool) {
    ws(i);
    // Cleared here as well, because a repeated "message" may be no object or have no content, and
    // then content() never runs to reset it.
    tool = false;
    if (i >= s_.size() || s_[i] != '{') return skip(i, depth);
    return members(i, depth + 1, [&](const std::string& key, size_t& at, int d) {
      return key == "content" ? content(at, d, tool) : skip(at, d);
    });
  }
  bool top(size_t& i, Skimmed& out) {
    if (i >= s_.size() || s_[i] != '{') return false;
    return members(i, 1, [&](const std::string& key, size_t& at, int d) {
      if (key == "type") return text_value(at, d, out.type);
      if (key == "subtype") return text_value(at, d, out.subtype);
      if (key == "message") return message(at, d, out.tool_block);
      if (key == "tools") {
        // Peeks for an opening bracket with nothing but blanks before the closing one, using k so
        // that the real index stays on the value. skip then reads the value properly, and a
        // repeated "tools" key overwrites the finding.
        ws(at);
        size_t k = at + 1;
        ws(k);
        out.tools_empty = at < s_.size() && s_[at] == '[' && k < s_.size() && s_[k] == ']';
        return skip(at, d);
      }
      return skip(at, d);
    });
  }
};

// What a run settles before its first call, in a worker: the executable, the
// model and effort, the input line, the command line and the working folder.
struct Prepared {
  // When this is set the run must end with it; the other fields may then be empty, the folder
  // included.
  std::optional<Triple> refusal;
  std::vector<std::string> argv;
  std::string line;
  // In seconds; _run_stream adds BACKSTOP_S to it for its own time bound.
  int64_t limit = 0;
  // The folder lives as long as this object, so _run_stream holds on to it until the last attempt
  // is over.
  std::shared_ptr<ai_bridge::EmptyDir> dir;
};

Prepared prepare(const Settings& settings, const std::string& prompt, const std::vector<Image>& images,
                 const json& model, const json& effort, const json& timeout,
                 const std::optional<fs::path>& executable) {
  Prepared p;
  // An executable named by the caller wins; the search runs only without one.
  const std::optional<fs::path> exe = executable ? executable : ai_bridge::which(ai_bridge::CLAUDE_EXECUTABLES);
  if (!exe) {
    p.refusal = Triple{false, std::string(NOT_INSTALLED), "no_cli"};
    return p;
  }
  const ModelEffort me = _model_effort(settings, model, effort);
  if (!me.problem.empty()) {
    p.refusal = Triple{false, me.problem, "bad_args"};
    return p;
  }
  StreamLine sl = stream_line(prompt, images);
  if (!sl.problem.empty()) {
    p.refusal = Triple{false, sl.problem, "bad_image"};
    return p;
  }
  // The limit applies to the finished line, so pictures count at their Base64 size, about a third
  // more than their bytes. The message blames the pictures whenever there are any.
  if (sl.line.size() > STDIN_MAX_BYTES) {
    p.refusal = Triple{false, std::string(images.empty() ? REQUEST_TOO_BIG_TEXT : IMAGES_TOO_BIG_TEXT), "too_big"};
    return p;
  }
  p.line = std::move(sl.line);
  p.argv = {exe->string(), "-p"};
  p.argv.insert(p.argv.end(), STREAM_ARGS.begin(), STREAM_ARGS.end());
  p.argv.insert(p.argv.end(), NO_TOOLS_ARGS.begin(), NO_TOOLS_ARGS.end());
  // An empty model or effort leaves its flag out, so the CLI falls back on its own default.
  if (!me.model.empty()) p.argv.insert(p.argv.end(), {"--model", me.model});
  if (!me.effort.empty()) p.argv.insert(p.argv.end(), {"--effort", me.effort});
  p.limit = _limit(settings, timeout);
  // The folder is made last, so none of the refusals above leaves one behind to remove.
  try {
    p.dir = std::make_shared<ai_bridge::EmptyDir>();
  } catch (const std::exception& e) {
    p.refusal = Triple{false, std::string("CLI start failed: ") + e.what(), "cli"};
  }
  return p;
}

std::mutex& cache_mu() {
  static std::mutex mu;
  return mu;
}
// Entries are replaced whole under the lock; builds write, workers read.
std::map<std::string, ProbeEntry>& cache() {
  static std::map<std::string, ProbeEntry> entries;
  return entries;
}

// Hands out a copy, so callers can use the entry after the lock is released while a probe replaces
// it.
std::optional<ProbeEntry> cached(const std::string& key) {
  std::lock_guard lock(cache_mu());
  const auto it = cache().find(key);
  if (it == cache().end()) return std::nullopt;
  return it->second;
}

// A file's modification time in ns and its size; none when it cannot be read.
std::optional<std::string> stamp(const fs::path& p) {
  // The error_code overloads keep a missing or unreadable file from throwing; it simply has no
  // stamp.
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  const auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  // The count is only compared for equality with earlier ones, so it does not matter which epoch
  // the file clock uses.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return std::to_string(ns) + ":" + std::to_string(size);
}

}  // namespace

// ---------------------------------------------------------------------------
// The input line

ImageBlocks _image_blocks(const std::vector<Image>& images) {
  ImageBlocks out;
  int n = 0;
  for (const Image& img : images) {
    ++n;
    const std::string real = sniff_image(img.bytes);
    // The type is judged by the bytes. A declared type must agree with them, while an empty one
    // accepts whatever was recognised. One bad picture drops all blocks and is named by its
    // number, counted from 1.
    if (real.empty() || (!img.mime.empty() && img.mime != real))
      return {json::array(), pyfmt::fill(PICTURE_TYPE_TEXT, {std::to_string(n)})};
    out.blocks.push_back(json{{"type", "text"}, {"text", "Image " + std::to_string(n) + ":"}});
    out.blocks.push_back(json{
        {"type", "image"},
        {"source", {{"type", "base64"}, {"media_type", real}, {"data", crypto::base64_encode(img.bytes)}}}});
  }
  return out;
}

StreamLine stream_line(std::string_view prompt, const std::vector<Image>& images) {
  // The event is written by hand, in exactly the compact form of its JSON: the
  // picture data (the Base64 alphabet) and the fixed texts need no escapes, so
  // only the prompt goes through the JSON writer, not megabytes of picture data.
  std::vector<std::string> types;
  types.reserve(images.size());
  // The sizes added up here are only an estimate for reserve(), which spares repeated copies of a
  // large line; a wrong guess costs time, not correctness.
  size_t size = 256 + prompt.size() * 2;
  int n = 0;
  // Every picture is checked before any is encoded, so a bad last one costs no Base64 work.
  for (const Image& img : images) {
    ++n;
    const std::string real = sniff_image(img.bytes);
    if (real.empty() || (!img.mime.empty() && img.mime != real))
      return {"", pyfmt::fill(PICTURE_TYPE_TEXT, {std::to_string(n)})};
    types.push_back(real);
    // Base64 writes four characters for each started group of three bytes: 4 bytes give 4 * ((4 +
    // 2) / 3) = 8. The 160 allows for the JSON around them.
    size += 160 + 4 * ((img.bytes.size() + 2) / 3);
  }
  std::string line;
  line.reserve(size);
  line += "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[";
  for (size_t i = 0; i < images.size(); ++i) {
    line += "{\"type\":\"text\",\"text\":\"Image " + std::to_string(i + 1) + ":\"},";
    line += "{\"type\":\"image\",\"source\":{\"type\":\"base64\",\"media_type\":\"" + types[i] + "\",\"data\":\"";
    line += crypto::base64_encode(images[i].bytes);
    line += "\"}},";
  }
  line += "{\"type\":\"text\",\"text\":";
  // Invalid UTF-8 in the prompt is repaired first, so the JSON writer gets valid text.
  line += json_out::compact(json(pyfmt::is_valid_utf8(prompt) ? std::string(prompt) : pyfmt::utf8_sanitize(prompt)));
  // The newline ends the event for a reader that works line by line, and it counts towards the
  // size limit in prepare.
  line += "}]},\"parent_tool_use_id\":null}\n";
  return {std::move(line), ""};
}

// ---------------------------------------------------------------------------
// Judging the lines

bool _has_tool_use(const json& event) {
  const json& message = at(event, "message");
  if (!message.is_object()) return false;
  const json& content = at(message, "content");
  if (!content.is_array()) return false;
  for (const json& block : content) {
    if (!block.is_object()) continue;
    const auto it = block.find("type");
    if (it == block.end()) continue;
    const std::string type = as_text(*it);
    if (type.ends_with("tool_use") || type.ends_with("tool_result")) return true;
  }
  return false;
}

// Returns false to have the run stopped. Until an init with an empty tool list arrives, only other
// system events may pass; afterwards any tool block or an init with tools refuses the run. Lines
// that are no JSON object are ignored in both phases.
bool _StreamCheck::feed(std::string_view raw) {
  // A refusal is final: lines that still arrive while the process is being stopped cannot change
  // its text or add a result.
  if (!refusal.empty()) return false;
  std::string_view line = ascii_trim(raw);
  // Declared outside the block below because "line" may point into it for the rest of the method.
  std::string unicode_trimmed;
  // The costlier Unicode strip is needed only when the first byte is not ASCII. Unicode blanks at
  // the end are let through by Skimmer::event.
  if (!line.empty() && static_cast<unsigned char>(line.front()) >= 0x80) {
    unicode_trimmed = pyfmt::strip(line);  // a line that opens with Unicode white space
    line = unicode_trimmed;
  }
  if (line.empty() || line.front() != '{') return true;
  Skimmed e;
  if (!Skimmer(line).event(e)) return true;  // no JSON object: passed over
  ++events;
  const bool system = e.type == "system";
  const bool init = system && e.subtype == "init";
  if (!init_ok) {
    if (init) {
      if (!e.tools_empty) {
        refusal = TOOLS_REFUSED;
        return false;
      }
      init_ok = true;
      return true;
    }
    if (system) return true;  // hooks before the init
    // An answer or any other event ahead of the init means nothing has yet shown that the tools
    // are off, so the run stops at once.
    refusal = NO_INIT;
    return false;
  }
  // Tested before the result is stored, so an event that carries a tool block never becomes the
  // answer. A later init is held to the same rule as the first.
  if ((init && !e.tools_empty) || e.tool_block) {
    refusal = TOOLS_REFUSED;
    return false;
  }
  if (e.type == "result") {
    // The answer is kept whole; the reader accepts what the skim accepted.
    std::optional<ai_text::Decoded> d = ai_text::raw_decode(line, 0);
    // A later result replaces an earlier one.
    if (d && d->value.is_object()) result = std::move(d->value);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The outcome of one call

Triple _stream_outcome(const ai_bridge::CliLinesResult& run, const _StreamCheck& check) {
  // Must come first: a refusal makes the reader stop the process, so the run itself may look
  // failed for that reason alone.
  if (!check.refusal.empty()) return {false, check.refusal, "tools"};
  if (!run.ok) {
    std::string why = _safe_error(run.text);
    if (why.empty()) why = "The Claude CLI failed.";
    // The time-out is looked for in the raw text, since the cleaned message may no longer contain
    // the same words.
    return {false, why, run.text.find(ai_bridge::TIMEOUT_TEXT) != std::string::npos ? "timeout" : "cli"};
  }
  // A run without an exit code is not held against it here; the events then decide.
  const bool exited_badly = run.exit_code && *run.exit_code != 0;
  const std::string code = run.exit_code ? std::to_string(*run.exit_code) : std::string();
  // Without an init, a bad exit code explains the failure best. A clean exit leaves it unproven
  // that the tools were off, so it is reported as a tools refusal.
  if (!check.init_ok) {
    if (exited_badly)
      return {false, _safe_error(pyfmt::fill("The Claude CLI exited with code %s: %s", {code, run.text})), "cli"};
    return {false, std::string(NO_INIT), "tools"};
  }
  if (!check.result) {
    return {false,
            exited_badly ? pyfmt::fill("The Claude CLI exited with code %s without a result.", {code})
                         : std::string("The Claude CLI ended without a result."),
            "cli"};
  }
  const json& res = *check.result;
  json answer = at(res, "result");
  if (answer.is_string()) answer = pyfmt::no_surrogates(answer.get_ref<const std::string&>());
  const json& subtype = at(res, "subtype");
  const bool success = subtype.is_string() && subtype.get_ref<const std::string&>() == "success";
  // Both signs have to agree: a missing subtype, or "success" together with a true is_error,
  // counts as an error.
  if (!success || truthy(at(res, "is_error"))) {
    // The answer text is preferred and the subtype fills in for a blank one. Up to three errors
    // are then appended: subtype "failed" with errors a, b, c, d gives "failed a; b; c".
    std::string reason =
        answer.is_string() && !blank(answer.get_ref<const std::string&>()) ? answer.get<std::string>() : as_text(subtype);
    const json& errors = at(res, "errors");
    if (errors.is_array() && !errors.empty()) {
      std::string joined;
      for (size_t i = 0; i < errors.size() && i < 3; ++i) {
        if (i) joined += "; ";
        joined += errors[i].is_string() ? errors[i].get<std::string>() : json_out::literal(errors[i]);
      }
      reason += " " + joined;
    }
    if (blank(reason)) reason = "unknown";
    return {false, _safe_error("Claude reported an error: " + reason), "cli"};
  }
  // A bad exit code spoils even a successful result, but it is tested after the reported error so
  // that the more telling message wins.
  if (exited_badly) return {false, pyfmt::fill("The Claude CLI exited with code %s.", {code}), "cli"};
  if (!answer.is_string() || blank(answer.get_ref<const std::string&>()))
    return {false, "Claude returned an empty answer.", "cli"};
  return {true, answer.get<std::string>(), ""};
}

// ---------------------------------------------------------------------------
// One run

tasks::Task<Triple> _run_stream(const Settings& settings, std::string prompt, std::vector<Image> images, json model,
                                json effort, json timeout, std::string unsupported, CliEnv env) {
  if (!env.pool) co_return Triple{false, "the Claude runner has no worker pool", "cli"};
  boost::asio::thread_pool& pool = *env.pool;
  // The settings are captured by reference, so the caller must keep them alive until this
  // coroutine ends. The prompt and pictures move into the job, which does the disk search and the
  // encoding off the calling executor.
  auto prep_job = [&settings, prompt = std::move(prompt), images = std::move(images), model, effort, timeout,
                   exe = env.executable] { return prepare(settings, prompt, images, model, effort, timeout, exe); };
  Prepared p = co_await tasks::on_worker(pool, std::move(prep_job));
  // This must come before p.dir is used, since a refused run has no folder.
  if (p.refusal) co_return *p.refusal;

  const CliCall call_fn = env.call ? env.call : CliCall(ai_bridge::run_cli_lines);
  const builder_ai::Sleeper sleeper = env.backstop ? env.backstop : builder_ai::Sleeper(steady_sleep);
  // Shared so that retries and worker jobs do not copy a line that may hold megabytes of pictures.
  const auto line = std::make_shared<const std::string>(std::move(p.line));
  const fs::path folder = p.dir->path();
  auto ex = co_await boost::asio::this_coro::executor;

  std::vector<std::string> argv = std::move(p.argv);
  ai_bridge::CliLinesResult last;
  auto check = std::make_shared<_StreamCheck>();
  std::optional<Triple> ended;
  std::exception_ptr cancelled;
  // Goes round again only after dropping a flag the CLI does not know. The has_arg tests keep it
  // from retrying for a flag that is no longer in the command.
  for (;;) {
    // Each attempt gets its own check, so an init or a refusal from an earlier process cannot
    // speak for the next one.
    check = std::make_shared<_StreamCheck>();
    auto state = std::make_shared<CallBound>();
    auto stop = std::make_shared<boost::asio::cancellation_signal>();
    // The wait runs on this coroutine's executor while the CLI blocks a worker. The completion
    // handler holds "stop", which keeps the signal alive as long as the wait that listens to its
    // slot.
    boost::asio::co_spawn(ex, bound_wait(sleeper, static_cast<double>(p.limit + BACKSTOP_S), state, env.cancel),
                          boost::asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));
    const auto end_bound = [&] {
      // Set before the signal, so a wait whose sleep has just ended still sees that the call is
      // done.
      state->done = true;
      stop->emit(boost::asio::cancellation_type::terminal);
    };
    // Everything is captured by value because the job runs on another thread. The check is shared,
    // so what feed records there can be read here after the call.
    auto call = [call_fn, argv, line, limit = p.limit, folder, check, token = env.cancel] {
      ai_bridge::LineReader reader = [check](const std::string& l) { return check->feed(l); };
      return call_fn(argv, *line, limit, folder, reader, &token);
    };
    try {
      last = co_await tasks::on_worker(pool, std::move(call));
    } catch (const ai_bridge::Cancelled&) {
      // A cancel that the time bound did not cause came from the caller. It is kept rather than
      // thrown on, so that the bound is ended and the folder removed first.
      if (!state->fired) cancelled = std::current_exception();
    } catch (const std::exception& e) {
      // Any other exception becomes an ordinary failed run and takes the same path as a failure
      // reported by the CLI.
      last = {false, "the Claude call failed (" + builder::failure_kind(e) + ")", std::nullopt};
    }
    end_bound();
    if (cancelled) break;
    // Counts as a time-out even if the call returned normally at the last moment, because the
    // token is already cancelled and no further attempt could use it.
    if (state->fired) {
      ended = Triple{false, pyfmt::fill(NO_ANSWER_IN_TIME, {std::to_string(p.limit)}), "timeout"};
      break;
    }
    // A refusal ends the run before any flag is considered, so it never leads to another attempt.
    if (!check->refusal.empty()) break;
    const std::string flag = ai_bridge::flag_error(last.ok, last.text);
    if (flag == "--effort" && has_arg(argv, "--effort")) {
      // The flag goes together with its value, and the next attempt runs with the CLI's default
      // effort.
      argv = ai_bridge::drop(argv, "--effort", 1);
      continue;
    }
    if (flag == "--no-session-persistence" && has_arg(argv, "--no-session-persistence")) {
      argv = ai_bridge::drop(argv, "--no-session-persistence");
      continue;
    }
    // These belong to keeping tools away, so the run ends with a request to update rather than
    // going on without them.
    if (flag == "--tools" || flag == "--strict-mcp-config") {
      ended = Triple{false, ai_bridge::too_old("claude", flag, "Claude Code"), "cli_update"};
      break;
    }
    if (std::find(STREAM_FLAGS.begin(), STREAM_FLAGS.end(), flag) != STREAM_FLAGS.end()) {
      ended = Triple{false, unsupported, "cli_update"};
      break;
    }
    break;
  }
  // The folder goes in a worker; a cancelled run does not wait for that.
  auto remove_dir = [dir = std::move(p.dir)]() mutable { dir.reset(); };
  if (cancelled) {
    // Posted without waiting, so a slow disk does not delay the cancellation.
    boost::asio::post(pool, std::move(remove_dir));
    std::rethrow_exception(cancelled);
  }
  co_await tasks::on_worker(pool, std::move(remove_dir));
  if (ended) co_return *ended;
  // Both arguments stem from the last attempt, as "check" was replaced together with each new
  // call.
  co_return _stream_outcome(last, *check);
}

// Sends the prompt without pictures. The settings are held by reference until the task is done, so
// they must outlive it.
tasks::Task<Triple> run_claude_text(const Settings& settings, std::string prompt, json model, json effort,
                                    json timeout, CliEnv env) {
  co_return co_await _run_stream(settings, std::move(prompt), {}, std::move(model), std::move(effort),
                                 std::move(timeout), std::string(STREAM_UNSUPPORTED), std::move(env));
}

// Differs from run_claude_text in the pictures and in the text given when the CLI rejects a stream
// flag.
tasks::Task<Triple> run_claude_images(const Settings& settings, std::string prompt, std::vector<Image> images,
                                      json model, json effort, json timeout, CliEnv env) {
  co_return co_await _run_stream(settings, std::move(prompt), std::move(images), std::move(model), std::move(effort),
                                 std::move(timeout), std::string(IMAGES_UNSUPPORTED), std::move(env));
}

// ---------------------------------------------------------------------------
// The picture probe

std::optional<std::string> _binary_key(const fs::path& executable) {
  std::error_code ec;
  // Links are resolved, so when a launcher link is pointed at another version the key changes with
  // its target.
  const fs::path real = fs::canonical(executable, ec);
  if (ec) return std::nullopt;
  const std::optional<std::string> own = stamp(real);
  if (!own) return std::nullopt;
  // The key reads path|time:size, with a second |time:size when the package manifest exists. Any
  // change to either file makes a new key, and the old verdict is simply no longer found.
  std::string key = u8path::to_utf8(real) + "|" + *own;
  // An npm installation: an update may leave the launcher untouched and change the package.
  const fs::path manifest = real.parent_path() / "node_modules" / "@anthropic-ai" / "claude-code" / "package.json";
  if (const auto pkg = stamp(manifest)) key += "|" + *pkg;
  return key;
}

void reset_probe_cache() {
  std::lock_guard lock(cache_mu());
  cache().clear();
}

std::optional<ProbeEntry> _probe_entry(const std::string& key) { return cached(key); }

// True or false is a settled answer, with false also given when no CLI is found. None means not
// known yet: no readable file, no entry, or a failure that may pass.
std::optional<bool> probe_state(const std::optional<fs::path>& executable) {
  const std::optional<fs::path> exe = executable ? executable : ai_bridge::which(ai_bridge::CLAUDE_EXECUTABLES);
  if (!exe) return false;
  const std::optional<std::string> key = _binary_key(*exe);
  if (!key) return std::nullopt;
  const std::optional<ProbeEntry> entry = cached(*key);
  if (!entry) return std::nullopt;
  if (entry->ok) return true;
  if (entry->final) return false;
  return std::nullopt;
}

tasks::Task<ProbeResult> probe_images(const Settings& settings, CliEnv env, ImageRunner runner) {
  if (!env.pool) co_return ProbeResult{false, "the picture check has no worker pool"};
  struct Found {
    std::optional<fs::path> exe;
    std::optional<std::string> key;
  };
  auto find = [exe = env.executable] {
    Found f;
    f.exe = exe ? exe : ai_bridge::which(ai_bridge::CLAUDE_EXECUTABLES);
    if (f.exe) f.key = _binary_key(*f.exe);
    return f;
  };
  // The search and the file stamps touch the disk, so they run on a worker.
  const Found found = co_await tasks::on_worker(*env.pool, std::move(find));
  if (!found.exe) co_return ProbeResult{false, std::string(NOT_INSTALLED)};
  const auto mono = env.mono ? env.mono : std::function<double()>(_mono);
  if (found.key) {
    // A final verdict holds as long as the key stays the same; a passing failure is reused only
    // for PROBE_RETRY_S, so repeated requests do not each start the CLI. Without a key nothing is
    // looked up and each call probes anew.
    if (const auto entry = cached(*found.key); entry && (entry->final || mono() - entry->at < PROBE_RETRY_S))
      co_return ProbeResult{entry->ok, entry->message};
  }

  // Pins the executable just found, so the one that is run is the one the verdict is stored under.
  env.executable = found.exe;
  // The check never waits longer than PROBE_TIMEOUT_S, and a shorter limit in the settings still
  // holds.
  const json timeout = std::min<int64_t>(_limit(settings), PROBE_TIMEOUT_S);
  std::vector<Image> picture = {Image{RED_PNG(), "image/png"}};
  std::optional<Triple> answer;
  try {
    if (runner)
      answer = co_await runner(settings, std::string(PROBE_PROMPT), std::move(picture), "", "low", timeout, env);
    else
      answer = co_await run_claude_images(settings, std::string(PROBE_PROMPT), std::move(picture), "", "low",
                                          timeout, env);
  } catch (const ai_bridge::Cancelled&) {
    // A cancel says nothing about the binary, so it passes through and leaves the cache as it was.
    throw;
  } catch (const std::exception& e) {
    answer = Triple{false, "the picture check failed (" + builder::failure_kind(e) + ")", "cli"};
  }
  const Triple t = _triple(answer);

  ProbeEntry entry;
  // Verdicts are final unless the last branch below says otherwise.
  entry.final = true;
  if (t.ok && says_red(t.text)) {
    entry.ok = true;
  } else if (t.ok || t.code == "cli_update") {
    entry.message = IMAGES_UNSUPPORTED;
  } else if (t.code == "tools") {
    entry.message = t.text;
  } else {
    // Time-outs, failed starts and reported errors may go away by themselves, so this result is
    // allowed to expire.
    entry.final = false;
    std::string reason = ai_text::clean_text(_safe_error(t.text), PROBE_REASON_CHARS);
    if (reason.empty()) reason = "no answer";
    entry.message = pyfmt::fill(PROBE_RETRY_TEXT, {PROBE_FAILED, reason, std::to_string(int64_t(PROBE_RETRY_S / 60))});
    cli_log()->warn("builder_claude: the picture check failed for now: {}", reason);
  }
  // Read after the call, so the retry pause counts from the end of the check and not from its
  // start.
  entry.at = mono();
  if (found.key) {
    // The lock covers just the map write and is never held across a co_await, which could resume
    // on another thread.
    std::lock_guard lock(cache_mu());
    cache()[*found.key] = entry;  // replaced whole; the later of two probes wins
  }
  co_return ProbeResult{entry.ok, entry.message};
}

}  // namespace qzv::builder_claude
