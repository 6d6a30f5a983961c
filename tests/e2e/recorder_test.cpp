// The tape recorder against the real binary with the simulator feeding: chunk
// files appear under recorder/<root>/<contract>/<day>/ with the format's header,
// read back print for print against the station's own tape, and a SIGINT
// shutdown writes what was still queued or buffered.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "harness.hpp"
#include "http_client.hpp"
#include "recorder/recorder.hpp"

using namespace qzv::e2e;
using qzv::json;
namespace rec = qzv::recorder;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<fs::path> files_below(const fs::path& dir, const std::string& ext) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && it->path().extension() == ext) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <typename T>
T le(const std::string& b, size_t at) {
  T v{};
  std::memcpy(&v, b.data() + at, sizeof v);  // the test machine is little-endian
  return v;
}

bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ok();
}

}  // namespace

TEST(RecorderE2E, SimulatorTapeIsRecordedAndShutdownFlushesIt) {
  StationTree tree;
  // No disk-space floor: the test must not depend on the machine's free space.
  tree.write_config({{"simulator_autostart_delay_s", 0.3},
                     {"record_ticks", true},
                     {"record_depth", true},
                     {"record_min_free_gb", 0}});
  const fs::path nq = tree.data_dir() / "recorder" / "NQ" / "NQ_SIM";
  // Chunks of an earlier run beyond their retention (prints 400 days, depth 60),
  // and one depth chunk still inside it.
  auto local_day = [](int days_back) {
    std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days_back) * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return std::string(buf);
  };
  const fs::path old_print = nq / local_day(402) / "print_0000000000001.qzvr";
  const fs::path old_depth = nq / local_day(62) / "depth_0000000000001.qzvr";
  const fs::path kept_depth = nq / local_day(58) / "depth_0000000000001.qzvr";
  for (const auto& f : {old_print, old_depth, kept_depth}) {
    fs::create_directories(f.parent_path());
    std::ofstream(f) << "old";
  }

  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  const int port = tree.http_port();

  // The seeded history spans many minutes, so its print chunks close at once.
  ASSERT_TRUE(wait_for([&] { return !files_below(nq, ".qzvr").empty(); }, FIRST_DATA_WAIT)) << p.err();
  // Live prints flowing; then the writer works off the seeded history (a burst
  // beyond the queue's cap, of which the excess is dropped by design): only then
  // do live prints reach the queue, however slow the machine.
  ASSERT_TRUE(wait_for([&] {
    auto st = http_get(port, "/api/status");
    if (st.status != 200) return false;
    const json feed = json::parse(st.body)["feed"];
    return feed.value("source", "") == "sim" && feed.value("trades", 0) >= 50;
  }, FIRST_DATA_WAIT));
  ASSERT_TRUE(wait_recorder_queue(port, 1000, 120s)) << "the recorder did not work off the seeded history";
  auto tape_rows = [&](int limit) {
    auto r = http_get(port, "/api/tape?symbol=NQ%20SIM&limit=" + std::to_string(limit));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body)["rows"] : json::array();
  };
  const json first = tape_rows(1);
  ASSERT_EQ(first.size(), 1u);
  const int64_t live_from = first[0][0].get<int64_t>();
  std::this_thread::sleep_for(5000ms);

  // The writer swept at its start.
  EXPECT_FALSE(fs::exists(old_print));
  EXPECT_FALSE(fs::exists(old_print.parent_path()));
  EXPECT_FALSE(fs::exists(old_depth));
  ASSERT_TRUE(fs::exists(kept_depth));
  fs::remove_all(kept_depth.parent_path());  // not a real chunk: out of the checks below

  // The live prints as the station holds them, from after the writer worked off
  // the seeding burst.
  json rows = json::array();
  for (const auto& row : tape_rows(400))
    if (row[0].get<int64_t>() > live_from) rows.push_back(row);
  ASSERT_GE(rows.size(), 2u);
  const size_t before = files_below(tree.data_dir() / "recorder", ".qzvr").size();

  p.signal(SIGINT);
  const auto code = p.wait_exit();
  ASSERT_TRUE(code.has_value()) << p.err();
  EXPECT_EQ(code, 0) << p.err();

  const auto all = files_below(tree.data_dir() / "recorder", ".qzvr");
  // The open chunks of the live stream were written by the shutdown.
  EXPECT_GT(all.size(), before);
  EXPECT_TRUE(files_below(tree.data_dir() / "recorder", ".part").empty());

  // Every chunk: magic, version, kind code and row count at their offsets, in the
  // day folder of its trading day, and the rows read back.
  std::set<std::string> kinds;
  std::vector<rec::PrintRow> prints;
  std::set<int64_t> seqs_seen;
  for (const auto& f : all) {
    const std::string b = bytes_of(f);
    ASSERT_GE(b.size(), 64u) << f;
    EXPECT_EQ(b.substr(0, 8), "QZVREC01") << f;
    EXPECT_EQ(le<uint16_t>(b, 8), 1) << f;
    const std::string name = f.filename().string();
    const std::string kind = name.substr(0, name.find('_'));
    kinds.insert(kind);
    const uint16_t code = le<uint16_t>(b, 10);
    EXPECT_EQ(code, kind == "print" ? 1 : kind == "quote" ? 2 : kind == "depth" ? 3 : kind == "marker" ? 4 : 0)
        << f;
    rec::Chunk c = rec::read_chunk(f);
    const int32_t count = le<int32_t>(b, 60);
    EXPECT_GT(count, 0) << f;
    const size_t got = c.prints.size() + c.quotes.size() + c.depth.size() + c.markers.size();
    EXPECT_EQ(got, static_cast<size_t>(count)) << f;
    EXPECT_EQ(f.parent_path().filename().string(), rec::day_name(c.header.session_ms)) << f;
    EXPECT_EQ(rec::safe_folder(c.header.contract), f.parent_path().parent_path().filename().string());
    if (c.header.contract == "NQ SIM") prints.insert(prints.end(), c.prints.begin(), c.prints.end());
    for (const auto& r : c.prints) EXPECT_TRUE(seqs_seen.insert(r.seq).second) << "seq " << r.seq << " twice";
    for (const auto& r : c.quotes) EXPECT_TRUE(seqs_seen.insert(r.seq).second) << "seq " << r.seq << " twice";
  }
  // The simulator seeds its history without a merge, so no backfill marker.
  EXPECT_EQ(kinds, (std::set<std::string>{"depth", "print", "quote"}));

  // The station's newest prints, in order, as one run of the recorded prints of
  // that contract in arrival order.
  std::sort(prints.begin(), prints.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  auto same = [](const rec::PrintRow& r, const json& row) {
    return r.ts == row[0].get<int64_t>() && r.px == row[1].get<double>() && r.qty == row[2].get<int64_t>() &&
           r.side == row[3].get<int>();
  };
  size_t start = prints.size();
  for (size_t i = 0; i + rows.size() <= prints.size(); ++i)
    if (same(prints[i], rows[0])) {
      bool all_same = true;
      for (size_t k = 1; k < rows.size() && all_same; ++k) all_same = same(prints[i + k], rows[k]);
      if (all_same) {
        start = i;
        break;
      }
    }
  if (start == prints.size()) {
    std::ostringstream last;
    for (size_t i = prints.size() > 8 ? prints.size() - 8 : 0; i < prints.size(); ++i)
      last << "\n  seq " << prints[i].seq << " [" << prints[i].ts << ", " << prints[i].px << ", " << prints[i].qty
           << ", " << int(prints[i].side) << "]";
    FAIL() << "the tape's " << rows.size() << " prints are not in the recording; tape " << rows.dump()
           << "\nnewest recorded:" << last.str();
  }
  // Each print's side source is the one its bid and ask give (backfills: none, 0).
  for (const auto& r : prints) ASSERT_EQ(r.src, qzv::market::side_source(r.px, r.bid, r.ask)) << "seq " << r.seq;
}

TEST(RecorderE2E, OffByDefaultWritesNothing) {
  StationTree tree;
  tree.write_config({{"simulator_autostart_delay_s", 0.3}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  const int port = tree.http_port();
  ASSERT_TRUE(wait_for([&] {
    auto st = http_get(port, "/api/status");
    return st.status == 200 && json::parse(st.body)["feed"].value("source", "") == "sim";
  }, 15s));
  std::this_thread::sleep_for(1000ms);
  p.signal(SIGINT);
  ASSERT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_FALSE(fs::exists(tree.data_dir() / "recorder"));
}
