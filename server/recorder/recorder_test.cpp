// The recorder's behaviour: what is queued, how chunks close and are named, what
// reads back, the failures that switch it off, the writer thread, stop, retention.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ctime>
#include <thread>

#include "platform/fsutil.hpp"
#include "recorder/recorder.hpp"
#include "testing/temp_dir.hpp"

using namespace qzv::recorder;
using qzv::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// 2026-01-15 17:00 Chicago (23:00 UTC): a trading day starts here.
constexpr int64_t OPEN = 1768518000000;
constexpr int64_t T0 = OPEN + 3600000;  // 18:00 Chicago, inside the trading day of 2026-01-15

RecorderSettings on(bool depth = false) {
  RecorderSettings s;
  s.ticks = true;
  s.depth = depth;
  return s;
}

// No writer thread: records wait until flush(), so chunk boundaries are exact.
RecorderEnv manual() {
  RecorderEnv e;
  e.writer_thread = false;
  e.free_bytes = [](const fs::path&) { return std::optional<uint64_t>(100 * GIB); };
  return e;
}

std::vector<fs::path> chunk_files(const fs::path& base) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(base, ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(base))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

void print(Recorder& r, int64_t ts, double px = 20000.25, int64_t qty = 1, const std::string& sym = "NQ 03-26") {
  r.record_print(sym, "NQ", 0.25, ts, px, qty, 1, 1, 0, 0, 0);
}

bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}

class RecorderTest : public ::testing::Test {
 protected:
  qzv::testing::TempDir dir{"qzv-recorder"};
  fs::path base = dir.path() / "recorder";
  void TearDown() override { qzv::fsutil::set_fault_hook({}); }
};

}  // namespace

TEST_F(RecorderTest, OffRecordsNothingAndDepthNeedsTicks) {
  RecorderSettings depth_only;
  depth_only.depth = true;
  Recorder r(base, depth_only, manual());
  EXPECT_FALSE(r.active());
  print(r, T0);
  r.record_quote("NQ 03-26", "NQ", 0.25, T0, 1, 2, 3, 4, 0);
  r.record_depth("NQ 03-26", "NQ", 0.25, T0, json::array({json::array({1.0, 2})}), json::array(), 10, 0);
  r.record_marker("NQ 03-26", "NQ", 0.25, T0, "backfill", 1);
  qzv::market::HistPrint h{T0, 1.0, 1, 1};
  r.record_hist("NQ 03-26", "NQ", 0.25, std::span(&h, 1));
  EXPECT_EQ(r.stats().pending, 0);
  r.flush();
  EXPECT_TRUE(chunk_files(base).empty());

  // Ticks without depth: prints go, depth does not.
  Recorder t(base, on(false), manual());
  EXPECT_TRUE(t.active());
  t.record_depth("NQ 03-26", "NQ", 0.25, T0, json::array({json::array({1.0, 2})}), json::array(), 10, 0);
  print(t, T0);
  EXPECT_EQ(t.stats().pending, 1);
}

TEST_F(RecorderTest, EveryKindReadsBackRecordForRecordInArrivalOrder) {
  Recorder r(base, on(true), manual());
  r.record_marker("NQ 03-26", "NQ", 0.25, T0, "backfill", 2);
  std::vector<qzv::market::HistPrint> hist = {{T0, 20000.0, 2, 0}, {T0 + 5, 20000.25, 3, 1}};
  r.record_hist("NQ 03-26", "NQ", 0.25, hist);
  r.record_print("NQ 03-26", "NQ", 0.25, T0 + 10, 20000.5, 4, -1, 2, 20000.25, 20000.75, 0);
  r.record_print("NQ 03-26", "NQ", 0.25, T0 + 11, 20000.75, 5, 1, 1, 20000.5, 20000.75, T0 + 40);
  r.record_quote("NQ 03-26", "NQ", 0.25, T0 + 12, 20000.5, 20000.75, 7, 8, T0 + 13);
  r.record_depth("NQ 03-26", "NQ", 0.25, T0 + 14, json::array({json::array({20000.5, 9}), json::array({20000.25, "10"})}),
                 json::array({json::array({20000.75, 11})}), 10, 0);
  r.flush();

  const fs::path day = base / "NQ" / "NQ_03-26" / "20260115";
  const fs::path print_file = day / ("print_" + std::to_string(T0) + ".qzvr");
  ASSERT_TRUE(fs::exists(print_file)) << testing::PrintToString(chunk_files(base));
  EXPECT_EQ(chunk_files(base).size(), 4u);

  Chunk p = read_chunk(print_file);
  EXPECT_EQ(p.header.kind, Kind::print);
  EXPECT_EQ(p.header.root, "NQ");
  EXPECT_EQ(p.header.contract, "NQ 03-26");
  EXPECT_EQ(p.header.tick_size, 0.25);
  EXPECT_EQ(p.header.session_ms, OPEN);
  EXPECT_EQ(p.header.rows, 4);
  const std::vector<PrintRow> want = {
      {2, T0, T0, 20000.0, 2, 0, 0, 0, 0},                              // backfilled: source 0, no quote
      {3, T0 + 5, T0 + 5, 20000.25, 3, 1, 0, 0, 0},
      {4, T0 + 10, T0 + 10, 20000.5, 4, -1, 2, 20000.25, 20000.75},  // no arrival time: its own time
      {5, T0 + 11, T0 + 40, 20000.75, 5, 1, 1, 20000.5, 20000.75},
  };
  EXPECT_EQ(p.prints, want);

  Chunk m = read_chunk(day / ("marker_" + std::to_string(T0) + ".qzvr"));
  ASSERT_EQ(m.markers.size(), 1u);
  EXPECT_EQ(m.markers[0], (MarkerRow{1, T0, "backfill", 2}));

  Chunk q = read_chunk(day / ("quote_" + std::to_string(T0 + 12) + ".qzvr"));
  ASSERT_EQ(q.quotes.size(), 1u);
  EXPECT_EQ(q.quotes[0], (QuoteRow{6, T0 + 12, T0 + 13, 20000.5, 20000.75, 7, 8}));

  Chunk d = read_chunk(day / ("depth_" + std::to_string(T0 + 14) + ".qzvr"));
  const std::vector<DepthRow> book = {{7, T0 + 14, T0 + 14, 0, 1, 20000.5, 9},
                                      {7, T0 + 14, T0 + 14, 1, 1, 20000.25, 10},
                                      {7, T0 + 14, T0 + 14, 0, -1, 20000.75, 11}};
  EXPECT_EQ(d.depth, book);
  EXPECT_EQ(r.next_seq(), 8);

  Stats s = r.stats();
  EXPECT_EQ(s.written, 4 + 1 + 1 + 3);
  EXPECT_EQ(s.chunks, 4);
  EXPECT_EQ(s.pending, 0);
  EXPECT_EQ(s.dropped, 0);
  EXPECT_EQ(s.to_json()["enabled"], true);

  // The tape-chunk fuzz target starts from these very files: its seeds must stay what
  // the recorder writes, so a change of the chunk layout shows here first.
  for (const char* kind : {"print", "marker", "quote", "depth"}) {
    const fs::path seed = fs::path(QZV_TAPE_SEEDS) / (std::string(kind) + "_chunk");
    const int64_t at = kind == std::string("quote") ? T0 + 12 : kind == std::string("depth") ? T0 + 14 : T0;
    const fs::path written = day / (std::string(kind) + "_" + std::to_string(at) + ".qzvr");
    EXPECT_EQ(qzv::fsutil::read_file(seed), qzv::fsutil::read_file(written)) << kind;
  }
}

TEST_F(RecorderTest, DepthSnapshotCutsToLevelsAndSkipsRowsThatAreNoNumbers) {
  Recorder r(base, on(true), manual());
  json bids = json::array();
  bids.push_back(json::array({"x", 5}));  // position 0 skipped
  for (int i = 1; i < 12; ++i) bids.push_back(json::array({100.0 - i, i}));
  bids[4] = json::array({96.0, nullptr});  // size not a number: skipped too
  bids[5] = json::array({95.0});           // no size
  r.record_depth("ES SIM", "ES", 0.25, T0, bids, json::array(), 10, T0 + 2);
  r.flush();
  auto files = chunk_files(base);
  ASSERT_EQ(files.size(), 1u);
  Chunk d = read_chunk(files[0]);
  std::vector<int> levels;
  for (const auto& row : d.depth) {
    levels.push_back(row.level);
    EXPECT_EQ(row.seq, 1);
    EXPECT_EQ(row.side, 1);
    EXPECT_EQ(row.recv_ts, T0 + 2);
    EXPECT_EQ(row.px, 100.0 - row.level);
  }
  EXPECT_EQ(levels, (std::vector<int>{1, 2, 3, 6, 7, 8, 9}));
}

TEST_F(RecorderTest, ChunkClosesAtSixtySecondsWithThatRecordInIt) {
  Recorder r(base, on(), manual());
  print(r, T0);
  print(r, T0 + 59999);
  print(r, T0 + 60000);  // closes the chunk and is its last record
  print(r, T0 + 60001);  // opens the next
  r.flush();
  auto files = chunk_files(base);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "print_" + std::to_string(T0) + ".qzvr");
  EXPECT_EQ(files[1].filename(), "print_" + std::to_string(T0 + 60001) + ".qzvr");
  EXPECT_EQ(read_chunk(files[0]).prints.size(), 3u);
  EXPECT_EQ(read_chunk(files[1]).prints.size(), 1u);
}

TEST_F(RecorderTest, ChunkClosesAtItsRowCap) {
  Recorder r(base, on(), manual());
  for (size_t i = 0; i <= CHUNK_ROWS; ++i) print(r, T0, 20000.0 + static_cast<double>(i % 7) * 0.25);
  r.flush();
  auto files = chunk_files(base);
  // Both chunks start in the same millisecond: the second keeps a name of its own.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "print_" + std::to_string(T0) + ".qzvr");
  EXPECT_EQ(files[1].filename(), "print_" + std::to_string(T0) + "_1.qzvr");
  Chunk a = read_chunk(files[0]), b = read_chunk(files[1]);
  EXPECT_EQ(a.header.rows, static_cast<int64_t>(CHUNK_ROWS));
  EXPECT_EQ(b.header.rows, 1);
  EXPECT_EQ(a.prints.front().seq, 1);
  EXPECT_EQ(b.prints.front().seq, static_cast<int64_t>(CHUNK_ROWS) + 1);
  EXPECT_EQ(r.stats().written, static_cast<int64_t>(CHUNK_ROWS) + 1);
}

TEST_F(RecorderTest, ChunksOfTheSameMillisecondNeverReplaceOneAnother) {
  // One from an earlier run of the station, one from an idle flush of this one.
  {
    Recorder earlier(base, on(), manual());
    print(earlier, T0, 1.0);
    earlier.flush();
  }
  Recorder r(base, on(), manual());
  print(r, T0, 2.0);
  r.flush();
  print(r, T0, 3.0);
  r.flush();
  auto files = chunk_files(base);
  ASSERT_EQ(files.size(), 3u);
  std::vector<double> prices;
  for (const auto& f : files) prices.push_back(read_chunk(f).prints.at(0).px);
  std::sort(prices.begin(), prices.end());
  EXPECT_EQ(prices, (std::vector<double>{1.0, 2.0, 3.0}));
  for (const auto& f : files) EXPECT_EQ(f.extension(), ".qzvr");
}

TEST_F(RecorderTest, TradingDayStartsAtFivePmChicago) {
  Recorder r(base, on(), manual());
  print(r, OPEN - 1);  // 16:59:59.999: the day that started on the 14th
  print(r, OPEN);      // 17:00:00.000: the day of the 15th
  r.flush();
  auto files = chunk_files(base);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].parent_path().filename(), "20260114");
  EXPECT_EQ(files[1].parent_path().filename(), "20260115");
  EXPECT_EQ(read_chunk(files[0]).header.session_ms, OPEN - 86400000);
  EXPECT_EQ(read_chunk(files[1]).header.session_ms, OPEN);
}

TEST_F(RecorderTest, FolderNamesFromOutsideStayInsideTheBase) {
  Recorder r(base, on(), manual());
  r.record_print("../../escape X", "../..", 0.25, T0, 1.0, 1, 1, 0, 0, 0, 0);
  r.record_print("NQ 09-25", "NQ", 0.25, T0, 1.0, 1, 1, 0, 0, 0, 0);
  r.flush();
  auto files = chunk_files(base);
  ASSERT_EQ(files.size(), 2u);
  const fs::path odd = base / "_____" / "______escape_X" / "20260115" / ("print_" + std::to_string(T0) + ".qzvr");
  ASSERT_TRUE(fs::exists(odd)) << testing::PrintToString(files);
  EXPECT_TRUE(fs::exists(base / "NQ" / "NQ_09-25" / "20260115"));
  // The header keeps the names as given (ASCII).
  EXPECT_EQ(read_chunk(odd).header.contract, "../../escape X");
  EXPECT_EQ(read_chunk(odd).header.root, "../..");
}

TEST_F(RecorderTest, ValuesBeyondTheirFieldAreClampedAndCounted) {
  Recorder r(base, on(true), manual());
  print(r, T0, 1.0, 3000000000LL);
  print(r, T0 + 1, 1.0, -3000000000LL);
  print(r, T0 + 2, 1.0, 7);
  r.record_quote("NQ 03-26", "NQ", 0.25, T0, 1, 2, 5000000000LL, 4, 0);
  r.record_depth("NQ 03-26", "NQ", 0.25, T0, json::array({json::array({1.0, 1e12})}), json::array(), 10, 0);
  r.flush();
  const fs::path day = base / "NQ" / "NQ_03-26" / "20260115";
  Chunk p = read_chunk(day / ("print_" + std::to_string(T0) + ".qzvr"));
  ASSERT_EQ(p.prints.size(), 3u);
  EXPECT_EQ(p.prints[0].qty, INT32_MAX);
  EXPECT_EQ(p.prints[1].qty, INT32_MIN);
  EXPECT_EQ(p.prints[2].qty, 7);
  EXPECT_EQ(read_chunk(day / ("quote_" + std::to_string(T0) + ".qzvr")).quotes.at(0).bid_size, INT32_MAX);
  EXPECT_EQ(read_chunk(day / ("depth_" + std::to_string(T0) + ".qzvr")).depth.at(0).size, INT32_MAX);
  Stats s = r.stats();
  EXPECT_EQ(s.clamped, 4);
  EXPECT_EQ(s.written, 5);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.message, "");
}

TEST_F(RecorderTest, TooLittleFreeSpaceSwitchesOffAndCountsTheChunkAsDropped) {
  RecorderEnv env = manual();
  std::vector<fs::path> asked;
  env.free_bytes = [&](const fs::path& p) {
    asked.push_back(p);
    return std::optional<uint64_t>(5 * GIB - 1);
  };
  Recorder r(base, on(), env);
  print(r, T0);
  print(r, T0 + 1);
  r.flush();
  Stats s = r.stats();
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(r.active());
  EXPECT_EQ(s.message, "recorder off: less than 5 GB free");
  EXPECT_EQ(s.dropped, 2);
  EXPECT_EQ(s.written, 0);
  EXPECT_TRUE(chunk_files(base).empty());
  // The base folder does not exist yet: its nearest existing parent is asked.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0], dir.path());
  print(r, T0 + 2);  // off: ignored
  EXPECT_EQ(r.stats().pending, 0);

  // Unknown free space: the write goes ahead.
  RecorderEnv unknown = manual();
  unknown.free_bytes = [](const fs::path&) { return std::optional<uint64_t>(); };
  Recorder u(base, on(), unknown);
  print(u, T0);
  u.flush();
  EXPECT_EQ(u.stats().written, 1);
}

TEST_F(RecorderTest, FailedWritesSwitchOffWithTheirMessage) {
  // The synced write path of fsutil, refused at its write step.
  qzv::fsutil::set_fault_hook([](std::string_view step, const fs::path&) { return step != "write"; });
  RecorderEnv synced = manual();
  synced.write_file = qzv::fsutil::replace_file;
  Recorder r(base, on(), synced);
  print(r, T0);
  r.flush();
  Stats s = r.stats();
  EXPECT_FALSE(s.enabled);
  EXPECT_TRUE(s.message.starts_with("recorder flush failed: ")) << s.message;
  EXPECT_EQ(s.dropped, 1);
  EXPECT_TRUE(chunk_files(base).empty());  // no side file left behind
  EXPECT_EQ(s.written, 0);

  qzv::fsutil::set_fault_hook({});
  // On the writer thread, with the default writer failing (its folder is a file):
  // "recorder write failed", and the station goes on.
  qzv::testing::write_file(base / "NQ" / "NQ_06-26", "in the way");
  RecorderEnv env = manual();
  env.writer_thread = true;
  Recorder w(base, on(), env);
  print(w, T0, 1.0, 1, "NQ 06-26");
  ASSERT_TRUE(wait_until([&] { return !w.stats().enabled; }));
  EXPECT_TRUE(w.stats().message.starts_with("recorder write failed: ")) << w.stats().message;
  EXPECT_FALSE(w.active());
  w.stop();
}

TEST_F(RecorderTest, FullQueueDropsWithoutBlocking) {
  Recorder r(base, on(), manual());
  for (int64_t i = 0; i < MAX_PENDING + 3; ++i) print(r, T0 + i / 1000);
  Stats s = r.stats();
  EXPECT_EQ(s.pending, MAX_PENDING);
  EXPECT_EQ(s.dropped, 3);
}

TEST_F(RecorderTest, WriterClosesIdleChunksAndStopWritesWhatIsQueued) {
  RecorderEnv env = manual();
  env.writer_thread = true;
  Recorder r(base, on(), env);
  print(r, T0);
  // No item for half a second: the open chunk is written.
  ASSERT_TRUE(wait_until([&] { return r.stats().chunks == 1; }));
  EXPECT_EQ(chunk_files(base).size(), 1u);

  // A burst, then stop at once: nothing of it is lost.
  for (int i = 0; i < 20000; ++i) print(r, T0 + 1000 + i / 10, 20000.0 + (i % 5) * 0.25);
  r.stop();
  Stats s = r.stats();
  EXPECT_EQ(s.written, 20001);
  EXPECT_EQ(s.pending, 0);
  EXPECT_EQ(s.dropped, 0);
  int64_t rows = 0;
  for (const auto& f : chunk_files(base)) rows += read_chunk(f).header.rows;
  EXPECT_EQ(rows, 20001);

  // A record after stop starts the writer again.
  print(r, T0 + 90000);
  ASSERT_TRUE(wait_until([&] { return r.stats().written == 20002; }));
}

// The first chunk write (the writer thread's) waits at a gate; every write says
// which thread made it. The gate opens when another thread comes to write (a
// flush beside the held writer: its write would wait for the writer's), or when
// the test opens it.
struct WriteGate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  std::vector<std::thread::id> writers;

  RecorderEnv env() {
    RecorderEnv e = manual();
    e.writer_thread = true;
    e.free_bytes = [this](const fs::path&) {
      std::lock_guard lock(m);
      if (!writers.empty() && writers.front() != std::this_thread::get_id()) {
        open = true;
        cv.notify_all();
      }
      return std::optional<uint64_t>(100 * GIB);
    };
    e.write_file = [this](const fs::path& target, std::string_view bytes, const fs::path& side) {
      {
        std::unique_lock lock(m);
        writers.push_back(std::this_thread::get_id());
        if (writers.size() == 1) {
          entered = true;
          cv.notify_all();
          cv.wait(lock, [this] { return open; });
        }
      }
      return write_chunk_file(target, bytes, side);
    };
    return e;
  }
  void wait_entered() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

TEST_F(RecorderTest, AStoppedWriterLeavesTheRestOfItsBatchToTheStopsFlush) {
  // Ten minutes of backfill, a print every 100 ms: the first chunk closes at its
  // 601st record (60 s after the first), and its write holds the writer there.
  constexpr int64_t N = 6000;
  std::vector<qzv::market::HistPrint> hist;
  for (int64_t i = 0; i < N; ++i) hist.push_back({T0 + i * 100, 20000.0 + static_cast<double>(i % 4) * 0.25, 1, 1});
  WriteGate gate;
  {
    Recorder r(base, on(), gate.env());
    r.record_hist("NQ 03-26", "NQ", 0.25, hist);
    gate.wait_entered();
    // What the writer holds but has not collected is still pending: a caller that
    // waits for the queue to run low waits for the writer's work, not its taking.
    EXPECT_EQ(r.stats().pending, N - 601);

    // The write in hand outlasts stop's wait; once it returns the writer takes no
    // further record, and what it gave back is written when it has been joined.
    r.stop();
    gate.release();
  }
  ASSERT_FALSE(gate.writers.empty());
  const std::thread::id writer = gate.writers.front();
  EXPECT_EQ(std::count(gate.writers.begin(), gate.writers.end(), writer), 1);
  int64_t rows = 0;
  std::vector<int64_t> seqs;
  for (const auto& f : chunk_files(base)) {
    EXPECT_EQ(f.extension(), ".qzvr") << f;
    Chunk c = read_chunk(f);
    rows += c.header.rows;
    for (const auto& pr : c.prints) seqs.push_back(pr.seq);
  }
  EXPECT_EQ(rows, N);
  std::sort(seqs.begin(), seqs.end());
  ASSERT_EQ(seqs.size(), static_cast<size_t>(N));
  for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], static_cast<int64_t>(i) + 1);
}

TEST_F(RecorderTest, ProducersOnSeveralThreadsGetUniqueIncreasingNumbers) {
  RecorderEnv env = manual();
  env.writer_thread = true;
  Recorder r(base, on(), env);
  constexpr int PER = 5000;
  auto produce = [&](const std::string& sym) {
    for (int i = 0; i < PER; ++i) print(r, T0 + i, 1.0, 1, sym);
  };
  std::thread a(produce, "NQ A"), b(produce, "NQ B");
  std::vector<qzv::market::HistPrint> hist(PER, qzv::market::HistPrint{T0, 2.0, 1, 0});
  r.record_hist("NQ C", "NQ", 0.25, hist);
  a.join();
  b.join();
  r.stop();
  std::vector<int64_t> seqs;
  for (const auto& f : chunk_files(base)) {
    Chunk c = read_chunk(f);
    for (size_t i = 1; i < c.prints.size(); ++i) EXPECT_LT(c.prints[i - 1].seq, c.prints[i].seq);
    for (const auto& p : c.prints) seqs.push_back(p.seq);
  }
  std::sort(seqs.begin(), seqs.end());
  ASSERT_EQ(seqs.size(), 3u * PER);
  for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], static_cast<int64_t>(i) + 1);
}

TEST_F(RecorderTest, FollowsItsSwitchesAndStaysOffAfterAFailure) {
  std::atomic<int64_t> mono{1000};
  RecorderSettings want = on();
  want.ticks = false;
  RecorderEnv env = manual();
  env.mono_ms = [&] { return mono.load(); };
  env.settings = [&] { return want; };
  env.write_file = [](const fs::path&, std::string_view, const fs::path&) {
    return qzv::fsutil::IoResult{false, "disk gone"};
  };
  Recorder r(base, want, env);
  EXPECT_FALSE(r.active());
  want.ticks = true;
  EXPECT_FALSE(r.active());  // read again only after the poll interval
  mono += SETTINGS_POLL_MS;
  EXPECT_TRUE(r.active());
  print(r, T0);
  EXPECT_EQ(r.stats().pending, 1);
  want.ticks = false;
  mono += SETTINGS_POLL_MS;
  EXPECT_FALSE(r.active());
  print(r, T0 + 1);
  EXPECT_EQ(r.stats().pending, 1);

  // Switched off by a failure: the switch does not bring it back.
  want.ticks = true;
  mono += SETTINGS_POLL_MS;
  ASSERT_TRUE(r.active());
  r.flush();
  EXPECT_EQ(r.stats().message, "recorder flush failed: disk gone");
  EXPECT_FALSE(r.active());
  mono += SETTINGS_POLL_MS;
  EXPECT_FALSE(r.active());
}

// ---- retention ---------------------------------------------------------------------------------

namespace {

// The day folder name of the local date `days` before now (at local noon, so a
// daylight-saving change does not move it).
std::string local_day(int64_t now_ms, int days) {
  std::time_t t = static_cast<std::time_t>(now_ms / 1000 - static_cast<int64_t>(days) * 86400);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

int64_t local_noon_ms(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

}  // namespace

TEST_F(RecorderTest, SweepKeepsEachKindForItsOwnDays) {
  const int64_t now = local_noon_ms(2026, 6, 1);
  auto put = [&](const std::string& day, const std::string& name, const std::string& contract = "NQ_03-26") {
    qzv::testing::write_file(base / "NQ" / contract / day / name, "x");
  };
  put(local_day(now, 62), "depth_1.qzvr");   // older than 60 days: removed
  put(local_day(now, 62), "print_1.qzvr");   // kept: prints keep 400 days
  put(local_day(now, 58), "depth_2.qzvr");   // kept
  put(local_day(now, 402), "print_2.qzvr");  // removed, and its folder with it
  put(local_day(now, 402), "quote_2.qzvr");  // removed
  put(local_day(now, 402), "notes.txt");     // not a chunk: left, so the folder stays
  put(local_day(now, 403), "marker_3.qzvr", "ES_SIM");
  put("latest", "print_4.qzvr");             // not a date: skipped
  put("20261399", "print_5.qzvr");           // not a date either

  Recorder r(base, on(), manual());
  EXPECT_EQ(r.sweep(now), 4);
  auto left = chunk_files(base);
  std::vector<std::string> names;
  for (const auto& f : left) names.push_back(f.parent_path().filename().string() + "/" + f.filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {local_day(now, 402) + "/notes.txt", local_day(now, 58) + "/depth_2.qzvr",
                                   local_day(now, 62) + "/print_1.qzvr", "20261399/print_5.qzvr",
                                   "latest/print_4.qzvr"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  EXPECT_FALSE(fs::exists(base / "NQ" / "ES_SIM" / local_day(now, 403)));

  // No base folder: nothing to do.
  Recorder none(dir.path() / "missing", on(), manual());
  EXPECT_EQ(none.sweep(now), 0);
}

TEST_F(RecorderTest, WriterSweepsAtItsStartAndThenOnceADay) {
  const int64_t now = local_noon_ms(2026, 6, 1);
  const fs::path old_file = base / "NQ" / "NQ_03-26" / local_day(now, 500) / "print_1.qzvr";
  qzv::testing::write_file(old_file, "x");
  std::atomic<int64_t> mono{0};
  RecorderEnv env = manual();
  env.writer_thread = true;
  env.now_ms = [&] { return now; };
  env.mono_ms = [&] { return mono.load(); };
  Recorder r(base, on(), env);
  ASSERT_TRUE(fs::exists(old_file));
  print(r, T0);  // starts the writer, which sweeps first
  ASSERT_TRUE(wait_until([&] { return !fs::exists(old_file); }));

  const fs::path later = base / "NQ" / "NQ_03-26" / local_day(now, 501) / "print_2.qzvr";
  qzv::testing::write_file(later, "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * IDLE_WAIT_MS));
  EXPECT_TRUE(fs::exists(later));  // not yet a day
  mono += SWEEP_EVERY_MS;
  ASSERT_TRUE(wait_until([&] { return !fs::exists(later); }));
  r.stop();
}

// ---- cut files and a writer killed before its rename ---------------------------------------

TEST_F(RecorderTest, EveryCutOfAChunkFileIsRefusedWithASentence) {
  Recorder r(base, on(), manual());
  for (int i = 0; i < 40; ++i) print(r, T0 + i, 20000.25 + 0.25 * (i % 7), 1 + i % 4);
  r.flush();
  const auto files = chunk_files(base);
  ASSERT_EQ(files.size(), 1u);
  const std::string whole = qzv::testing::read_file(files[0]);
  ASSERT_EQ(read_chunk(files[0]).prints.size(), 40u);

  const fs::path cut_file = dir.path() / "cut" / "print_1.qzvr";
  const std::string where = cut_file.string();
  const std::vector<std::string> sentences = {"not a QZV recorder chunk",
                                              "damaged or cut zlib stream in " + where,
                                              "fewer records than the header counts in " + where};
  for (size_t len = 0; len < whole.size(); ++len) {
    qzv::testing::write_file(cut_file, whole.substr(0, len));
    try {
      Chunk c = read_chunk(cut_file);
      ADD_FAILURE() << "a cut at " << len << " of " << whole.size() << " bytes answered " << c.prints.size()
                    << " records";
    } catch (const ChunkError& e) {
      EXPECT_NE(std::find(sentences.begin(), sentences.end(), std::string(e.what())), sentences.end())
          << "cut at " << len << ": " << e.what();
    }
  }
}

TEST_F(RecorderTest, APartFileLeftByAKilledWriterTakesNoNameAndGoesWithItsDays) {
  // The writer died between writing the side file and renaming it: the next chunk
  // of that kind and millisecond takes the next suffix.
  const fs::path day = base / "NQ" / "NQ_03-26" / "20260115";
  const std::string stem = "print_" + std::to_string(T0);
  qzv::testing::write_file(day / (stem + ".part"), "half a chunk");
  {
    Recorder r(base, on(), manual());
    print(r, T0);
    r.flush();
  }
  EXPECT_TRUE(fs::exists(day / (stem + "_1.qzvr")));
  EXPECT_EQ(qzv::testing::read_file(day / (stem + ".part")), "half a chunk");

  // The sweep removes a ".part" file by its day folder's age and the retention of
  // its kind, then the folder; a young one stays.
  const int64_t now = local_noon_ms(2026, 6, 1);
  const fs::path contract = base / "ES" / "ES_SIM";
  const fs::path old_day = contract / local_day(now, 402);
  const fs::path young_day = contract / local_day(now, 3);
  const fs::path old_depth = contract / local_day(now, 62);
  qzv::testing::write_file(old_day / "print_1700000000000.part", "x");
  qzv::testing::write_file(young_day / "print_1700000000001.part", "x");
  qzv::testing::write_file(old_depth / "depth_1700000000002.part", "x");  // depth keeps 60 days
  Recorder r(base, on(), manual());
  EXPECT_EQ(r.sweep(now), 2);
  EXPECT_FALSE(fs::exists(old_day));
  EXPECT_FALSE(fs::exists(old_depth));
  EXPECT_TRUE(fs::exists(young_day / "print_1700000000001.part"));
}
