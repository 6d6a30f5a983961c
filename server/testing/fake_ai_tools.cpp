#include "testing/fake_ai_tools.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/fsutil.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wine_run.hpp"

namespace qzv::testing {

namespace fs = std::filesystem;

namespace {

// A text as one single-quoted sh word.
std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < s.size()) {
    auto e = s.find(sep, start);
    if (e == std::string::npos) e = s.size();
    parts.push_back(s.substr(start, e - start));
    start = e + 1;
  }
  return parts;
}

// The program of programs/fake_ai_tool.cpp stands in for the tools: in the
// Windows build, and in the Windows run of the Linux tests under Wine.
const std::filesystem::path* windows_tool_program() {
#ifdef _WIN32
  static const fs::path program = QZV_FAKE_AI_TOOL;
  return &program;
#else
  const WineRun* wine = wine_run();
  return wine && !wine->fake_ai.empty() ? &wine->fake_ai : nullptr;
#endif
}

// A path as the tool's program reads it.
std::string tool_path(const fs::path& p) {
#ifdef _WIN32
  return p.string();
#else
  return wine_path(p);
#endif
}

}  // namespace

fs::path FakeAiTools::path_of(const std::string& name) const {
  return windows_tool_program() ? bin_ / (name + ".exe") : bin_ / name;
}

FakeAiTools::FakeAiTools() {
  std::random_device rd;
  auto base = fs::temp_directory_path();
  for (int i = 0; i < 100 && root_.empty(); ++i) {
    auto candidate = base / ("qzv-fake-tools-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directories(candidate, ec)) root_ = candidate;
  }
  if (root_.empty()) throw std::runtime_error("cannot create the fake tools folder");
  bin_ = root_ / "bin";
  rec_ = root_ / "calls";
  fs::create_directories(bin_);
  fs::create_directories(rec_);
#ifdef _WIN32
  // The tools' folder, then the system's own folder (the command interpreter
  // and the like), so that real tools on the machine never answer.
  wchar_t old[32768] = {};
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", old, 32768);
  if (n > 0 && n < 32768) old_path_ = std::string(reinterpret_cast<const char*>(old), n * sizeof(wchar_t));
  wchar_t system[MAX_PATH] = {};
  ::GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring path = bin_.native() + L";" + system;
  ::SetEnvironmentVariableW(L"PATH", path.c_str());
#else
  if (const char* p = std::getenv("PATH")) old_path_ = p;
  std::string path = bin_.string() + ":/usr/bin:/bin";
  ::setenv("PATH", path.c_str(), 1);
#endif
}

FakeAiTools::~FakeAiTools() {
#ifdef _WIN32
  if (old_path_) {
    std::wstring old(old_path_->size() / sizeof(wchar_t), L'\0');
    std::memcpy(old.data(), old_path_->data(), old.size() * sizeof(wchar_t));
    ::SetEnvironmentVariableW(L"PATH", old.c_str());
  } else {
    ::SetEnvironmentVariableW(L"PATH", nullptr);
  }
#else
  if (old_path_)
    ::setenv("PATH", old_path_->c_str(), 1);
  else
    ::unsetenv("PATH");
#endif
  std::error_code ec;
  fsutil::remove_tree(root_, ec);
}

void FakeAiTools::install(const std::string& name, const Tool& tool) {
  fs::path data = root_ / ("data-" + name);
  std::error_code gone;
  fsutil::remove_tree(data, gone);  // a tool installed again starts its turns anew
  fs::create_directories(data);
  write_file(data / "answer", tool.answer);
  write_file(data / "stderr", tool.stderr_text);
  for (size_t i = 0; i < tool.answers.size(); ++i) write_file(data / ("answer." + std::to_string(i + 1)), tool.answers[i]);
  for (size_t i = 0; i < tool.when.size(); ++i) {
    write_file(data / ("when." + std::to_string(i + 1)), tool.when[i].first);
    write_file(data / ("when." + std::to_string(i + 1) + ".answer"), tool.when[i].second);
  }

  if (const fs::path* program = windows_tool_program()) {
    // The program of programs/fake_ai_tool.cpp under the tool's name, with what
    // the script would hold in a file beside it.
    std::string cfg = "rec=" + tool_path(rec_ / name) + "\ndata=" + tool_path(data) + "\n";
    cfg += "exit=" + std::to_string(tool.exit_code) + "\n";
    cfg += "rejection=" + std::string(tool.rejection == Rejection::unknown_option ? "unknown_option" : "unexpected") + "\n";
    cfg += "banner=" + std::string(tool.codex_banner ? "1" : "0") + "\ngrandchild=" + (tool.grandchild ? "1" : "0") + "\n";
    cfg += "sleep=" + std::to_string(tool.sleep_s) + "\npause_after=" + std::to_string(tool.pause_after_lines) + "\n";
    cfg += "pause=" + std::to_string(tool.pause_s) + "\nanswers=" + std::to_string(tool.answers.size()) + "\n";
    cfg += "whens=" + std::to_string(tool.when.size()) + "\n";
    // The rejected flags last, one a line.
    for (const auto& r : tool.reject) cfg += "reject=" + r + "\n";
    write_file(bin_ / (name + ".tool"), cfg);
    const fs::path exe = bin_ / (name + ".exe");
    std::error_code no_earlier;
    const auto before = fs::last_write_time(exe, no_earlier);  // an earlier install's
    fs::copy_file(*program, exe, fs::copy_options::overwrite_existing);
    // A copy keeps the program's own time: stamped now, as a written script
    // is, each install is a new binary to whoever keys on the file's time. The
    // C runtime sets a file's time in whole seconds, so an install within the
    // second of the one before it goes a second past that one's time.
    auto now = fs::file_time_type::clock::now();
    if (!no_earlier && now < before + std::chrono::seconds(1)) now = before + std::chrono::seconds(1);
    fs::last_write_time(exe, now);
    return;
  }
  std::string s = "#!/bin/sh\n";
  s += "rec=" + sh_quote((rec_ / name).string()) + "\n";
  s += "data=" + sh_quote(data.string()) + "\n";
  s += "n=1\nwhile ! mkdir \"$rec.$n\" 2>/dev/null; do n=$((n+1)); done\nd=\"$rec.$n\"\n";
  s += "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/args\"\n";
  s += "pwd > \"$d/cwd\"\n";
  s += "ls -A > \"$d/files\"\n";
  s += "env -0 > \"$d/env\"\n";
  s += "cat > \"$d/stdin\"\n";
  if (!tool.reject.empty()) {
    s += "for a in \"$@\"; do\n  case \"$a\" in\n    ";
    for (size_t i = 0; i < tool.reject.size(); ++i) s += (i ? "|" : "") + sh_quote(tool.reject[i]);
    if (tool.rejection == Rejection::unknown_option)
      s += ")\n      printf \"error: unknown option '%s'\\n(Did you mean one of the options below?)\\n\\n"
           "Usage: " + name + " [options] [command] [prompt]\\n\" \"$a\" >&2\n"
           "      exit 1;;\n  esac\ndone\n";
    else
      s += ")\n      printf \"error: unexpected argument '%s' found\\n\\n  tip: to pass '%s' as a value, use '-- %s'\\n\\n"
           "Usage: " + name + " [OPTIONS] [PROMPT]\\n\\nFor more information, try '--help'.\\n\" \"$a\" \"$a\" \"$a\" >&2\n"
           "      exit 2;;\n  esac\ndone\n";
  }
  if (tool.codex_banner)
    s += "printf 'OpenAI Codex v0.99.0 (research preview)\\n--------\\nworkdir: %s\\nmodel: gpt-5.5\\n"
         "session id: 0199-fake\\n--------\\n' \"$(pwd)\" >&2\n";
  if (tool.grandchild) s += "sleep 120 &\necho $! > \"$d/grandchild\"\n";
  if (tool.sleep_s > 0) s += "sleep " + std::to_string(tool.sleep_s) + "\n";
  // Which answer: a `when` text found in standard input, else the next turn.
  s += "ans=\"$data/answer\"\n";
  std::string chain;
  for (size_t i = 0; i < tool.when.size(); ++i) {
    const std::string w = "\"$data/when." + std::to_string(i + 1) + "\"";
    chain += (i ? "elif" : "if") + std::string(" grep -qF -f ") + w + " \"$d/stdin\"; then ans=" + w.substr(0, w.size() - 1) +
             ".answer\"\n";
  }
  if (!tool.answers.empty()) {
    const std::string count = std::to_string(tool.answers.size());
    const std::string turn =
        "k=1\nwhile ! mkdir \"$data/turn.$k\" 2>/dev/null; do k=$((k+1)); done\n"
        "if [ $k -gt " + count + " ]; then k=" + count + "; fi\nans=\"$data/answer.$k\"\n";
    chain += chain.empty() ? turn : "else\n" + turn;
  }
  if (!tool.when.empty()) chain += "fi\n";
  s += chain;
  if (tool.pause_after_lines > 0) {
    const std::string k = std::to_string(tool.pause_after_lines);
    s += "head -n " + k + " \"$ans\"\nsleep " + std::to_string(tool.pause_s) + "\ntail -n +" +
         std::to_string(tool.pause_after_lines + 1) + " \"$ans\"\n";
  } else {
    s += "cat \"$ans\"\n";
  }
  s += "cat \"$data/stderr\" >&2\n";
  s += "exit " + std::to_string(tool.exit_code) + "\n";

  fs::path exe = bin_ / name;
  fs::path side = bin_ / ("." + name + ".new");
  write_file(side, s);
#ifndef _WIN32
  ::chmod(side.c_str(), 0755);
#endif
  fs::rename(side, exe);
}

void FakeAiTools::uninstall(const std::string& name) {
  std::error_code ec;
  if (windows_tool_program()) {
    fs::remove(bin_ / (name + ".exe"), ec);
    fs::remove(bin_ / (name + ".tool"), ec);
  } else {
    fs::remove(bin_ / name, ec);
  }
}

std::vector<FakeAiTools::Call> FakeAiTools::calls(const std::string& name) const {
  std::vector<Call> out;
  for (int n = 1;; ++n) {
    fs::path d = rec_ / (name + "." + std::to_string(n));
    if (!fs::is_directory(d)) break;
    Call c;
    c.args = split(read_file(d / "args"), '\0');
    c.stdin_text = read_file(d / "stdin");
    for (const auto& kv : split(read_file(d / "env"), '\0')) {
      auto eq = kv.find('=');
      if (eq != std::string::npos) c.env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    c.cwd = read_file(d / "cwd");
    while (!c.cwd.empty() && c.cwd.back() == '\n') c.cwd.pop_back();
    for (auto& f : split(read_file(d / "files"), '\n'))
      if (!f.empty()) c.cwd_files.push_back(f);
    if (fs::exists(d / "grandchild")) {
      std::string pid = read_file(d / "grandchild");
      if (!pid.empty()) c.grandchild_pid = std::stol(pid);
    }
    out.push_back(std::move(c));
  }
  return out;
}

bool process_gone(long pid) {
#ifdef _WIN32
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return true;
  const DWORD rc = ::WaitForSingleObject(h, 3000);
  ::CloseHandle(h);
  return rc == WAIT_OBJECT_0;
#endif
  for (int i = 0; i < 300; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool process_exists(long pid) {
#ifdef _WIN32
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
#else
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
#endif
}

}  // namespace qzv::testing
