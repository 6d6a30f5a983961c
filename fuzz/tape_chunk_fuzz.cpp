// Tape chunks: any bytes either are refused with ChunkError or read back as a
// chunk whose records match its header's count, all of the header's kind.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "recorder/recorder.hpp"

using namespace qzv::recorder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Chunk c;
  try {
    c = parse_chunk(bytes, "fuzz.qzvr");
  } catch (const ChunkError&) {
    return 0;
  }
  const size_t n = static_cast<size_t>(c.header.rows);
  QZV_FUZZ_CHECK(c.header.rows >= 0, "a negative record count was answered");
  const size_t counts[] = {c.prints.size(), c.quotes.size(), c.depth.size(), c.markers.size()};
  const Kind kinds[] = {Kind::print, Kind::quote, Kind::depth, Kind::marker};
  for (size_t i = 0; i < 4; ++i) {
    if (c.header.kind == kinds[i])
      QZV_FUZZ_CHECK(counts[i] == n, "records " + std::to_string(counts[i]) + " != header rows " + std::to_string(n));
    else
      QZV_FUZZ_CHECK(counts[i] == 0, "records of another kind than the header's");
  }
  return 0;
}
