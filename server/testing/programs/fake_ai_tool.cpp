// The fake AI command-line tool of the Windows build: what the sh script of
// FakeAiTools does on Linux, as a program, since Windows starts no sh script.
// FakeAiTools copies it to <bin>\<name>.exe and writes <bin>\<name>.tool beside
// it: one "key=value" per line (rec, data, exit, reject, rejection, banner,
// grandchild, sleep, pause_after, pause, answers, whens). Each run records its
// arguments, working folder and its files, environment and standard input in
// the next free <rec>.<n> folder, then answers as scripted. "--sleep <s>" only
// waits: the grandchild a run may start.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <io.h>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Converts in two calls, the first with no buffer only to measure. Passing the length instead of
// -1 keeps a terminating zero out of the result. The API fails on a length of 0, hence the early
// return.
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// A file that cannot be opened reads as empty text, so an absent script, answer or stderr file
// needs no case of its own.
std::string slurp(const std::wstring& file) {
  std::ifstream in(std::filesystem::path(file), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::wstring& file, const std::string& bytes) {
  // Binary mode keeps "\n" from becoming "\r\n", so the records hold exactly the bytes given.
  std::ofstream out(std::filesystem::path(file), std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The next free <base>.<n> folder, made atomically (two runs never share one).
std::pair<std::wstring, int> claim(const std::wstring& base) {
  // Creating the folder is both the test and the claim: with .1 and .2 present this returns .3 and
  // the number 3. An error other than "already exists", such as a missing parent, would recur for
  // every n, so it ends the search with an empty path and 0.
  for (int n = 1;; ++n) {
    std::wstring d = base + L"." + std::to_wstring(n);
    if (::CreateDirectoryW(d.c_str(), nullptr)) return {d, n};
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return {L"", 0};
  }
}

void write_out(HANDLE h, const std::string& bytes) {
  DWORD done = 0;
  size_t off = 0;
  // One WriteFile may take only part of the bytes, so the loop goes on from off. A failed write,
  // as when the reader has closed its pipe, ends it quietly.
  while (off < bytes.size() &&
         ::WriteFile(h, bytes.data() + off, static_cast<DWORD>(bytes.size() - off), &done, nullptr) && done)
    off += done;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Handled before any folder is claimed, so a waiting grandchild leaves no record that could be
  // taken for a run.
  if (argc >= 3 && std::wstring(argv[1]) == L"--sleep") {
    ::Sleep(static_cast<DWORD>(_wtoi(argv[2])) * 1000);
    return 0;
  }
  wchar_t self_buf[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self_buf, MAX_PATH);
  std::wstring self(self_buf);
  // The copy's own file name selects its script: x.exe reads x.tool in the same folder.
  std::wstring stem = self.substr(0, self.size() - 4);  // without ".exe"
  std::map<std::string, std::string> cfg;
  std::vector<std::string> reject;
  for (const auto& line : lines_of(slurp(stem + L".tool"))) {
    // Only the first '=' splits, so a value may hold more of them. Repeated reject lines add up;
    // for other keys the last line wins.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (line.compare(0, eq, "reject") == 0)
      reject.push_back(line.substr(eq + 1));
    else
      cfg[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // Looking up an absent key yields an empty string, which atoi later turns into 0, so every
  // setting left out is off.
  const std::wstring data = wide(cfg["data"]);
  auto [d, unused] = claim(wide(cfg["rec"]));
  (void)unused;
  if (d.empty()) return 99;

  std::string args;
  // A zero byte ends each argument, which keeps arguments with spaces or newlines apart: "a b" and
  // "c" are stored as a b, zero, c, zero.
  for (int i = 1; i < argc; ++i) args += narrow(argv[i]) + '\0';
  spit(d + L"\\args", args);
  wchar_t cwd[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, cwd);
  spit(d + L"\\cwd", narrow(cwd) + "\n");
  std::vector<std::string> files;
  WIN32_FIND_DATAW fd;
  HANDLE find = ::FindFirstFileW((std::wstring(cwd) + L"\\*").c_str(), &fd);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring n = fd.cFileName;
      if (n != L"." && n != L"..") files.push_back(narrow(n));
    } while (::FindNextFileW(find, &fd));
    ::FindClose(find);
  }
  // The search order depends on the file system; sorting makes the listing comparable.
  std::sort(files.begin(), files.end());
  std::string listing;
  for (const auto& f : files) listing += f + "\n";
  spit(d + L"\\files", listing);
  std::string env;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    // The block is a row of zero-terminated strings closed by an empty one. Names beginning with
    // '=' are the hidden per-drive folders Windows keeps there, not variables anyone set.
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1)
      if (*e != L'=') env += narrow(e) + '\0';
    ::FreeEnvironmentStringsW(block);
  }
  spit(d + L"\\env", env);
  std::string input;
  {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    char buf[65536];
    DWORD got = 0;
    // Reads until the writing end is closed, so a caller that keeps the pipe open holds the run
    // here, before any answer.
    while (in && in != INVALID_HANDLE_VALUE && ::ReadFile(in, buf, sizeof buf, &got, nullptr) && got)
      input.append(buf, got);
  }
  spit(d + L"\\stdin", input);

  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  const std::string name = narrow(stem.substr(stem.find_last_of(L"\\/") + 1));
  // Comes after the recording, so a refused run still leaves its folder. Whole arguments are
  // compared: rejecting "--foo" does not touch "--foo=1".
  for (const auto& rejected : reject) {
    if (rejected.empty()) continue;
    for (int i = 1; i < argc; ++i) {
      if (narrow(argv[i]) != rejected) continue;
      // The setting picks both the wording and the exit status: 1 for an unknown option, 2 for an
      // unexpected argument.
      if (cfg["rejection"] == "unknown_option") {
        write_out(err, "error: unknown option '" + rejected + "'\n(Did you mean one of the options below?)\n\nUsage: " +
                           name + " [options] [command] [prompt]\n");
        return 1;
      }
      write_out(err, "error: unexpected argument '" + rejected + "' found\n\n  tip: to pass '" + rejected +
                         "' as a value, use '-- " + rejected + "'\n\nUsage: " + name +
                         " [OPTIONS] [PROMPT]\n\nFor more information, try '--help'.\n");
      return 2;
    }
  }
  if (cfg["banner"] == "1")
    write_out(err, "OpenAI Codex v0.99.0 (research preview)\n--------\nworkdir: " + narrow(cwd) +
                       "\nmodel: gpt-5.5\nsession id: 0199-fake\n--------\n");
  if (cfg["grandchild"] == "1") {
    // Quoted because the path may hold spaces, and kept in a variable because CreateProcessW needs
    // a command line it may write to.
    std::wstring line = L"\"" + self + L"\" --sleep 120";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // FALSE: the grandchild inherits no handles, so it does not hold the caller's pipes open after
    // this run ends.
    if (::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                         &pi)) {
      spit(d + L"\\grandchild", std::to_string(pi.dwProcessId) + "\n");
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
    }
  }
  if (int s = std::atoi(cfg["sleep"].c_str()); s > 0) ::Sleep(static_cast<DWORD>(s) * 1000);

  // Which answer: a `when` text found in standard input (any of its lines, as
  // grep -F -f reads it), else the next turn of the answers.
  std::wstring ans = data + L"\\answer";
  bool chosen = false;
  const int whens = std::atoi(cfg["whens"].c_str());
  // The files count from 1, and the lowest number with a matching line wins.
  for (int i = 1; i <= whens && !chosen; ++i) {
    const std::wstring w = data + L"\\when." + std::to_wstring(i);
    for (const auto& l : lines_of(slurp(w))) {
      // An empty line matches any input, as an empty pattern does in grep.
      if (input.find(l) != std::string::npos) {
        ans = w + L".answer";
        chosen = true;
        break;
      }
    }
  }
  const int answers = std::atoi(cfg["answers"].c_str());
  if (!chosen && answers > 0) {
    // Each run without a match claims the next turn folder, so the count carries over between
    // processes. With two answers, runs get 1, 2, 2 and so on: the last one repeats.
    int k = claim(data + L"\\turn").second;
    if (k > answers) k = answers;
    ans = data + L"\\answer." + std::to_wstring(k);
  }
  const std::string answer = slurp(ans);
  const int pause_after = std::atoi(cfg["pause_after"].c_str());
  if (pause_after > 0) {
    size_t cut = 0;
    // Moves cut just past the newline numbered pause_after: for "a\nb\nc" and 2, "a\nb\n" goes out
    // before the pause and "c" after it. An answer with fewer newlines goes out whole first.
    for (int i = 0; i < pause_after && cut != std::string::npos; ++i) {
      cut = answer.find('\n', cut);
      if (cut != std::string::npos) ++cut;
    }
    if (cut == std::string::npos) cut = answer.size();
    write_out(out, answer.substr(0, cut));
    ::Sleep(static_cast<DWORD>(std::atoi(cfg["pause"].c_str())) * 1000);
    write_out(out, answer.substr(cut));
  } else {
    write_out(out, answer);
  }
  write_out(err, slurp(data + L"\\stderr"));
  return std::atoi(cfg["exit"].c_str());
}
