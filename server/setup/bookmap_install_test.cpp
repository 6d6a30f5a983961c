/*
 * Exercises the stamp rules, folder checks, discovery order, status messages and install refusals
 * of the Bookmap installer. Each test builds a station with its own temporary folder, environment
 * variables and registry, then calls the public functions on its context. Most status and install
 * tests first ship a stamped script and name the Python folder through the environment variable.
 * Disk failures are injected per copy step through Faults, so held files and denied folders can be
 * told apart without real locks or permissions.
 */
#include "setup/bookmap_install.hpp"

#include <cerrno>
#include <gtest/gtest.h>

#include "platform/pyfmt.hpp"
#include "setup/install_test_support.hpp"

using namespace qzv;
using namespace qzv::bookmap_install;
using namespace qzv::install_testing;

namespace {

// The stamp line is blank here; ship fills it in through restamp, so the shipped file declares the
// stamp of its own content.
const std::string SCRIPT_BODY =
    "# bridge\nBRIDGE_VERSION = \"1.7.2\"\nBRIDGE_STAMP = \"\"\n\ndef main():\n    pass\n";

// A shipped script carrying its own content stamp, in root/tools.
struct BmStation : Station {
  // Lies under a Bookmap folder because the tail rule would otherwise reject it.
  fs::path python() const { return dir.path() / "Bookmap" / "Python"; }
  fs::path ship(const std::string& body = SCRIPT_BODY) const {
    fs::path p = root() / "tools" / SCRIPT;
    write_file(p, body);
    restamp(p);
    return p;
  }
};

}  // namespace

TEST(BookmapStamp, LineEndsAndTheStampLineNeverChangeIt) {
  const std::string lf = SCRIPT_BODY;
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(stamp_of_text(lf), stamp_of_text(crlf));
  EXPECT_EQ(stamp_of_text(lf).size(), 16u);
  std::string stamped = lf;
  // The 17 characters replaced are the whole blank assignment: 12 for the name, 3 for the spaced
  // equals sign and 2 for the quotes. The new form has single quotes, no spaces and trailing
  // blanks, and must still be recognised as a stamp line.
  stamped.replace(stamped.find("BRIDGE_STAMP = \"\""), 17, "BRIDGE_STAMP='00ff11aa22bb33cc'  \t");
  EXPECT_EQ(stamp_of_text(lf), stamp_of_text(stamped));
  EXPECT_NE(stamp_of_text(lf), stamp_of_text(lf + "# more\n"));
  // Something after the closing quote: no stamp line, so it counts as content.
  std::string trailing = lf;
  trailing.replace(trailing.find("BRIDGE_STAMP = \"\""), 17, "BRIDGE_STAMP = \"ab\" # note");
  EXPECT_NE(stamp_of_text(lf), stamp_of_text(trailing));
}

TEST(BookmapStamp, VersionDeclaredStampAndRestamp) {
  Station s;
  fs::path p = s.dir.path() / "s.py";
  // Two stamp lines and CRLF ends show that restamp fills only the first line and keeps the line
  // ends.
  write_file(p, "x = 1\r\nBRIDGE_VERSION='2.10'\r\nBRIDGE_STAMP = \"\"\r\nBRIDGE_STAMP = \"\"\r\n");
  EXPECT_EQ(script_version(p), "2.10");
  EXPECT_EQ(declared_stamp(p), "");
  std::string stamp = restamp(p);
  // Recomputing the stamp from the rewritten file gives the same value, because stamp lines are
  // blanked before hashing.
  EXPECT_EQ(stamp, script_stamp(p));
  EXPECT_EQ(declared_stamp(p), stamp);
  EXPECT_EQ(read_file(p), "x = 1\r\nBRIDGE_VERSION='2.10'\r\nBRIDGE_STAMP = \"" + stamp + "\"\r\nBRIDGE_STAMP = \"\"\r\n");
  // The trailing comment separates the two readers: declared_stamp still returns the value in
  // lower case, while restamp finds no line it may rewrite.
  write_file(p, "BRIDGE_VERSION = \"v1\"\nBRIDGE_STAMP = \"ABC\" # edited\n");
  EXPECT_EQ(script_version(p), "");  // must begin with a digit
  EXPECT_EQ(declared_stamp(p), "abc");
  EXPECT_THROW(restamp(p), std::runtime_error);  // no stamp line
  // A valid stamp line is present, so only the encoding check can make restamp throw.
  write_file(p, "BRIDGE_STAMP = \"\"\n\xFF\n");
  EXPECT_THROW(restamp(p), std::runtime_error);  // not UTF-8
  EXPECT_EQ(script_stamp(s.dir.path() / "missing.py"), "");
}

TEST(BookmapCheck, TailRule) {
  Station s;
  struct Case {
    const char* text;
    bool ok;
  };
  // The accepted cases cover letter case, a name that merely contains bookmap and a trailing
  // separator. The rejected ones break the parent name, the last name or the depth.
  const Case cases[] = {{"C:\\Bookmap\\Python", true},       {"C:\\bookmap_7.4\\PYTHON", true},
                        {"D:\\MyBookMapX\\python\\", true},    {"C:\\Other\\Python", false},
                        {"C:\\Bookmap\\Scripts", false},       {"C:\\Python", false},
                        {"C:\\Bookmap\\Python\\Sub", false}};
  for (const auto& c : cases)
    EXPECT_EQ(check_target(c.text, s.ctx), c.ok ? "" : std::string(TXT_PICK)) << c.text;
  // The ending fits the tail rule, yet the path is relative, and that error is the one reported.
  EXPECT_EQ(check_target("Bookmap\\Python", s.ctx), ic::TXT_NOT_ABSOLUTE);
}

TEST(BookmapDiscovery, CandidatesInOrder) {
  BmStation s;
  // The surrounding blanks and quotes must be cleaned off before the folder is checked.
  s.vars[ENV_DIR] = " \"" + s.python().string() + "\" ";
  s.registry.set(ic::STATION_KEY, REG_VALUE, "C:\\Bookmap2\\Python");
  // The parent of this folder is C:\Bookmap, which yields the third candidate, C:\Bookmap\Python.
  s.registry.set(BOOKMAP_KEY, "WorkingDir", "C:\\Bookmap\\Config");
  EXPECT_EQ(candidates(s.ctx), (std::vector<std::string>{s.python().string(), "C:\\Bookmap2\\Python",
                                                         "C:\\Bookmap\\Python", s.ctx.bookmap_default_python}));
  // A network share named in the environment is dropped without being touched.
  s.vars[ENV_DIR] = "\\\\nas\\Bookmap\\Python";
  EXPECT_EQ(candidates(s.ctx)[0], "C:\\Bookmap2\\Python");
}

TEST(BookmapStatus, RunningBuildMatchesTheInstalledScript) {
  BmStation s;
  s.vars[ENV_DIR] = s.python().string();
  s.mkdir(s.python());
  fs::path shipped = s.ship();
  // The folder exists but holds no script yet, so the state is missing rather than no-bookmap.
  EXPECT_EQ(status(s.ctx)["state"], "missing");
  auto r = install(s.ctx);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.message, ic::fill(TXT_INSTALLED, {s.python().string()}));
  EXPECT_EQ(s.registry.station(REG_VALUE), s.python().string());
  std::string stamp = script_stamp(shipped);

  // Upper case and outer blanks in the announced stamp must not prevent a match. A seen time of 1
  // ms makes the installed file count as newer.
  json st = status(s.ctx, {"1.7.2", " " + pyfmt::upper_ascii(stamp) + " ", 1});
  EXPECT_EQ(st["state"], "current");
  EXPECT_EQ(st["message"], TXT_BUILT);
  EXPECT_EQ(st["built"], true);
  EXPECT_EQ(st["buildKnown"], true);
  EXPECT_EQ(st["runningStamp"], stamp);
  EXPECT_EQ(st["stamp"], stamp);
  EXPECT_EQ(st["declaredStamp"], stamp);
  EXPECT_EQ(st["stampStale"], false);
  EXPECT_EQ(st["version"], "1.7.2");
  EXPECT_EQ(st["bundledVersion"], "1.7.2");
  EXPECT_EQ(st["fileNewerThanBuild"], true);  // seen at 1 ms, but built: no note
  EXPECT_EQ(st["sameVersion"], true);

  // The file's declared and computed stamps agree, so the unknown running stamp leads to the
  // other-build message and not to the edited one.
  st = status(s.ctx, {"1.7.2", "0123456789abcdef", 0});
  EXPECT_EQ(st["message"], TXT_OTHER_BUILD);
  EXPECT_EQ(st["built"], false);

  // Without a stamp the build cannot be identified, so the message falls back to the trimmed
  // version.
  st = status(s.ctx, {" 1.6 ", "", 0});
  EXPECT_EQ(st["buildKnown"], false);
  EXPECT_EQ(st["message"], ic::fill(TXT_CONNECTED, {"1.6"}));
  EXPECT_EQ(st["runningVersion"], "1.6");

  // Nothing but a seen time is given, so the plain message gets the newer note; the default
  // Running, with time 0, gets none.
  st = status(s.ctx, {"", "", 1});
  EXPECT_EQ(st["message"], std::string(TXT_INSTALLED_PLAIN) + std::string(TXT_NEWER));
  EXPECT_EQ(status(s.ctx)["message"], TXT_INSTALLED_PLAIN);
}

TEST(BookmapStatus, OutdatedBeforeEditedAfterStamping) {
  BmStation s;
  s.vars[ENV_DIR] = s.python().string();
  s.mkdir(s.python());
  fs::path shipped = s.ship();
  // Edited after stamping, shipped like that: equal copies, declared differs.
  write_file(shipped, read_file(shipped) + "# local edit\n");
  ASSERT_TRUE(install(s.ctx).ok);
  json st = status(s.ctx);
  EXPECT_EQ(st["message"], TXT_EDITED);
  EXPECT_EQ(st["stampStale"], true);
  // The installed copy now differs from the shipped script, and the verdict reports that before
  // the stamp messages are considered.
  write_file(s.python() / SCRIPT, "BRIDGE_STAMP = \"\"\n");
  EXPECT_EQ(status(s.ctx)["message"], TXT_OLDER);
  Faults f([&](std::string_view step, const fs::path& p) -> std::optional<ic::CopyFault> {
    // Only the installed copy fails to read. The shipped script stays readable, so the result is
    // not mistaken for a missing source.
    if (step == "read" && p == s.python() / SCRIPT) return ic::CopyFault{EACCES, 0};
    return std::nullopt;
  });
  EXPECT_EQ(status(s.ctx)["message"], TXT_UNREADABLE);
}

TEST(BookmapInstall, PlatformWithoutPythonFolderAndRefusals) {
  BmStation s;
  // Nothing has been shipped yet, and the source is checked before the target, so this error comes
  // first.
  EXPECT_EQ(install(s.ctx).error, TXT_NO_SOURCE);
  s.ship();
  EXPECT_EQ(status(s.ctx)["state"], "no-bookmap");
  EXPECT_EQ(install(s.ctx).error, TXT_NO_TARGET_INSTALL);
  // Installed (found through the uninstall entry of the 64-bit view), no Python folder yet.
  fs::path loc = s.mkdir(s.dir.path() / "Program Files" / "Bookmap");
  // The location is a real folder because platform_installed accepts the entry only if the
  // directory exists.
  s.registry.set(UNINSTALL_KEY, "InstallLocation", loc.string(), env::Hive::local_machine, env::View::wow64_64);
  EXPECT_TRUE(platform_installed(s.ctx));
  // No other candidate is set up, so the default folder is the front of the list and is chosen
  // although it does not exist; install then creates it.
  EXPECT_EQ(status(s.ctx)["target"], s.ctx.bookmap_default_python);
  auto r = install(s.ctx);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(fs::is_regular_file(fs::path(s.ctx.bookmap_default_python) / SCRIPT));
  EXPECT_EQ(install(s.ctx, (s.dir.path() / "Other" / "Python").string()).error, TXT_PICK);
}

TEST(BookmapInstall, HeldFileAndDeniedFolderAreToldApart) {
  BmStation s;
  s.vars[ENV_DIR] = s.python().string();
  s.mkdir(s.python());
  s.ship();
  bool probe_fails = false;
  int win = 0;
  // The fault function captures win and probe_fails by reference, so changing them below alters
  // later installs without a new Faults object.
  Faults f([&](std::string_view step, const fs::path&) -> std::optional<ic::CopyFault> {
    if (step == "open") return ic::CopyFault{EACCES, win};
    if (step == "probe" && probe_fails) return ic::CopyFault{EACCES, 0};
    return std::nullopt;
  });
  EXPECT_EQ(install(s.ctx).error, TXT_HELD);  // the folder takes a new file: the script is held
  probe_fails = true;
  EXPECT_EQ(install(s.ctx).error, ic::fill(TXT_DENIED, {s.python().string()}));
  // probe_fails is still true, so a result of held proves that the Windows code is judged before
  // any probe.
  win = 32;  // a sharing violation names the holder without a probe
  EXPECT_EQ(install(s.ctx).error, TXT_HELD);
  EXPECT_FALSE(fs::exists(s.python() / (std::string(SCRIPT) + ".part")));
  // The first install created a real probe file, which must be gone again.
  for (const auto& e : fs::directory_iterator(s.python()))
    EXPECT_EQ(e.path().filename().string().rfind(".qzv-write-probe", 0), std::string::npos);
}
