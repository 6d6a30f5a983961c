// The chunk file format: header, records, names and folders, and the readers.
#include <bit>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <zlib.h>

#include "platform/fsutil.hpp"
#include "platform/pyfmt.hpp"
#include "platform/u8path.hpp"
#include "recorder/recorder.hpp"
#include "recorder/recorder_internal.hpp"

namespace qzv::recorder {

namespace {

// Shared by the reader's two refusals, too few bytes and a wrong magic, so both give the same
// sentence.
const char* const NOT_A_CHUNK = "not a QZV recorder chunk";

// Decodes one UTF-8 code point at i (advancing i); invalid bytes count as one each.
bool next_is_ascii(std::string_view s, size_t& i, char& out) {
  // char may be signed, and then a byte such as 0xC3 would compare as negative and pass for ASCII;
  // the unsigned cast prevents that.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    out = static_cast<char>(c);
    ++i;
    return true;
  }
  // The lead byte gives the length the sequence claims. A stray continuation byte (0x80 to 0xBF)
  // claims 1 and is consumed alone.
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  size_t j = 1;
  while (j < len && i + j < s.size() && (static_cast<unsigned char>(s[i + j]) & 0xC0) == 0x80) ++j;
  // j is at least 1, so the callers' loops always advance. It stops at the first byte that is no
  // continuation, so a broken sequence never swallows the character after it: C3 followed by "Q"
  // consumes one byte and leaves "Q" to be read next.
  i += j;
  return false;
}

// Undoes the padding of name_field. Only zeros at the end go, and a field filled to all 16 bytes,
// which has no terminator, comes back whole.
std::string trim_zeros(std::string_view field) {
  size_t n = field.size();
  while (n > 0 && field[n - 1] == '\0') --n;
  return std::string(field.substr(0, n));
}

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::print: return "print";
    case Kind::quote: return "quote";
    case Kind::depth: return "depth";
    case Kind::marker: return "marker";
    default: return "";
  }
}

Kind kind_of_code(uint16_t code) {
  // The bounds mirror the values of Kind and must grow with it. Any other code becomes none, whose
  // record size of 0 is what makes parse_chunk refuse the chunk.
  return code >= 1 && code <= 4 ? static_cast<Kind>(code) : Kind::none;
}

size_t record_size(Kind kind) {
  switch (kind) {
    case Kind::print: return PRINT_SIZE;
    case Kind::quote: return QUOTE_SIZE;
    case Kind::depth: return DEPTH_SIZE;
    case Kind::marker: return MARKER_SIZE;
    default: return 0;
  }
}

// The 16 limit counts output characters, not input bytes, so a two-byte code point uses one place:
// "N\xC3\xA4Q" has four bytes and fills three places.
std::string name_field(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size() && out.size() < NAME_FIELD) {
    char c = 0;
    out.push_back(next_is_ascii(text, i, c) ? c : '?');
  }
  out.resize(NAME_FIELD, '\0');
  return out;
}

std::string make_header(Kind kind, std::string_view root, std::string_view contract, double tick_size,
                        int64_t session_ms, int64_t rows) {
  // The fields follow each other without gaps: 8 magic, 2 version, 2 kind, 16 root, 16 contract, 8
  // tick size, 8 session, 4 rows, which makes 64. read_header uses the same offsets, so both must
  // change together.
  std::string h(HEADER_SIZE, '\0');
  char* p = h.data();
  std::memcpy(p, MAGIC.data(), MAGIC.size());
  detail::put<uint16_t>(p + 8, FORMAT_VERSION);
  detail::put<uint16_t>(p + 10, static_cast<uint16_t>(kind));
  // The temporary string lives until the end of the full statement, so its data is still valid
  // while memcpy reads it.
  std::memcpy(p + 12, name_field(root).data(), NAME_FIELD);
  std::memcpy(p + 28, name_field(contract).data(), NAME_FIELD);
  detail::put<double>(p + 44, tick_size);
  detail::put<int64_t>(p + 52, session_ms);
  detail::put<int32_t>(p + 60, detail::narrow32(rows, nullptr));
  return h;
}

ChunkHeader read_header(std::string_view bytes) {
  // The length is tested before anything else because the reads below use fixed offsets up to byte
  // 63.
  if (bytes.size() < HEADER_SIZE || bytes.substr(0, MAGIC.size()) != MAGIC) throw ChunkError(NOT_A_CHUNK);
  const char* p = bytes.data();
  ChunkHeader h;
  h.version = detail::get<uint16_t>(p + 8);
  // An unknown code does not throw here, so a caller can still look at the other header fields;
  // parse_chunk is the one that refuses it.
  h.kind = kind_of_code(detail::get<uint16_t>(p + 10));
  h.root = trim_zeros(bytes.substr(12, NAME_FIELD));
  h.contract = trim_zeros(bytes.substr(28, NAME_FIELD));
  h.tick_size = detail::get<double>(p + 44);
  h.session_ms = detail::get<int64_t>(p + 52);
  // The field is signed, so a damaged header can give a negative count here.
  h.rows = detail::get<int32_t>(p + 60);
  return h;
}

// ---- records -------------------------------------------------------------------------

void detail::pack_print(char* p, const PrintRow& r) {
  // Bytes 38 and 39 belong to no field. Clearing first makes them zero whatever the caller's
  // buffer held, so equal rows give equal bytes.
  std::memset(p, 0, PRINT_SIZE);
  put<int64_t>(p + 0, r.seq);
  put<int64_t>(p + 8, r.ts);
  put<int64_t>(p + 16, r.recv_ts);
  put<double>(p + 24, r.px);
  put<int32_t>(p + 32, r.qty);
  put<int8_t>(p + 36, r.side);
  put<int8_t>(p + 37, r.src);
  put<double>(p + 40, r.bid);
  put<double>(p + 48, r.ask);
}

void detail::pack_quote(char* p, const QuoteRow& r) {
  // No clearing is needed: three 8-byte integers, two doubles and two 4-byte sizes cover all 48
  // bytes.
  put<int64_t>(p + 0, r.seq);
  put<int64_t>(p + 8, r.ts);
  put<int64_t>(p + 16, r.recv_ts);
  put<double>(p + 24, r.bid);
  put<double>(p + 32, r.ask);
  put<int32_t>(p + 40, r.bid_size);
  put<int32_t>(p + 44, r.ask_size);
}

void detail::pack_depth(char* p, const DepthRow& r) {
  // Clears the bytes no field covers: 26 and 27 before the price, and 40 to 43 at the end.
  std::memset(p, 0, DEPTH_SIZE);
  put<int64_t>(p + 0, r.seq);
  put<int64_t>(p + 8, r.ts);
  put<int64_t>(p + 16, r.recv_ts);
  put<int8_t>(p + 24, r.level);
  put<int8_t>(p + 25, r.side);
  put<double>(p + 28, r.px);
  put<int32_t>(p + 36, r.size);
}

void detail::pack_marker(char* p, const MarkerRow& r) {
  put<int64_t>(p + 0, r.seq);
  put<int64_t>(p + 8, r.ts);
  // The kind takes bytes 16 to 31, always written in full, so this layout has no gaps either.
  std::memcpy(p + 16, name_field(r.kind).data(), NAME_FIELD);
  put<int64_t>(p + 32, r.value);
}

std::string pack(const PrintRow& r) {
  std::string s(PRINT_SIZE, '\0');
  detail::pack_print(s.data(), r);
  return s;
}
std::string pack(const QuoteRow& r) {
  std::string s(QUOTE_SIZE, '\0');
  detail::pack_quote(s.data(), r);
  return s;
}
std::string pack(const DepthRow& r) {
  std::string s(DEPTH_SIZE, '\0');
  detail::pack_depth(s.data(), r);
  return s;
}
std::string pack(const MarkerRow& r) {
  std::string s(MARKER_SIZE, '\0');
  detail::pack_marker(s.data(), r);
  return s;
}

namespace {

PrintRow unpack_print(const char* p) {
  using detail::get;
  // The values fill the struct in the order its members are declared, so reordering the members of
  // PrintRow would silently swap fields. The same holds for the other unpack functions.
  return {get<int64_t>(p), get<int64_t>(p + 8), get<int64_t>(p + 16), get<double>(p + 24), get<int32_t>(p + 32),
          get<int8_t>(p + 36), get<int8_t>(p + 37), get<double>(p + 40), get<double>(p + 48)};
}
QuoteRow unpack_quote(const char* p) {
  using detail::get;
  return {get<int64_t>(p), get<int64_t>(p + 8), get<int64_t>(p + 16), get<double>(p + 24), get<double>(p + 32),
          get<int32_t>(p + 40), get<int32_t>(p + 44)};
}
DepthRow unpack_depth(const char* p) {
  using detail::get;
  return {get<int64_t>(p), get<int64_t>(p + 8), get<int64_t>(p + 16), get<int8_t>(p + 24), get<int8_t>(p + 25),
          get<double>(p + 28), get<int32_t>(p + 36)};
}
MarkerRow unpack_marker(const char* p) {
  using detail::get;
  return {get<int64_t>(p), get<int64_t>(p + 8), trim_zeros(std::string_view(p + 16, NAME_FIELD)),
          get<int64_t>(p + 32)};
}

// Inflates a zlib stream that must hold exactly `expected` bytes. The output grows
// with what the stream gives, never to the header's count up front: a damaged
// header can claim billions of records in a file of a hundred bytes.
std::string inflate_exact(std::string_view in, size_t expected, const std::string& where) {
  constexpr size_t PIECE = 64 * 1024;
  std::string out;
  out.reserve(std::min(expected, PIECE));
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw ChunkError("cannot inflate " + where);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char piece[PIECE];
  int rc = Z_OK;
  // inflate returns Z_OK while it makes progress. A finished stream ends the loop with
  // Z_STREAM_END; input that runs out early ends it with an error code, so a cut file cannot loop
  // forever.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(piece);
    zs.avail_out = static_cast<uInt>(PIECE);
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = PIECE - zs.avail_out;
    // out never grows past expected, so the subtraction cannot wrap below zero. With one print
    // expected (56 bytes) and two in the stream, got is 112 and the chunk is refused before
    // anything is appended.
    if (got > expected - out.size()) {
      // The zlib state has no destructor, so it must be released by hand before each throw.
      inflateEnd(&zs);
      throw ChunkError("more records than the header counts in " + where);
    }
    out.append(piece, got);
  }
  const bool trailing = zs.avail_in > 0;
  inflateEnd(&zs);
  // Tested before the trailing bytes: a stream that breaks in the middle also leaves input unread
  // and would otherwise be reported as having bytes after its end.
  if (rc != Z_STREAM_END) throw ChunkError("damaged or cut zlib stream in " + where);
  if (trailing) throw ChunkError("bytes after the zlib stream in " + where);
  // Only too few bytes can remain at this point, since the loop has already refused too many.
  if (out.size() != expected) throw ChunkError("fewer records than the header counts in " + where);
  return out;
}

}  // namespace

Chunk parse_chunk(std::string_view bytes, const std::string& where) {
  Chunk c;
  c.header = read_header(bytes);
  const size_t size = record_size(c.header.kind);
  if (size == 0) throw ChunkError("unknown chunk kind in " + where);
  // Must come before the cast to size_t below, where -1 would turn into an enormous count.
  if (c.header.rows < 0) throw ChunkError("negative record count in " + where);
  const std::string data =
      inflate_exact(bytes.substr(HEADER_SIZE), static_cast<size_t>(c.header.rows) * size, where);
  // The data now holds exactly n records, so the reserves below are backed by bytes really read
  // and not just by the header's claim.
  const auto n = static_cast<size_t>(c.header.rows);
  const char* p = data.data();
  switch (c.header.kind) {
    case Kind::print:
      c.prints.reserve(n);
      for (size_t i = 0; i < n; ++i) c.prints.push_back(unpack_print(p + i * size));
      break;
    case Kind::quote:
      c.quotes.reserve(n);
      for (size_t i = 0; i < n; ++i) c.quotes.push_back(unpack_quote(p + i * size));
      break;
    case Kind::depth:
      c.depth.reserve(n);
      for (size_t i = 0; i < n; ++i) c.depth.push_back(unpack_depth(p + i * size));
      break;
    case Kind::marker:
      c.markers.reserve(n);
      for (size_t i = 0; i < n; ++i) c.markers.push_back(unpack_marker(p + i * size));
      break;
    default: break;
  }
  return c;
}

Chunk read_chunk(const fs::path& path) {
  std::string error;
  auto bytes = fsutil::read_file(path, &error);
  if (!bytes) throw ChunkError(error);
  return parse_chunk(*bytes, u8path::to_utf8(path));
}

std::string detail::compress_records(std::string_view data) {
  // compressBound gives the worst-case size. compress2 then overwrites bound with the length it
  // really used, and the string is cut to that.
  uLongf bound = compressBound(static_cast<uLong>(data.size()));
  std::string out(bound, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &bound, reinterpret_cast<const Bytef*>(data.data()),
                     static_cast<uLong>(data.size()), COMPRESSION_LEVEL);
  if (rc != Z_OK) throw std::runtime_error("zlib compression failed (" + std::to_string(rc) + ")");
  out.resize(bound);
  return out;
}

int32_t detail::narrow32(int64_t v, bool* clamped) {
  // The comparison runs in 64 bits, before any cast: 3000000000 becomes 2147483647 instead of
  // wrapping to a negative number. The flag is only ever set, never cleared, so one flag can
  // collect the result of several calls.
  if (v > INT32_MAX || v < INT32_MIN) {
    if (clamped) *clamped = true;
    return v > 0 ? INT32_MAX : INT32_MIN;
  }
  return static_cast<int32_t>(v);
}

// ---- folders and names ---------------------------------------------------------------

std::string safe_folder(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    char c = 0;
    const bool ascii = next_is_ascii(name, i, c);
    // Dots and both slashes are replaced too, so a name always stays a single folder and cannot
    // climb out of the base: "../.." becomes "_____".
    const bool keep = ascii && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_');
    out.push_back(keep ? c : '_');
  }
  return out.empty() ? "_" : out;
}

std::string day_name(int64_t ms) {
  // Days since the epoch to a civil date (Howard Hinnant's algorithm).
  int64_t z = pyfmt::floor_div(ms, int64_t{86400000}) + 719468;
  // z counts days from 1 March of year 0, and 146097 is the number of days in 400 years. Flooring,
  // unlike truncation, puts -1 ms on the day before the epoch. For ms 0, z is 719468, era 4, doe
  // 135080, yoe 369 and y 1969.
  const int64_t era = pyfmt::floor_div(z, int64_t{146097});
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, so a leap day falls at the end of the year. Continuing with ms 0: doy
  // is 306, mp 10, d 1 and m 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year: 1969 becomes 1970.
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld%02lld%02lld", static_cast<long long>(y), static_cast<long long>(m),
                static_cast<long long>(d));
  return buf;
}

fs::path day_folder(const fs::path& base, std::string_view root, std::string_view contract, int64_t session_ms) {
  // Only root and contract are made into safe names; base is used as given.
  return base / safe_folder(root) / safe_folder(contract) / day_name(session_ms);
}

std::string chunk_stem(Kind kind, int64_t first_ts) {
  char buf[32];
  // Zero padding to 13 digits lets the names of one kind sort as text in time order: 42 becomes
  // 0000000000042.
  std::snprintf(buf, sizeof buf, "%013lld", static_cast<long long>(first_ts));
  return std::string(kind_name(kind)) + "_" + buf;
}

}  // namespace qzv::recorder
