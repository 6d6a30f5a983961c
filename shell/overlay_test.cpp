// The overlay: show_update's composition and hand-over to the windows, and the
// script itself in a WebKitGTK view under Xvfb (through the overlay driver).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "fake_window_host.hpp"
#include "overlay.hpp"
#include "testing/shell_fixtures.hpp"

namespace qzv::shell {
namespace {

using namespace testing;

// The escapes spell out the UTF-8 bytes, so the expected texts do not depend on the encoding the
// compiler assumes for this source.
const std::string D = " \xE2\x80\x93 ";  // blank, en dash, blank
const std::string E = "\xE2\x80\xA6";    // ellipsis

// Pins the text handed to a window byte for byte, then the JSON of the states. The dumps are
// compared as strings, so the order of the keys counts as well as their values.
TEST(OverlayCall, CompositionAndStates) {
  const std::string call = compose_update_call(gone_state());
  std::string script = UPDATE_OVERLAY_SCRIPT;
  // Trailing blanks and semicolons come off because the script is wrapped in parentheses as an
  // expression, where a semicolon before the closing one would be a syntax error. The cast keeps
  // std::isspace defined for bytes above 0x7F.
  while (!script.empty() && (std::isspace(static_cast<unsigned char>(script.back())) || script.back() == ';'))
    script.pop_back();
  // The raw string holds )({"phase":"gone"}); so the tail closes the parenthesis and calls the
  // function with the state as its argument.
  EXPECT_EQ(call, "(" + script + R"()({"phase":"gone"});)");
  // With position 0, rfind is a prefix test. The text must open with the function, as it lands
  // right behind the opening parenthesis.
  EXPECT_EQ(std::string(UPDATE_OVERLAY_SCRIPT).rfind("function", 0), 0u);
  // Block comments only: the call goes right behind the last line.
  EXPECT_EQ(std::string(UPDATE_OVERLAY_SCRIPT).find("//"), std::string::npos);

  EXPECT_EQ(download_state("1.9.113", {}).dump(),
            R"({"phase":"download","version":"1.9.113","got":0,"total":null,"pct":null})");
  // The percentage is passed on as given, not worked out again from the byte counts: 4404019 * 100
  // / 10485760 in integers would be 41.
  EXPECT_EQ(download_state("1.9.113", {4404019, 10485760, 42}).dump(),
            R"({"phase":"download","version":"1.9.113","got":4404019,"total":10485760,"pct":42})");
  EXPECT_EQ(verify_state("1.9.113").dump(), R"({"phase":"verify","version":"1.9.113"})");
  EXPECT_EQ(install_state("1.9.113").dump(), R"({"phase":"install","version":"1.9.113","pct":100})");
  EXPECT_EQ(error_state("1.9.113").dump(), R"({"phase":"error","version":"1.9.113"})");
}

// The middle one of three windows is made to fail, so the test also shows that the window after it
// still gets its call.
TEST(OverlayCall, OneEvaluationPerWindowOnTheMainThreadAndAFailureIsSkipped) {
  FakeWindowHost host;
  for (const char* l : {"main", "dom-es", "dashboard"})
    ASSERT_FALSE(host.create(WindowSpec{l, "http://127.0.0.1/", l, 800, 600, 0, 0}));
  host.fail("eval", "dom-es");
  // The join returns only if show_update does not wait for the main thread: the queued work runs
  // in run_pending below, on this same thread, so waiting for it would hang the test.
  std::thread t([&] { show_update(host, verify_state("1.9.113")); });  // from another thread
  t.join();
  EXPECT_TRUE(host.calls_of("eval").empty());  // nothing until the main thread runs its jobs
  host.run_pending();
  auto evals = host.calls_of("eval");
  ASSERT_EQ(evals.size(), 3u);
  // Three recorded calls with three different labels mean exactly one per window, and the set
  // leaves their order open. The failing window is among them, because the attempt is recorded
  // too.
  std::set<std::string> labels;
  for (const json& e : evals) {
    labels.insert(e["label"].get<std::string>());
    EXPECT_EQ(e["script"], compose_update_call(verify_state("1.9.113")));
  }
  EXPECT_EQ(labels, (std::set<std::string>{"main", "dom-es", "dashboard"}));
}

// ---------------------------------------------------------------------------
// The script in WebKitGTK

class OverlayPage : public ::testing::Test {
 protected:
  // One X server serves the whole suite. Without the program x_ stays null, and SetUp then skips
  // each test instead of failing it.
  static void SetUpTestSuite() {
    if (program_on_path("Xvfb")) x_ = new Xvfb();
  }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }
  void SetUp() override {
    if (!x_ || !x_->ok()) GTEST_SKIP() << "Xvfb is needed (scripts/install-deps installs it)";
  }

  // The results of the steps, one per step.
  std::vector<json> drive(int width, const std::string& body, const json& steps, int height = 500) {
    const std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><style>html,body{margin:0;"
                             "height:100%;overflow:hidden;background:#123456}</style></head><body>" +
                             body + "</body></html>";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the driver reads it. A later drive in the same test overwrites both files.
    std::ofstream(dir_.path() / "page.html") << page;
    std::ofstream(dir_.path() / "steps.json") << steps.dump();
    std::string out = run_output({QZV_OVERLAY_DRIVER_BIN, std::to_string(width), std::to_string(height),
                                  (dir_.path() / "page.html").string(), (dir_.path() / "steps.json").string()},
                                 {{"DISPLAY", x_->display()}});
    std::vector<json> res;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      // Exceptions are off in this parse: a line of output that is not JSON comes back as
      // discarded and is passed over, so only results are counted against the steps.
      json j = json::parse(line, nullptr, false);
      if (!j.is_discarded()) res.push_back(j);
    }
    // An ASSERT cannot be used in a function that returns a value. The resize below fills missing
    // results with null, so a driver that stopped early gives failed expectations in the caller
    // instead of an index out of range.
    EXPECT_EQ(res.size(), steps.size()) << out;
    res.resize(steps.size());
    return res;
  }
  // The two kinds of step: a state to show, or code to run in the page. Either way the tests read
  // the step's value from "ret" and the page as it stands afterwards from "probe".
  static json st(json s) { return json{{"state", std::move(s)}}; }
  static json js(const std::string& code) { return json{{"js", code}}; }

  static Xvfb* x_;
  // A new folder for each test, since the fixture is built anew each time, while the static x_
  // outlives the tests.
  TempDir dir_;
};
Xvfb* OverlayPage::x_ = nullptr;

// The texts count a megabyte as 1048576 bytes: 4404019 bytes show as 4.2 and 10485760 as 10.0.
const json SIZED = json::parse(R"({"phase":"download","version":"1.9.113","got":4404019,"total":10485760,"pct":42})");
const json UNSIZED = json::parse(R"({"phase":"download","version":"1.9.113","got":4404019,"total":null,"pct":null})");
const json VERIFY = json::parse(R"({"phase":"verify","version":"1.9.113"})");
const json INSTALL = json::parse(R"({"phase":"install","version":"1.9.113","pct":100})");
const json ERROR_ = json::parse(R"({"phase":"error","version":"1.9.113"})");
const json GONE = json::parse(R"({"phase":"gone"})");
constexpr const char* GREEN_RGB = "rgb(47, 224, 47)";
constexpr const char* RED_RGB = "rgb(255, 77, 77)";

// One page goes through all the states in turn, so r[i] is the page after step i and also shows
// that nothing of the earlier states is left over. 700 is the smallest width with the long texts;
// the next test uses 699.
TEST_F(OverlayPage, WideTextsBarsAndColours) {
  // One character more than the 40 that are kept, to catch a cut that is off by one.
  const std::string long_version(41, '7');
  auto r = drive(700, "", json::array({st(SIZED), st(UNSIZED), st(VERIFY), st(INSTALL), st(ERROR_), st(json::object()),
                                       st(json{{"phase", "verify"}, {"version", "<img src=x onerror=alert(1)>"}}),
                                       st(json{{"phase", "verify"}, {"version", long_version}}), st(GONE), st(GONE)}));
  // The texts depend on the inner width, so a view of another size would make the comparisons
  // below meaningless.
  ASSERT_EQ(r[0]["probe"]["innerWidth"], 700);
  const std::string sized = "Update 1.9.113" + D + "downloading 42 % (4.2 / 10.0 MB)" + D + "the station restarts when done";
  EXPECT_EQ(r[0]["ret"], sized);
  EXPECT_EQ(r[0]["probe"]["text"], sized);
  EXPECT_EQ(r[0]["probe"]["bar"], "42%");
  EXPECT_EQ(r[0]["probe"]["border"], GREEN_RGB);
  EXPECT_EQ(r[0]["probe"]["barColour"], GREEN_RGB);
  EXPECT_EQ(r[0]["probe"]["opacity"], "1");
  EXPECT_EQ(r[0]["probe"]["bottom"], "14px");
  EXPECT_EQ(r[0]["probe"]["role"], "status");
  EXPECT_EQ(r[0]["probe"]["track"], "visible");

  EXPECT_EQ(r[1]["probe"]["text"], "Update 1.9.113" + D + "downloading 4.2 MB" + D + "the station restarts when done");
  // Without a size there is nothing to measure against, so the track is hidden. It still takes up
  // its room, as the equal heights below show.
  EXPECT_EQ(r[1]["probe"]["track"], "hidden");
  EXPECT_EQ(r[1]["probe"]["bar"], "0%");
  EXPECT_EQ(r[1]["probe"]["height"], r[0]["probe"]["height"]);  // the box keeps its height

  EXPECT_EQ(r[2]["probe"]["text"], "Update 1.9.113" + D + "verifying" + E);
  // The verify state carries no percentage, yet the bar is full: the phase decides here.
  EXPECT_EQ(r[2]["probe"]["bar"], "100%");
  EXPECT_EQ(r[3]["probe"]["text"], "Update 1.9.113" + D + "installing, the station restarts now");
  const std::string failed = "Update failed" + D + "the station keeps running, next try at the next start";
  // Step 4 is the error phase and step 5 an empty object: a state without a known phase is shown
  // as a failure rather than ignored.
  for (int i : {4, 5}) {
    EXPECT_EQ(r[i]["probe"]["text"], failed) << i;
    EXPECT_EQ(r[i]["probe"]["border"], RED_RGB) << i;
    EXPECT_EQ(r[i]["probe"]["barColour"], RED_RGB) << i;
    EXPECT_EQ(r[i]["probe"]["bar"], "100%") << i;
  }
  // Markup in the version is text.
  EXPECT_EQ(r[6]["probe"]["text"], "Update <img src=x onerror=alert(1)>" + D + "verifying" + E);
  EXPECT_EQ(r[6]["probe"]["imgs"], 0);
  EXPECT_EQ(r[7]["probe"]["text"], "Update " + std::string(40, '7') + D + "verifying" + E);
  // "gone" removes the box and the page record; in a page without a box it still answers "gone".
  EXPECT_EQ(r[8]["ret"], "gone");
  EXPECT_FALSE(r[8]["probe"]["exists"]);
  EXPECT_FALSE(r[8]["probe"]["record"]);
  EXPECT_EQ(r[9]["ret"], "gone");
}

TEST_F(OverlayPage, NarrowTextsBelow700pxAndAWidthThatCannotBeReadCountsAsWide) {
  // Step 4 replaces innerWidth by NaN, and its closing 1 gives the step a plain number as its
  // value instead of the window object. The view itself stays 699 wide, so the long text in r[5]
  // can come only from the unreadable width.
  auto r = drive(699, "", json::array({st(SIZED), st(INSTALL), st(ERROR_), st(UNSIZED),
                                       js("Object.defineProperty(window, 'innerWidth', {get: function () { return NaN; }}); 1"),
                                       st(ERROR_)}));
  ASSERT_EQ(r[0]["probe"]["innerWidth"], 699);
  EXPECT_EQ(r[0]["probe"]["text"], "Update 1.9.113" + D + "42 % (4.2 / 10.0 MB)");
  EXPECT_EQ(r[1]["probe"]["text"], "Update 1.9.113" + D + "installing, restarting" + E);
  EXPECT_EQ(r[2]["probe"]["text"], "Update failed" + D + "station keeps running");
  EXPECT_EQ(r[3]["probe"]["text"], "Update 1.9.113" + D + "4.2 MB");
  EXPECT_EQ(r[5]["probe"]["text"], "Update failed" + D + "the station keeps running, next try at the next start");
}

// A mousemove at (dx px right of the box's right edge, its middle).
std::string pointer_beside(int dx) {
  // Rounding down keeps 6 and 7 on their two sides of a 6 px margin even when the edge is a
  // fraction: with the edge at 500.5 the pointer is at 506 or 507, which is 5.5 or 6.5 px away.
  return "(function () { var r = document.getElementById('qzv-update-overlay').getBoundingClientRect();"
         "document.dispatchEvent(new MouseEvent('mousemove', {bubbles: true, clientX: Math.floor(r.right + " +
         std::to_string(dx) + "), clientY: Math.floor((r.top + r.bottom) / 2)})); return 1; })()";
}

// The steps build on each other: the pointer goes near, one pixel too far, inside, out of the
// window and back to the edge, and it still rests there when the error state arrives in step 6.
TEST_F(OverlayPage, ThePointerNearTheBoxFadesIt) {
  auto r = drive(700, "", json::array({st(SIZED), js(pointer_beside(6)), js(pointer_beside(7)), js(pointer_beside(-20)),
                                       js("document.dispatchEvent(new MouseEvent('mouseout', {bubbles: true})); 1"),
                                       js(pointer_beside(0)), st(ERROR_),
                                       js("document.getElementById('qzv-update-overlay').remove(); 1"), st(GONE),
                                       js("document.dispatchEvent(new MouseEvent('mousemove', {clientX: 350, clientY: 470})); 1")}));
  EXPECT_EQ(r[1]["probe"]["opacity"], "0.12");
  EXPECT_EQ(r[2]["probe"]["opacity"], "1");
  EXPECT_EQ(r[3]["probe"]["opacity"], "0.12");
  EXPECT_EQ(r[4]["probe"]["opacity"], "1");  // the pointer left the window
  EXPECT_EQ(r[5]["probe"]["opacity"], "0.12");
  EXPECT_EQ(r[6]["probe"]["opacity"], "0.12");  // the failure line fades under the pointer too
  // "gone" in a page whose box has gone already: the record and its listeners go.
  EXPECT_TRUE(r[7]["probe"]["record"]);
  EXPECT_EQ(r[8]["ret"], "gone");
  EXPECT_FALSE(r[8]["probe"]["record"]);
  // A mouse move low in the page, where the box used to be, must bring back neither the record nor
  // the box.
  EXPECT_FALSE(r[9]["probe"]["record"]);
  EXPECT_FALSE(r[9]["probe"]["exists"]);
}

TEST_F(OverlayPage, AFocusedFieldUnderTheBoxFadesItDuringTheDownloadOnly) {
  // The field is centred 16 px above the bottom edge, so the box at its usual 14 px covers it.
  const std::string field =
      "<input id=\"q\" style=\"position:fixed;bottom:16px;left:50%;width:120px;transform:translateX(-50%)\">";
  // The event is also dispatched by hand, so the step does not depend on the view holding the
  // window focus, without which focus() need not fire it.
  const std::string focus =
      "(function () { var q = document.getElementById('q'); q.focus();"
      "q.dispatchEvent(new FocusEvent('focusin', {bubbles: true})); return 1; })()";
  auto r = drive(700, field, json::array({st(SIZED), js(focus), st(VERIFY), st(INSTALL), st(ERROR_), st(SIZED),
                                          js("(function () { var q = document.getElementById('q');"
                                             "q.dispatchEvent(new FocusEvent('focusout', {bubbles: true}));"
                                             "q.blur(); return 1; })()")}));
  EXPECT_EQ(r[0]["probe"]["opacity"], "1");
  EXPECT_EQ(r[1]["probe"]["opacity"], "0.12");
  // Verifying still gives way to the field, while installing and a failure are shown in full over
  // it. Going back to a download in step 5 fades the box again without a new focus event.
  EXPECT_EQ(r[2]["probe"]["opacity"], "0.12");
  EXPECT_EQ(r[3]["probe"]["opacity"], "1");
  EXPECT_EQ(r[4]["probe"]["opacity"], "1");
  EXPECT_EQ(r[5]["probe"]["opacity"], "0.12");
  EXPECT_EQ(r[6]["probe"]["opacity"], "1");
}

// The top of a warning line's contents, as the script measures it.
std::string line_top(const std::string& id) {
  // A range over the contents measures the text rather than the element around it. The id goes
  // into the quoted script as it is, so it must not contain a quote.
  return "(function () { var g = document.createRange(); g.selectNodeContents(document.getElementById('" + id +
         "')); return g.getBoundingClientRect().top; })()";
}

TEST_F(OverlayPage, WarningLinesLiftTheBoxAboveThem) {
  const std::string note = "position:fixed;left:0;right:0;text-align:center;font:14px sans-serif;line-height:16px";
  // One line under the box.
  auto one = drive(700, "<div id=\"n\" class=\"tr-bracket-note\" style=\"" + note + ";bottom:20px\">bracket note</div>",
                   json::array({st(SIZED), js(line_top("n"))}));
  const double top = one[1]["ret"].get<double>();
  const double ih = one[0]["probe"]["innerHeight"].get<double>();
  // The box ends 4 px above the text, and the distance is rounded up to whole pixels. With a
  // window height of 500 and a text top of 463.5 that is 40.5, so "41px". Rounding can thus lift
  // the box by up to one pixel more, hence the tolerance of 1.0 below.
  EXPECT_EQ(one[0]["probe"]["bottom"], std::to_string(static_cast<int>(std::ceil(ih - top + 4))) + "px");
  EXPECT_NEAR(one[0]["probe"]["rect"]["bottom"].get<double>(), top - 4, 1.0);

  // Two stacked lines: above both.
  auto two = drive(700,
                   "<div id=\"a\" class=\"tr-bracket-note\" style=\"" + note + ";bottom:20px\">lower note</div>"
                   "<div id=\"b\" class=\"tr-bracket-note\" style=\"" + note + ";bottom:38px\">upper note</div>",
                   json::array({st(SIZED), js(line_top("b"))}));
  // The upper line is the one that counts. Clearing only the lower one would leave the box on top
  // of the other.
  const double top_b = two[1]["ret"].get<double>();
  EXPECT_NEAR(two[0]["probe"]["rect"]["bottom"].get<double>(), top_b - 4, 1.0);

  // Only white space, or hidden: no lift.
  auto blank = drive(700,
                     "<div class=\"tr-bracket-note\" style=\"" + note + ";bottom:20px\"> \n\t </div>"
                     "<div class=\"tr-bracket-note\" style=\"" + note + ";bottom:20px;display:none\">hidden</div>",
                     json::array({st(SIZED)}));
  EXPECT_EQ(blank[0]["probe"]["bottom"], "14px");

  // A lift that would put the box's top above half the window is not taken.
  auto tall = drive(700,
                    "<div class=\"tr-bracket-note\" style=\"position:fixed;left:0;right:0;bottom:20px;"
                    "text-align:center;font:200px sans-serif;line-height:240px\">W</div>",
                    json::array({st(SIZED)}));
  EXPECT_EQ(tall[0]["probe"]["bottom"], "14px");

  // The ladder's blocked note counts as well.
  auto ladder = drive(700, "<div id=\"ladderNote\" class=\"blocked\" style=\"" + note + ";bottom:20px\">blocked</div>",
                      json::array({st(SIZED), js(line_top("ladderNote"))}));
  EXPECT_NEAR(ladder[0]["probe"]["rect"]["bottom"].get<double>(), ladder[1]["ret"].get<double>() - 4, 1.0);
}

}  // namespace
}  // namespace qzv::shell
