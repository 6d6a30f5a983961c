/*
 * Runs real child processes through start_server, ServerChild and ensure_server and checks how
 * they start, take signals and get reaped. Tree lays out a temporary folder like an installed
 * shell and points the configuration at it. The fake server gets its settings from environment
 * variables it inherits, so the tests set them before the start and remove them right after it. It
 * writes what happens to it as JSON lines into a record file, which start_event and signals_of
 * read back.
 */
#include "server_child.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/shell_fixtures.hpp"

namespace qzv::shell {
namespace {

using namespace testing;

// A shell folder with a program as qzv-server/qzv-server.
struct Tree {
  // The copy takes over the program's permission bits, so it can be executed like its source.
  explicit Tree(const fs::path& program) {
    fs::create_directories(dir.path() / "qzv-server");
    fs::copy_file(program, dir.path() / "qzv-server" / "qzv-server");
    config.exe_dir = dir.path();
  }
  TempDir dir;
  ShellConfig config;
};

// A null value means no start line has been written yet, so is_object() on the result serves as
// the condition the tests poll.
json start_event(const fs::path& record) {
  for (const json& e : read_lines(record))
    if (e["event"] == "start") return e;
  return nullptr;
}

// Keeps the recorded order. Comparing with a one-element vector therefore proves both that SIGTERM
// arrived and that no other signal was recorded.
std::vector<int> signals_of(const fs::path& record) {
  std::vector<int> out;
  for (const json& e : read_lines(record))
    if (e["event"] == "signal") out.push_back(e["signal"]);
  return out;
}

TEST(Probe, AnswersWhetherSomethingAccepts) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind lets the kernel choose a free one and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  // Nothing here calls accept: the kernel completes the connection from the listen backlog, and
  // that is enough for the probe.
  EXPECT_TRUE(probe_server(port, 400ms));
  close(fd);
  EXPECT_FALSE(probe_server(port, 400ms));
}

TEST(StartServer, RunsTheServerBesideTheShellInItsFolderWithoutArguments) {
  Tree t(QZV_FAKE_SERVER_BIN);
  const fs::path record = t.dir.path() / "rec.jsonl";
  setenv("QZV_FAKE_RECORD", record.c_str(), 1);
  setenv("QZV_FAKE_PORT", std::to_string(free_port()).c_str(), 1);
  setenv("QZV_SHELL_SAMPLE", "inherited", 1);
  auto child = start_server(t.config);
  // The running child has its own copy of the environment. Left set, the variables would reach the
  // children of later tests.
  unsetenv("QZV_FAKE_RECORD");
  unsetenv("QZV_FAKE_PORT");
  unsetenv("QZV_SHELL_SAMPLE");
  ASSERT_TRUE(child);
  // Without this wait SIGTERM could arrive before the program has written its start line.
  ASSERT_TRUE(wait_for([&] { return start_event(record).is_object(); }, 5s));
  json start = start_event(record);
  // argv holds the program name alone, so size 1 means no arguments.
  EXPECT_EQ(start["argv"].size(), 1u);
  // The working folder is reported with symbolic links resolved, so the expected path must be
  // canonical too.
  EXPECT_EQ(fs::path(start["cwd"].get<std::string>()), fs::canonical(t.dir.path() / "qzv-server"));
  EXPECT_EQ(start["env"]["QZV_SHELL_SAMPLE"], "inherited");

  ServerChild sc;
  sc.store(std::move(child));
  auto end = sc.stop(10s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->exit_code, 0);
  EXPECT_FALSE(end->killed);
  EXPECT_EQ(signals_of(record), std::vector<int>{SIGTERM});
  EXPECT_FALSE(sc.holds());
  EXPECT_FALSE(sc.stop(10s));  // an empty state: nothing happens
}

TEST(StartServer, AChildThatIgnoresSigtermIsKilledAfterTheGrace) {
  Tree t(QZV_FAKE_SERVER_BIN);
  const fs::path record = t.dir.path() / "rec.jsonl";
  setenv("QZV_FAKE_RECORD", record.c_str(), 1);
  setenv("QZV_FAKE_PORT", std::to_string(free_port()).c_str(), 1);
  setenv("QZV_FAKE_IGNORE_TERM", "1", 1);
  auto child = start_server(t.config);
  unsetenv("QZV_FAKE_RECORD");
  unsetenv("QZV_FAKE_PORT");
  unsetenv("QZV_FAKE_IGNORE_TERM");
  ASSERT_TRUE(child);
  ASSERT_TRUE(wait_for([&] { return start_event(record).is_object(); }, 5s));
  auto t0 = std::chrono::steady_clock::now();
  ChildEnd end = child->stop(1500ms);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(end.killed);
  EXPECT_FALSE(end.exited);
  EXPECT_EQ(end.term_signal, SIGKILL);
  // The lower bound shows that the whole grace was granted, the upper one that SIGKILL followed
  // soon after it.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 3000ms);
  // A process cannot catch SIGKILL, so the record ends with SIGTERM although the kill did happen.
  EXPECT_EQ(signals_of(record), std::vector<int>{SIGTERM});
}

TEST(StartServer, AChildThatEndedOnItsOwnIsReapedAndItsStopIsQuiet) {
  Tree t("/bin/true");
  auto child = start_server(t.config);
  ASSERT_TRUE(child);
  ASSERT_TRUE(wait_for([&] { return child->ended(); }, 5s));  // reaped: no zombie
  // -1 means there is no such child left to wait for. A zombie would give its pid, a running child
  // 0.
  EXPECT_EQ(waitpid(child->pid(), nullptr, WNOHANG), -1);
  ChildEnd end = child->stop(5s);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_FALSE(end.killed);
}

TEST(StartServer, ReplacingTheStoredChildReleasesItWithoutEndingIt) {
  Tree t("/bin/sleep");  // without arguments sleep fails at once: use a script instead
  fs::remove(t.dir.path() / "qzv-server" / "qzv-server");
  {
    // The inner block closes the stream before the start: the text must be flushed, and a file
    // still open for writing cannot be executed.
    std::ofstream s(t.dir.path() / "qzv-server" / "qzv-server");
    // exec puts sleep in the place of the script's shell under the same pid, so the signals below
    // reach sleep itself.
    s << "#!/bin/sh\nexec sleep 30\n";
  }
  fs::permissions(t.dir.path() / "qzv-server" / "qzv-server", fs::perms::owner_all);
  ServerChild sc;
  sc.store(start_server(t.config));
  ASSERT_TRUE(sc.holds());
  // ServerChild does not give out the pid, so the child is taken out to read it and then stored
  // again.
  std::unique_ptr<ChildProcess> first = sc.take();
  const pid_t pid = first->pid();
  sc.store(std::move(first));
  sc.store(nullptr);  // released
  std::this_thread::sleep_for(200ms);
  // Signal 0 delivers nothing and only asks whether the pid exists.
  EXPECT_EQ(kill(pid, 0), 0);  // still running
  kill(pid, SIGKILL);
  // The released child's waiter still reaps it.
  EXPECT_TRUE(wait_for([&] { return waitpid(pid, nullptr, WNOHANG) == -1 && kill(pid, 0) != 0; }, 5s));
}

TEST(StartServer, APresentExecutableThatFailsToStartDoesNotFallBack) {
  Tree t(QZV_FAKE_SERVER_BIN);
  // The file is there but has no execute permission, which sets a failed start apart from a
  // missing executable.
  fs::permissions(t.dir.path() / "qzv-server" / "qzv-server", fs::perms::owner_read | fs::perms::owner_write);
  // A development folder that would record its start.
  TempDir dev;
  fs::create_directories(dev.path() / "scripts");
  // $PWD is expanded when the script runs, so the marker's place also proves the launcher's
  // working folder.
  std::ofstream(dev.path() / "scripts" / "dev-server") << "echo started > \"$PWD/started\"\n";
  t.config.dev_fallback = true;
  setenv("QZV_DEV_SERVER_DIR", dev.path().c_str(), 1);
  EXPECT_FALSE(start_server(t.config));
  // Gives a launcher started by mistake time to leave its marker, otherwise the next check could
  // pass too early.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(dev.path() / "started"));

  // Without the executable the launcher runs in the development folder.
  fs::remove(t.dir.path() / "qzv-server" / "qzv-server");
  auto child = start_server(t.config);
  ASSERT_TRUE(child);
  EXPECT_TRUE(wait_for([&] { return fs::exists(dev.path() / "started"); }, 5s));
  child->stop(5s);

  // Not in a build without the fallback, nor with a value that is no text.
  fs::remove(dev.path() / "started");
  t.config.dev_fallback = false;
  EXPECT_FALSE(start_server(t.config));
  t.config.dev_fallback = true;
  // The bytes 0xff and 0xfe occur in no valid UTF-8 text.
  setenv("QZV_DEV_SERVER_DIR", "/tmp/\xff\xfe", 1);
  EXPECT_FALSE(start_server(t.config));
  unsetenv("QZV_DEV_SERVER_DIR");
  // The fallback is still allowed here, so the unset variable alone prevents the start.
  EXPECT_FALSE(start_server(t.config));
}

TEST(EnsureServer, WaitsForTheStartedServersPortAndEndsAtTheFirstAnswer) {
  Tree t(QZV_FAKE_SERVER_BIN);
  const int port = free_port();
  t.config.port = port;
  const fs::path record = t.dir.path() / "rec.jsonl";
  setenv("QZV_FAKE_RECORD", record.c_str(), 1);
  setenv("QZV_FAKE_PORT", std::to_string(port).c_str(), 1);
  setenv("QZV_FAKE_DELAY_MS", "1000", 1);
  ServerChild sc;
  auto t0 = std::chrono::steady_clock::now();
  ensure_server(t.config, sc);
  auto took = std::chrono::steady_clock::now() - t0;
  unsetenv("QZV_FAKE_RECORD");
  unsetenv("QZV_FAKE_PORT");
  unsetenv("QZV_FAKE_DELAY_MS");
  EXPECT_TRUE(sc.holds());
  // Slightly under the 1000 ms delay, to leave room for timing. With pauses of 300 ms the open
  // port is noticed about one pause later at most.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3000ms);  // the first answer ends the wait, not the 100 probes (30 s)
  EXPECT_TRUE(probe_server(port, 400ms));
  sc.stop(10s);

  // Nothing to start: every probe fails, and the wait still runs out.
  Tree none("/bin/true");
  fs::remove(none.dir.path() / "qzv-server" / "qzv-server");
  none.config.port = free_port();
  none.config.probe_count = 5;
  none.config.probe_pause = 100ms;
  ServerChild empty;
  t0 = std::chrono::steady_clock::now();
  ensure_server(none.config, empty);
  took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(empty.holds());
  // Five probes with a pause of 100 ms each give 500 ms, even when every connection is refused at
  // once.
  EXPECT_GE(took, 500ms);
}

}  // namespace
}  // namespace qzv::shell
