// The sanitizer build's proof that the harness keeps what the sanitizers report
// about the processes it starts: the probe makes one finding of each kind through
// the harness's own start path, and the test that started it must fail with the
// report, its kind and the probe's file and line.
#ifdef QZV_SANITIZER_PROBE_BIN

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "harness.hpp"

namespace qzv::e2e {
namespace {

// "sanitizer_probe.cpp:<line>" of the probe's line marked "probe: <mark>".
std::string probe_line(const std::string& mark) {
  std::ifstream in(QZV_SANITIZER_PROBE_SOURCE);
  int no = 0;
  for (std::string line; std::getline(in, line);) {
    ++no;
    if (line.find("// probe: " + mark) != std::string::npos) return "sanitizer_probe.cpp:" + std::to_string(no);
  }
  ADD_FAILURE() << "no line marked " << mark << " in " << QZV_SANITIZER_PROBE_SOURCE;
  return "?";
}

struct ProbeCase {
  const char* mode;
  const char* kind;  // the words of the report's heading
  bool stopped;      // the report comes only once the harness stops the probe
};

class SanitizerProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(SanitizerProbe, TheStartedProcessesReportFailsTheTestThatStartedIt) {
  const ProbeCase& c = GetParam();
  ::testing::TestPartResultArray failures;
  std::optional<int> exit;
  {
    ::testing::ScopedFakeTestPartResultReporter catcher(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    ServerProcess probe;
    probe.start({c.mode}, {}, QZV_SANITIZER_PROBE_BIN);
    if (c.stopped) {
      // The leak is made after SIGTERM, which only the harness's own stop sends.
      EXPECT_TRUE(probe.wait_stdout("ready", 60s)) << probe.err();
    } else {
      exit = probe.wait_exit(60s);
    }
  }
  if (!c.stopped) {
    ASSERT_TRUE(exit.has_value());
    EXPECT_NE(*exit, 0);
  }
  ASSERT_EQ(failures.size(), 1) << "the harness lost the probe's report";
  const std::string text = failures.GetTestPartResult(0).message();
  EXPECT_NE(text.find("sanitizer_probe (pid "), std::string::npos) << text;
  EXPECT_NE(text.find(c.kind), std::string::npos) << text;
  EXPECT_NE(text.find(probe_line(c.mode)), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SanitizerProbe,
                         ::testing::Values(ProbeCase{"overflow", "heap-buffer-overflow", false},
                                           ProbeCase{"undefined", "runtime error: signed integer overflow", false},
                                           ProbeCase{"leak", "detected memory leaks", true}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace qzv::e2e

#endif
