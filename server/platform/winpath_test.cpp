#include "platform/winpath.hpp"

#include <gtest/gtest.h>
#include <map>

using namespace qzv::winpath;

TEST(WinPath, CleanStripsBlanksAndQuotes) {
  EXPECT_EQ(clean("  \"C:\\Users\\a\\Documents\\NinjaTrader 8\\bin\\Custom\"  "),
            "C:\\Users\\a\\Documents\\NinjaTrader 8\\bin\\Custom");
  EXPECT_EQ(clean("\" spaced \""), "spaced");
  EXPECT_EQ(clean("   "), "");
  EXPECT_EQ(clean("\"\""), "");
}

TEST(WinPath, NetworkFormsAreToldFromTheTextAlone) {
  for (const char* t : {"\\\\server\\share\\x", "//server/share", "/\\server\\share", "\\/server"})
    EXPECT_TRUE(is_network(t)) << t;
  for (const char* t : {"C:\\x", "\\x", "/home/x", "x\\\\y", ""}) EXPECT_FALSE(is_network(t)) << t;
}

TEST(WinPath, AbsoluteByWindowsRulesAndTheHostsOwn) {
  EXPECT_TRUE(is_absolute("C:\\Bookmap\\Python"));
  EXPECT_TRUE(is_absolute("d:/x"));
  EXPECT_FALSE(is_absolute("C:relative"));
  EXPECT_FALSE(is_absolute("Documents\\NinjaTrader 8"));
  EXPECT_FALSE(is_absolute(""));
  EXPECT_EQ(is_absolute("/home/x"), !HOST_IS_WINDOWS);
}

TEST(WinPath, TailsCompareCaseInsensitivelyOverBothSeparators) {
  const std::vector<std::string> nt = {"NinjaTrader 8", "bin", "Custom"};
  EXPECT_TRUE(ends_with_parts("C:\\Users\\a\\Documents\\NinjaTrader 8\\bin\\Custom", nt));
  EXPECT_TRUE(ends_with_parts("c:/users/a/documents/ninjatrader 8/BIN/custom/", nt));
  EXPECT_FALSE(ends_with_parts("C:\\Users\\a\\Custom", nt));
  EXPECT_FALSE(ends_with_parts("C:\\NinjaTrader 7\\bin\\Custom", nt));
  EXPECT_FALSE(ends_with_parts("bin\\Custom", nt));
  EXPECT_TRUE(ends_with_parts("C:\\x\\MQL5\\Experts", {"MQL5", "Experts"}));
  EXPECT_FALSE(ends_with_parts("C:\\x\\MQL4\\Experts", {"MQL5", "Experts"}));
  EXPECT_EQ(parts("C:\\a\\\\b/c"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(WinPath, HomeAndVariables) {
  EXPECT_EQ(expand_home("~", "/h"), "/h");
  EXPECT_EQ(expand_home("~/Documents", "/h"), "/h/Documents");
  EXPECT_EQ(expand_home("~\\Documents", "C:\\Users\\a"), "C:\\Users\\a\\Documents");
  EXPECT_EQ(expand_home("C:\\~x", "/h"), "C:\\~x");
  EXPECT_FALSE(expand_home("~otheruser\\x", "/h"));
  std::map<std::string, std::string> vars = {{"USERPROFILE", "C:\\Users\\Jörg"}};
  auto lookup = [&](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(expand_vars("%USERPROFILE%\\Documents", lookup), "C:\\Users\\Jörg\\Documents");
  EXPECT_EQ(expand_vars("%NOPE%\\x%", lookup), "%NOPE%\\x%");
  EXPECT_EQ(expand_vars("100%", lookup), "100%");
}

TEST(WinPath, LexicalNormalKeepsTheRoot) {
  EXPECT_EQ(lexical_normal("C:\\a\\b\\..\\c\\.\\d"), "C:\\a\\c\\d");
  EXPECT_EQ(lexical_normal("C:\\..\\a"), "C:\\a");
  EXPECT_EQ(lexical_normal("C:/a/../b"), "C:\\b");
  EXPECT_EQ(lexical_normal("/a/./b/../c"), "/a/c");
  EXPECT_EQ(lexical_normal("a\\..\\..\\b"), "..\\b");
}

TEST(WinPath, LowerAndJoinAndHost) {
  EXPECT_EQ(lower("C:\\Users\\ÜBER\\Documents"), "c:\\users\\über\\documents");
  // One folder under both separators on Windows; a backslash is a name's own byte elsewhere.
  EXPECT_EQ(path_key("C:\\Users\\ÜBER/Documents") == path_key("c:/users/über\\documents"), HOST_IS_WINDOWS);
  EXPECT_EQ(path_key("/home/A/Documents"), HOST_IS_WINDOWS ? "\\home\\a\\documents" : "/home/a/documents");
  EXPECT_EQ(join("C:\\Users\\a", "Documents"), "C:\\Users\\a\\Documents");
  EXPECT_EQ(join("C:\\Users\\a\\", "Documents"), "C:\\Users\\a\\Documents");
  if (!HOST_IS_WINDOWS) {
    EXPECT_EQ(join("/home/a", "Documents"), "/home/a/Documents");
    EXPECT_FALSE(host_path("C:\\Program Files\\ATAS Platform"));
    EXPECT_FALSE(host_path("\\\\server\\share"));
    EXPECT_EQ(host_path("/tmp/x")->string(), "/tmp/x");
  }
  EXPECT_FALSE(host_path(std::string("/tmp/a\0b", 8)));
}
