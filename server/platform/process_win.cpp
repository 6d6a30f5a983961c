// Child processes on Windows: CreateProcessW with three pipes, the child and all
// it starts held in a job object, so that a time-out, a cancel or a stop by the
// line reader ends the whole tree at once. Command-script wrappers (.cmd, .bat),
// which is how the AI command-line tools are usually installed, run through the
// command interpreter with every argument quoted.
#include "platform/process.hpp"

#ifdef _WIN32

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "platform/env.hpp"
#include "platform/process_lines.hpp"
#include "platform/u8path.hpp"
#include "platform/win32.hpp"

namespace qzv::process {

namespace {

using Clock = std::chrono::steady_clock;

// How long the main loop waits at most before the cancel token, the deadline
// and the child are looked at again.
constexpr std::chrono::milliseconds WAIT_SLICE{25};
// After the child has ended, how long its pipes may stay open (held by a process it
// left behind) before the rest of the tree is ended and the run ends.
constexpr std::chrono::milliseconds END_DRAIN_GRACE{2000};
// How long the end of a stopped child is awaited.
constexpr DWORD STOP_WAIT_MS = 5000;
// How long the pipe threads are awaited once the tree is gone; a pipe still held
// open by a process outside the tree leaves its thread to finish on its own.
constexpr std::chrono::milliseconds PUMP_JOIN_WAIT{2000};
// The system's tree kill, used only when the child could not be put in a job.
constexpr DWORD TASKKILL_WAIT_MS = 10000;
// The exit code a stopped tree reports (what the system's forced kill leaves too).
constexpr UINT STOPPED_EXIT_CODE = 1;
constexpr DWORD PIPE_CHUNK = 65536;

// What the pipe threads hand to the run: the bytes read so far, and whether each
// stream has ended. Shared with the threads, which may outlive the run.
struct Pumps {
  std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  bool out_done = false, err_done = false, in_done = false;
};

void read_into(win32::Handle pipe, std::shared_ptr<Pumps> pumps, bool is_out) {
  std::string buf(PIPE_CHUNK, '\0');
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(pipe.get(), buf.data(), PIPE_CHUNK, &got, nullptr) || got == 0) break;
    std::lock_guard lock(pumps->mu);
    (is_out ? pumps->out : pumps->err).append(buf.data(), got);
    pumps->cv.notify_all();
  }
  std::lock_guard lock(pumps->mu);
  (is_out ? pumps->out_done : pumps->err_done) = true;
  pumps->cv.notify_all();
}

// Writes the input, then closes the pipe; a child that closed its input early
// (a broken pipe) ends the writing quietly.
void write_from(win32::Handle pipe, std::string data, std::shared_ptr<Pumps> pumps) {
  size_t done = 0;
  while (done < data.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, PIPE_CHUNK));
    if (!::WriteFile(pipe.get(), data.data() + done, chunk, &wrote, nullptr)) break;
    done += wrote;
  }
  pipe.reset();
  std::lock_guard lock(pumps->mu);
  pumps->in_done = true;
  pumps->cv.notify_all();
}

bool has_dir_part(std::string_view name) {
  return name.find_first_of("/\\") != std::string_view::npos || (name.size() >= 2 && name[1] == ':');
}

std::string upper_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The extensions of programs the system starts by name (PATHEXT), upper case.
std::vector<std::string> program_extensions() {
  std::string list = env::get_nonblank("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t semi = list.find(';', start);
    std::string ext = upper_ascii(list.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (!ext.empty()) out.push_back(std::move(ext));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

std::string extension_of(const fs::path& p) { return upper_ascii(u8path::to_utf8(p.extension())); }

// A regular file whose extension makes it a program Windows starts: a file
// without one (the POSIX shell script beside a tool's .cmd) cannot be started.
bool is_program_file(const fs::path& p, const std::vector<std::string>& extensions) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  const std::string ext = extension_of(p);
  return !ext.empty() && std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

// The found program's name as its folder holds it: the search spells the
// extension as PATHEXT does (".EXE"), the file is most often "claude.exe".
fs::path as_on_disk(const fs::path& p) {
  WIN32_FIND_DATAW found;
  const HANDLE h = ::FindFirstFileW(p.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return p;
  ::FindClose(h);
  return p.parent_path() / found.cFileName;
}

bool is_script(const fs::path& p) {
  const std::string ext = extension_of(p);
  return ext == ".CMD" || ext == ".BAT";
}

// One argument as the C runtime's command-line parser reads it back: quotes
// around it when it is empty or holds blanks or quotes (always when `force`),
// backslashes doubled only where they come before a quote.
std::wstring quote_arg(const std::wstring& arg, bool force) {
  if (!force && !arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

// A text the command interpreter would read as more than one quoted argument:
// a quote ends the quoting (and makes & | < > live), % expands a variable, a
// line end ends the command.
bool unsafe_for_interpreter(std::string_view arg) { return arg.find_first_of("\"%\r\n") != std::string_view::npos; }

fs::path system_folder() {
  wchar_t buf[MAX_PATH] = {};
  const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return fs::path(L"C:\\Windows\\System32");
  return fs::path(std::wstring(buf, n));
}

// The environment block of CreateProcessW: NAME=value entries, each NUL-ended,
// sorted by name without regard to case, and one more NUL.
std::wstring environment_block(const Environment& env) {
  std::vector<std::pair<std::wstring, std::wstring>> wide;
  wide.reserve(env.size());
  for (const auto& [k, v] : env) wide.emplace_back(win32::wide(k), win32::wide(v));
  std::stable_sort(wide.begin(), wide.end(), [](const auto& a, const auto& b) {
    return ::CompareStringOrdinal(a.first.c_str(), static_cast<int>(a.first.size()), b.first.c_str(),
                                  static_cast<int>(b.first.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& [k, v] : wide) {
    block += k;
    block += L'=';
    block += v;
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// A pipe whose one end the child inherits; the other end stays ours only.
bool make_pipe(win32::Handle& ours, win32::Handle& theirs, bool child_reads) {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return false;
  win32::Handle read_end(r), write_end(w);
  HANDLE child_end = child_reads ? r : w;
  if (!::SetHandleInformation(child_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return false;
  ours = child_reads ? std::move(write_end) : std::move(read_end);
  theirs = child_reads ? std::move(read_end) : std::move(write_end);
  return true;
}

// The attribute list that lets the child inherit exactly the given handles: with
// several runs under way at once, a child that inherited another run's pipe
// would keep that pipe open past its own child's end.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialised_ = true;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      return;
    list_ = list;
  }
  ~InheritList() {
    if (initialised_) ::DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  bool initialised_ = false;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A job that ends every process in it when its last handle closes: should the
// server itself die, the tree goes with it.
win32::Handle make_kill_job() {
  win32::Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) job.reset();
  return job;
}

// taskkill /T /F /PID <pid> with its streams on the null device and no console
// window, awaited at most TASKKILL_WAIT_MS; its failures are ignored. Must run
// before the child itself is ended: without the parent the tree cannot be found.
void taskkill_tree(DWORD pid) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win32::Handle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          &inherit, OPEN_EXISTING, 0, nullptr));
  if (!null_device.valid()) return;
  InheritList inherits({null_device.get()});
  if (!inherits.get()) return;
  const std::wstring exe = (system_folder() / L"taskkill.exe").native();
  std::wstring line = quote_arg(exe, false) + L" /T /F /PID " + std::to_wstring(pid);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = null_device.get();
  si.lpAttributeList = inherits.get();
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi))
    return;
  win32::Handle process(pi.hProcess), thread(pi.hThread);
  if (::WaitForSingleObject(process.get(), TASKKILL_WAIT_MS) == WAIT_TIMEOUT) ::TerminateProcess(process.get(), 1);
}

// The started child with the job it runs in.
struct Child {
  win32::Handle process;
  DWORD pid = 0;
  win32::Handle job;  // invalid when the child could not be put in one
};

// Ends the whole tree (the job; without one, the system's tree kill, then the
// child) and waits for the child's end. Answers its exit code.
std::optional<int> stop_tree(Child& child) {
  if (child.job.valid()) {
    ::TerminateJobObject(child.job.get(), STOPPED_EXIT_CODE);
  } else if (::WaitForSingleObject(child.process.get(), 0) == WAIT_TIMEOUT) {
    taskkill_tree(child.pid);
    ::TerminateProcess(child.process.get(), STOPPED_EXIT_CODE);
  }
  if (::WaitForSingleObject(child.process.get(), STOP_WAIT_MS) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(child.process.get(), &code)) return std::nullopt;
  return static_cast<int>(code);
}

}  // namespace

// ---------------------------------------------------------------------------
// Environment and search path

Environment current_environment() {
  Environment env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
    const std::string entry = win32::narrow(e);
    auto eq = entry.find('=');
    // Names that begin with "=" are the system's per-drive folders, not variables.
    if (eq == std::string::npos || eq == 0) continue;
    env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

std::optional<fs::path> which(const std::vector<std::string>& names, const std::optional<std::string>& search_path) {
  const std::string path_var = search_path ? *search_path : env::get("PATH").value_or("");
  std::vector<fs::path> dirs;
  size_t start = 0;
  for (;;) {
    auto semi = path_var.find(';', start);
    std::string dir = path_var.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    // A folder may stand in quotes (one with a ';' in its name must).
    dir.erase(std::remove(dir.begin(), dir.end(), '"'), dir.end());
    if (!dir.empty()) dirs.push_back(u8path::from_utf8(dir));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  const std::vector<std::string> extensions = program_extensions();
  // As the system's own command search does: a name whose extension is one of
  // PATHEXT is taken as written, any other with each of those extensions added.
  auto spellings = [&](const std::string& name) {
    std::vector<fs::path> out;
    const fs::path p = u8path::from_utf8(name);
    if (std::find(extensions.begin(), extensions.end(), extension_of(p)) != extensions.end()) {
      out.push_back(p);
    } else {
      for (const auto& ext : extensions) out.push_back(u8path::from_utf8(name + ext));
    }
    return out;
  };
  for (const auto& name : names) {
    if (name.empty()) continue;
    if (has_dir_part(name)) {
      for (const auto& p : spellings(name))
        if (is_program_file(p, extensions)) return as_on_disk(fs::absolute(p).lexically_normal());
      continue;
    }
    for (const auto& dir : dirs) {
      for (const auto& spelt : spellings(name)) {
        const fs::path candidate = dir / spelt;
        if (is_program_file(candidate, extensions)) {
          std::error_code ec;
          auto abs = fs::absolute(candidate, ec);
          return as_on_disk(ec ? candidate : abs.lexically_normal());
        }
      }
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// run

RunResult run(const RunOptions& options) {
  RunResult result;
  if (options.argv.empty() || options.argv[0].empty()) {
    result.outcome = Outcome::not_found;
    return result;
  }

  fs::path exe;
  if (has_dir_part(options.argv[0])) {
    std::error_code ec;
    exe = fs::absolute(u8path::from_utf8(options.argv[0]), ec);
    if (ec) exe = u8path::from_utf8(options.argv[0]);
  } else {
    auto found = which({options.argv[0]});
    if (!found) {
      result.outcome = Outcome::not_found;
      return result;
    }
    exe = *found;
  }
  {
    std::error_code ec;
    if (!fs::exists(exe, ec)) {
      result.outcome = Outcome::not_found;
      result.error = std::strerror(ENOENT);
      return result;
    }
  }
  if (options.cwd) {
    std::error_code ec;
    if (!fs::is_directory(*options.cwd, ec)) {
      result.outcome = Outcome::start_failed;
      result.error = std::string(std::strerror(ENOENT)) + ": '" + u8path::to_utf8(*options.cwd) + "'";
      return result;
    }
  }

  // The command line. A script runs as cmd.exe /d /s /c "<quoted arguments>": /d
  // skips the interpreter's AutoRun commands, /s keeps the rest exactly, and
  // every argument in quotes keeps & | < > ^ literal. What quoting cannot keep
  // literal (a quote, %, a line end) is refused instead of run.
  std::wstring application, line;
  if (is_script(exe)) {
    for (size_t i = 1; i < options.argv.size(); ++i) {
      if (unsafe_for_interpreter(options.argv[i])) {
        result.outcome = Outcome::start_failed;
        result.error =
            "an argument holds a quote, % or a line end, which the command interpreter would not pass on as written";
        return result;
      }
    }
    application = (system_folder() / L"cmd.exe").native();
    std::wstring inner = quote_arg(exe.native(), true);
    for (size_t i = 1; i < options.argv.size(); ++i) inner += L" " + quote_arg(win32::wide(options.argv[i]), true);
    line = quote_arg(application, false) + L" /d /s /c \"" + inner + L"\"";
  } else {
    application = exe.native();
    line = quote_arg(application, false);
    for (size_t i = 1; i < options.argv.size(); ++i) line += L" " + quote_arg(win32::wide(options.argv[i]), false);
  }

  win32::Handle in_w, in_r, out_r, out_w, err_r, err_w;
  if (!make_pipe(in_w, in_r, true) || !make_pipe(out_r, out_w, false) || !make_pipe(err_r, err_w, false)) {
    result.outcome = Outcome::start_failed;
    result.error = win32::error_text(::GetLastError());
    return result;
  }
  InheritList inherits({in_r.get(), out_w.get(), err_w.get()});
  if (!inherits.get()) {
    result.outcome = Outcome::start_failed;
    result.error = win32::error_text(::GetLastError());
    return result;
  }

  const std::wstring env_block = environment_block(options.env ? *options.env : current_environment());
  std::wstring cwd;
  if (options.cwd) {
    std::error_code ec;
    const fs::path abs = fs::absolute(*options.cwd, ec);
    cwd = (ec ? *options.cwd : abs).native();
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_r.get();
  si.StartupInfo.hStdOutput = out_w.get();
  si.StartupInfo.hStdError = err_w.get();
  si.lpAttributeList = inherits.get();
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts escapes the job.
  const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                        const_cast<wchar_t*>(env_block.c_str()), cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo,
                        &pi)) {
    const DWORD e = ::GetLastError();
    result.outcome =
        (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) ? Outcome::not_found : Outcome::start_failed;
    result.error = win32::error_text(e);
    return result;
  }
  Child child;
  child.process.reset(pi.hProcess);
  child.pid = pi.dwProcessId;
  win32::Handle main_thread(pi.hThread);
  child.job = make_kill_job();
  if (child.job.valid() && !::AssignProcessToJobObject(child.job.get(), child.process.get())) child.job.reset();
  ::ResumeThread(main_thread.get());
  main_thread.reset();

  // The child holds its ends now; ours go, so that the pipes end with the tree.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  auto pumps = std::make_shared<Pumps>();
  std::vector<std::thread> threads;
  try {
    threads.emplace_back(read_into, std::move(out_r), pumps, true);
    threads.emplace_back(read_into, std::move(err_r), pumps, false);
    if (options.stdin_data.empty()) {
      in_w.reset();
      pumps->in_done = true;
    } else {
      threads.emplace_back(write_from, std::move(in_w), options.stdin_data, pumps);
    }
  } catch (const std::exception& e) {
    // No thread to pump a pipe: the started tree goes again (its pipes end with
    // it, which ends the threads already running).
    result.outcome = Outcome::start_failed;
    result.error = e.what();
    stop_tree(child);
    for (auto& t : threads) t.detach();
    return result;
  }

  const auto deadline = Clock::now() + options.timeout;
  size_t taken = 0;       // bytes of pumps->out copied into result.out
  detail::LineFeed lines(options.on_line, result);
  bool out_ended = false, err_ended = false, ended = false;
  std::optional<Clock::time_point> drain_until;

  // Copies what the pipe threads read since the last look; true when output came.
  auto collect = [&](std::unique_lock<std::mutex>&) {
    const bool more = pumps->out.size() > taken;
    result.out.append(pumps->out, taken, std::string::npos);
    taken = pumps->out.size();
    result.err = pumps->err;
    out_ended = pumps->out_done;
    err_ended = pumps->err_done;
    return more;
  };

  for (;;) {
    if (options.cancel && options.cancel->cancelled()) {
      result.outcome = Outcome::cancelled;
      break;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      result.outcome = Outcome::timed_out;
      break;
    }
    if (!ended && ::WaitForSingleObject(child.process.get(), 0) == WAIT_OBJECT_0) ended = true;
    bool more = false;
    {
      std::unique_lock lock(pumps->mu);
      more = collect(lock);
    }
    if (more) lines.pump();
    if (out_ended) lines.finish();
    if (lines.stopped()) {
      result.outcome = Outcome::stopped_by_reader;
      break;
    }
    if (ended && out_ended && err_ended) {
      result.outcome = Outcome::exited;
      break;
    }
    if (ended) {
      if (!drain_until) drain_until = now + END_DRAIN_GRACE;
      if (now >= *drain_until) {
        result.outcome = Outcome::exited;
        break;
      }
    }
    const auto wait = std::min<std::chrono::milliseconds>(
        WAIT_SLICE,
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1));
    if (out_ended && err_ended && !ended) {
      // Both pipes closed: only the child's own end is awaited.
      ::WaitForSingleObject(child.process.get(), static_cast<DWORD>(wait.count()));
      continue;
    }
    std::unique_lock lock(pumps->mu);
    pumps->cv.wait_for(lock, wait, [&] {
      return pumps->out.size() > taken || pumps->out_done != out_ended || pumps->err_done != err_ended;
    });
  }

  // Every way out: the tree goes, the child's end is awaited.
  result.exit_code = stop_tree(child);
  // The pipes end with the tree; a pipe that a process outside it still holds is
  // left to its thread.
  {
    std::unique_lock lock(pumps->mu);
    pumps->cv.wait_for(lock, PUMP_JOIN_WAIT, [&] { return pumps->out_done && pumps->err_done && pumps->in_done; });
    const bool all_done = pumps->out_done && pumps->err_done && pumps->in_done;
    lock.unlock();
    for (auto& t : threads) {
      if (all_done)
        t.join();
      else
        t.detach();
    }
  }
  if (result.outcome == Outcome::exited) {
    // Whatever the tree wrote before it went.
    std::unique_lock lock(pumps->mu);
    collect(lock);
    lock.unlock();
    lines.finish();
    if (lines.stopped()) result.outcome = Outcome::stopped_by_reader;
  }
  lines.rethrow();
  return result;
}

}  // namespace qzv::process

#endif
