// The chunk format byte for byte: header and record offsets, the readers'
// refusals, folder and file names.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "recorder/recorder.hpp"
#include "recorder/recorder_internal.hpp"

using namespace qzv::recorder;
using qzv::recorder::detail::get;

namespace {

// Compresses with zlib directly and not through detail::compress_records, so the reader is tested
// against a plain zlib stream.
std::string zlib_of(const std::string& data) {
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                      static_cast<uLong>(data.size()), 6),
            Z_OK);
  // The unused rest of the buffer has to go, or parse_chunk would refuse it as bytes after the
  // stream.
  out.resize(n);
  return out;
}

// Returns the message of a ChunkError, or an empty text when nothing was thrown, so a missing
// refusal fails the comparison. An exception of another type passes through and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ChunkError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(RecorderFormat, HeaderFieldsAtTheirOffsets) {
  // Offsets and expected values are written as literals, so a changed constant or a moved field
  // fails here even if writer and reader change together.
  const std::string h = make_header(Kind::quote, "NQ", "NQ 09-25", 0.25, 1768518000000, 300);
  ASSERT_EQ(h.size(), 64u);
  EXPECT_EQ(h.substr(0, 8), "QZVREC01");
  EXPECT_EQ(get<uint16_t>(h.data() + 8), 1);
  EXPECT_EQ(get<uint16_t>(h.data() + 10), 2);
  EXPECT_EQ(h.substr(12, 16), std::string("NQ") + std::string(14, '\0'));
  EXPECT_EQ(h.substr(28, 16), std::string("NQ 09-25") + std::string(8, '\0'));
  EXPECT_EQ(get<double>(h.data() + 44), 0.25);
  EXPECT_EQ(get<int64_t>(h.data() + 52), 1768518000000);
  EXPECT_EQ(get<int32_t>(h.data() + 60), 300);
  // Little-endian on the wire, whatever the machine.
  EXPECT_EQ(static_cast<unsigned char>(h[60]), 300 & 0xFF);
  // 300 is 0x012C, so byte 60 holds 0x2C and byte 61 holds 1.
  EXPECT_EQ(static_cast<unsigned char>(h[61]), 300 >> 8);

  ChunkHeader r = read_header(h);
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.kind, Kind::quote);
  EXPECT_EQ(r.root, "NQ");
  EXPECT_EQ(r.contract, "NQ 09-25");
  EXPECT_EQ(r.tick_size, 0.25);
  EXPECT_EQ(r.session_ms, 1768518000000);
  EXPECT_EQ(r.rows, 300);
}

TEST(RecorderFormat, TextFieldsAreAsciiCutAndPadded) {
  // The expected texts are std::string values with the padding built by count, because a plain
  // literal would end at its first zero byte and lose the padding.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"NQ", std::string("NQ") + std::string(14, '\0')},
      {"N\xC3\xA4Q", std::string("N?Q") + std::string(13, '\0')},           // one "?" per code point
      {"ABCDEFGHIJKLMNOPQRS", "ABCDEFGHIJKLMNOP"},                          // cut to 16
      {"\xF0\x9F\x98\x80X", std::string("?X") + std::string(14, '\0')},  // a 4-byte code point
      {"", std::string(16, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(name_field(c.in), c.out) << c.in;
}

TEST(RecorderFormat, RecordLayouts) {
  // The numeric fields all hold different values, so two swapped fields cannot pass unnoticed. The
  // negative quantity and side also check that the sign survives.
  PrintRow p{7, 1000, 1005, 20000.25, -12, -1, 2, 20000.0, 20000.5};
  std::string b = pack(p);
  ASSERT_EQ(b.size(), PRINT_SIZE);
  EXPECT_EQ(get<int64_t>(b.data() + 0), 7);
  EXPECT_EQ(get<int64_t>(b.data() + 8), 1000);
  EXPECT_EQ(get<int64_t>(b.data() + 16), 1005);
  EXPECT_EQ(get<double>(b.data() + 24), 20000.25);
  EXPECT_EQ(get<int32_t>(b.data() + 32), -12);
  EXPECT_EQ(get<int8_t>(b.data() + 36), -1);
  EXPECT_EQ(get<int8_t>(b.data() + 37), 2);
  // The two bytes between src and bid belong to no field and must be zero.
  EXPECT_EQ(b.substr(38, 2), std::string(2, '\0'));
  EXPECT_EQ(get<double>(b.data() + 40), 20000.0);
  EXPECT_EQ(get<double>(b.data() + 48), 20000.5);

  QuoteRow q{8, 2000, 2001, 10.5, 10.75, 40, 41};
  b = pack(q);
  ASSERT_EQ(b.size(), QUOTE_SIZE);
  EXPECT_EQ(get<int64_t>(b.data() + 0), 8);
  EXPECT_EQ(get<int64_t>(b.data() + 16), 2001);
  EXPECT_EQ(get<double>(b.data() + 24), 10.5);
  EXPECT_EQ(get<double>(b.data() + 32), 10.75);
  EXPECT_EQ(get<int32_t>(b.data() + 40), 40);
  EXPECT_EQ(get<int32_t>(b.data() + 44), 41);

  DepthRow d{9, 3000, 3002, 3, -1, 99.5, 17};
  b = pack(d);
  ASSERT_EQ(b.size(), DEPTH_SIZE);
  EXPECT_EQ(get<int64_t>(b.data() + 8), 3000);
  EXPECT_EQ(get<int8_t>(b.data() + 24), 3);
  EXPECT_EQ(get<int8_t>(b.data() + 25), -1);
  EXPECT_EQ(b.substr(26, 2), std::string(2, '\0'));
  EXPECT_EQ(get<double>(b.data() + 28), 99.5);
  EXPECT_EQ(get<int32_t>(b.data() + 36), 17);
  // The depth record ends in four zero bytes: its last field stops at byte 40 of 44.
  EXPECT_EQ(b.substr(40, 4), std::string(4, '\0'));

  // This kind has 25 characters, so the record keeps the first 16 and no terminator.
  MarkerRow m{10, 4000, "backfill-and-more-than-16", -5};
  b = pack(m);
  ASSERT_EQ(b.size(), MARKER_SIZE);
  EXPECT_EQ(get<int64_t>(b.data() + 8), 4000);
  EXPECT_EQ(b.substr(16, 16), "backfill-and-mor");
  EXPECT_EQ(get<int64_t>(b.data() + 32), -5);
}

TEST(RecorderFormat, ParseChunkReadsEveryKindBack) {
  // The sequence numbers 1 and 4 leave a gap, which the reader accepts: it checks the count of
  // records, not their numbering.
  std::vector<PrintRow> prints = {{1, 10, 10, 1.5, 3, 1, 1, 1.25, 1.5}, {4, 11, 12, 1.75, 1, -1, 0, 0, 0}};
  std::string data;
  for (const auto& p : prints) data += pack(p);
  // The header's count of 2 must match the stream, here 2 times 56, or 112 bytes.
  std::string file = make_header(Kind::print, "NQ", "NQ SIM", 0.25, 5, 2) + zlib_of(data);
  Chunk c = parse_chunk(file, "x");
  EXPECT_EQ(c.header.kind, Kind::print);
  EXPECT_EQ(c.prints, prints);

  MarkerRow m{2, 10, "backfill", 1200};
  c = parse_chunk(make_header(Kind::marker, "NQ", "NQ SIM", 0.25, 5, 1) + zlib_of(pack(m)), "x");
  ASSERT_EQ(c.markers.size(), 1u);
  // Equality holds because the reader drops the eight zero bytes that pad "backfill" to 16.
  EXPECT_EQ(c.markers[0], m);

  DepthRow d{3, 10, 11, 0, 1, 1.5, 20};
  c = parse_chunk(make_header(Kind::depth, "NQ", "NQ SIM", 0.25, 5, 1) + zlib_of(pack(d)), "x");
  ASSERT_EQ(c.depth.size(), 1u);
  EXPECT_EQ(c.depth[0], d);
}

TEST(RecorderFormat, ReadersRefuseWhatIsNoChunk) {
  const std::string rec = pack(PrintRow{1, 10, 10, 1.5, 3, 1, 1, 0, 0});
  const std::string good = make_header(Kind::print, "NQ", "NQ SIM", 0.25, 5, 1) + zlib_of(rec);
  std::string bad_magic = good;
  // Only the last of the eight magic bytes changes, which shows that the whole magic is compared.
  bad_magic[7] = '2';
  std::string unknown_kind = good;
  // Byte 10 is the low byte of the little-endian kind code. The high byte is zero, so the code
  // reads as 9.
  unknown_kind[10] = 9;
  // The header claims 112 bytes of records while the stream holds 56.
  std::string wrong_count = make_header(Kind::print, "NQ", "NQ SIM", 0.25, 5, 2) + zlib_of(rec);
  std::string too_many = make_header(Kind::print, "NQ", "NQ SIM", 0.25, 5, 1) + zlib_of(rec + rec);
  // A zlib stream ends with a four-byte checksum. Losing three bytes leaves the records themselves
  // intact but keeps the stream from ever reaching its end.
  std::string cut = good.substr(0, good.size() - 3);
  std::string trailing = good + "xx";

  // 63 bytes is one short of a header, though the magic itself is intact.
  EXPECT_EQ(error_of([&] { read_header(good.substr(0, 63)); }), "not a QZV recorder chunk");
  EXPECT_EQ(error_of([&] { read_header(bad_magic); }), "not a QZV recorder chunk");
  // read_header accepts the unknown code and reports none; the refusal comes from parse_chunk, and
  // its sentence names the file.
  EXPECT_EQ(read_header(unknown_kind).kind, Kind::none);
  EXPECT_EQ(error_of([&] { parse_chunk(unknown_kind, "/d/x.qzvr"); }), "unknown chunk kind in /d/x.qzvr");
  EXPECT_NE(error_of([&] { parse_chunk(wrong_count, "x"); }).find("fewer records"), std::string::npos);
  EXPECT_NE(error_of([&] { parse_chunk(too_many, "x"); }).find("more records"), std::string::npos);
  EXPECT_NE(error_of([&] { parse_chunk(cut, "x"); }).find("zlib"), std::string::npos);
  EXPECT_NE(error_of([&] { parse_chunk(trailing, "x"); }).find("after the zlib stream"), std::string::npos);
  // The text comes from the file reader, so the test asks only that a ChunkError with some message
  // is thrown.
  EXPECT_NE(error_of([&] { read_chunk("/nonexistent/qzv/chunk.qzvr"); }), "");
  // A damaged count of two billion records in a file of a hundred bytes is refused
  // as the stream runs out, without a buffer of the claimed size.
  std::string huge = make_header(Kind::print, "NQ", "NQ SIM", 0.25, 5, INT32_MAX) + zlib_of(rec);
  // The claimed size is about 120 GB. The stream ends properly after 56 bytes, so it is the final
  // size check that refuses it.
  EXPECT_NE(error_of([&] { parse_chunk(huge, "x"); }).find("fewer records"), std::string::npos);
}

TEST(RecorderFormat, FolderAndFileNames) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"NQ 09-25", "NQ_09-25"}, {"ES SIM", "ES_SIM"},   {"BTCUSDT USDT", "BTCUSDT_USDT"},
      {"../..", "_____"},       {"a/b\\c", "a_b_c"},    {"", "_"},
      {"N\xC3\xA4Q", "N_Q"},    {"snake_case-1", "snake_case-1"},
  };
  // The input is added to the failure message, since the loop would otherwise not show which case
  // failed.
  for (const auto& c : cases) EXPECT_EQ(safe_folder(c.in), c.out) << c.in;

  // 2026-01-15 17:00 Chicago is 23:00 UTC of the same date.
  EXPECT_EQ(day_name(1768518000000), "20260115");
  EXPECT_EQ(day_name(0), "19700101");
  // One millisecond before the epoch belongs to the previous day; a division that truncates toward
  // zero would give 19700101.
  EXPECT_EQ(day_name(-1), "19691231");
  // The space in the contract becomes "_" while the base "/b" stays as it is.
  EXPECT_EQ(day_folder("/b", "NQ", "NQ 09-25", 1768518000000), std::filesystem::path("/b/NQ/NQ_09-25/20260115"));
  EXPECT_EQ(chunk_stem(Kind::print, 1768518000000), "print_1768518000000");
  // A short time is padded on the left to 13 digits; the one above already has 13 and stays
  // unchanged.
  EXPECT_EQ(chunk_stem(Kind::depth, 42), "depth_0000000000042");
}
