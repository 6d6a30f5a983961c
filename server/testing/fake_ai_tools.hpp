#pragma once
// Fake AI command-line tools: small sh scripts (for a Windows server, in the
// Windows build or under Wine, copies of the program programs/fake_ai_tool.cpp,
// each with its script as a file beside it) in a temporary folder that is put
// first on PATH (followed only by /usr/bin and /bin, so that real tools on the
// machine never answer). Each run records its arguments, standard input,
// environment, working folder and that folder's files, then behaves as
// scripted: a canned answer (or one per call, or one chosen by what standard
// input holds), a rejected flag in the words of the real tools, the Codex start
// banner, a sleep, a pause in the middle of the answer, a grandchild process.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qzv::testing {

class FakeAiTools {
 public:
  // How a rejected flag is worded: clap's "unexpected argument" or the
  // "unknown option" of other argument readers.
  enum class Rejection { unexpected_argument, unknown_option };
  struct Tool {
    std::string answer;             // written to standard output
    // Answers by call instead: the n-th call that no `when` entry answers gets the
    // n-th of these, the last one repeating. Empty: `answer` for every call.
    std::vector<std::string> answers;
    // A call whose standard input holds the first text is answered with the
    // second (the first match wins) and takes no turn of `answers`.
    std::vector<std::pair<std::string, std::string>> when;
    std::string stderr_text;        // written to standard error
    int exit_code = 0;
    // A run whose arguments hold one of these prints the rejection (and the usage
    // lines) on standard error and exits 2.
    std::vector<std::string> reject;
    Rejection rejection = Rejection::unexpected_argument;
    bool codex_banner = false;      // the start banner on standard error first
    int sleep_s = 0;                // before answering
    // A pause of pause_s seconds after the answer's first pause_after_lines lines.
    int pause_after_lines = 0;
    int pause_s = 0;
    bool grandchild = false;        // starts a sleeping child of its own first
  };
  struct Call {
    std::vector<std::string> args;  // without the program name
    std::string stdin_text;
    std::map<std::string, std::string> env;
    std::string cwd;
    std::vector<std::string> cwd_files;  // what the working folder held
    std::optional<long> grandchild_pid;
  };

  FakeAiTools();
  ~FakeAiTools();  // restores PATH, removes the folder
  FakeAiTools(const FakeAiTools&) = delete;
  FakeAiTools& operator=(const FakeAiTools&) = delete;

  // Writes (or replaces) the executable `name` ("claude", "codex", ...).
  void install(const std::string& name, const Tool& tool);
  void uninstall(const std::string& name);
  const std::filesystem::path& bin_dir() const { return bin_; }
  // The tool's program: <name>.exe where the server under test is a Windows one
  // (the Windows build, or the Windows run under Wine of testing/wine_run.hpp).
  std::filesystem::path path_of(const std::string& name) const;

  // The runs of a tool, oldest first.
  std::vector<Call> calls(const std::string& name) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path bin_;
  std::filesystem::path rec_;
  std::optional<std::string> old_path_;
};

// Whether a process has ended (gone or a zombie), waiting up to 3 s for it.
bool process_gone(long pid);
// Whether a process of this id exists now (a zombie still does), without waiting.
bool process_exists(long pid);

}  // namespace qzv::testing
