// A stand-in for qzv-server in the shell's tests, configured through its
// environment (the shell starts its server without arguments):
//   QZV_FAKE_PORT        the loopback port (required)
//   QZV_FAKE_DELAY_MS    wait this long before the port opens
//   QZV_FAKE_RECORD      file that gets one JSON line per event: the start (argv,
//                        working folder, environment), every request, every
//                        connection's end, every signal
//   QZV_FAKE_SCRIPT      JSON list of answers for GET /api/qzv/window-requests,
//                        served in order (then {"open":[]}); an entry is
//                        {"answer": <JSON, or a text sent as it is>, "status": N}
//   QZV_FAKE_HANG_POLLS  the first N polls are read and never answered
//   QZV_FAKE_IGNORE_TERM SIGTERM is recorded and ignored
//   QZV_FAKE_OVERLAY_REPORT the test page reports the update overlay (below)
// POST /fake/push appends one answer entry; the page with symbol=CMDTEST in its
// query calls the shell's command open_dom_window and POSTs the outcomes to
// /fake/report; POST /api/qzv/shell-event answers
// {"ok":true,"closing":true}; any other GET is a test page with the background
// #123456.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using json = nlohmann::ordered_json;

int g_record_fd = -1;
std::mutex g_mutex;  // the record and the script
std::deque<json> g_script;
int g_hang_left = 0;
bool g_ignore_term = false;

void record(const json& event) {
  if (g_record_fd < 0) return;
  std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::lock_guard lock(g_mutex);
  (void)!write(g_record_fd, line.data(), line.size());
}

void on_signal(int sig) {
  char line[96];
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long long t_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  int n = snprintf(line, sizeof line, "{\"event\":\"signal\",\"signal\":%d,\"t_ms\":%lld}\n", sig, t_ms);
  if (g_record_fd >= 0) (void)!write(g_record_fd, line, static_cast<size_t>(n));
  if (sig == SIGTERM && g_ignore_term) return;
  _exit(0);
}

const char* TEST_PAGE =
    "<!doctype html><html><head><title>fake station</title></head>"
    "<body style=\"margin:0;background:#123456\"><div style=\"width:100vw;height:100vh\"></div></body></html>";

// With QZV_FAKE_OVERLAY_REPORT set: the test page watches the update overlay
// and POSTs each change of it ({"n" (its order), "exists", "text"}) to /fake/overlay.
const char* OVERLAY_PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>fake station</title></head>"
    "<body style=\"margin:0;background:#123456\"><div style=\"width:100vw;height:100vh\"></div><script>"
    "var last=null,seq=0;function report(){var b=document.getElementById('qzv-update-overlay');"
    "var t=b&&b.firstChild?b.firstChild.textContent:null;if(t===last)return;last=t;"
    "fetch('/fake/overlay',{method:'POST',headers:{'Content-Type':'application/json'},"
    "body:JSON.stringify({n:++seq,exists:!!b,text:t})});}"
    "new MutationObserver(report).observe(document.documentElement,{childList:true,subtree:true,characterData:true});"
    "</script></body></html>";

// Calls the shell's command open_dom_window as a page can, and reports each
// outcome ("ok" or the error text) to POST /fake/report.
const char* COMMAND_PAGE =
    "<!doctype html><html><body style=\"background:#123456\"><script>"
    "async function go(){const out=[];"
    "for(const a of [{symbol:'---'},{},{symbol:'ES'}]){"
    "try{await window.webkit.messageHandlers.open_dom_window.postMessage(a);out.push('ok');}"
    "catch(e){out.push(String(e&&e.message!==undefined?e.message:e));}}"
    "fetch('/fake/report',{method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify(out)});}"
    "go();</script></body></html>";

std::string reply(int status, const std::string& type, const std::string& body) {
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Error";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One connection: requests one after the other (keep-alive).
void serve(int fd) {
  std::string buf;
  int requests = 0;
  char chunk[8192];
  bool open = true;
  while (open) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        open = false;
        break;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    if (!open) break;
    std::string head = buf.substr(0, head_end);
    buf.erase(0, head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    std::string method = first.substr(0, first.find(' '));
    std::string target = first.substr(method.size() + 1);
    target = target.substr(0, target.rfind(' '));
    json headers = json::object();
    size_t length = 0;
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = lower(h.substr(0, colon));
        std::string value = h.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        headers[name] = value;
        if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
      }
      pos = e + 2;
    }
    while (buf.size() < length) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        open = false;
        break;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    if (!open) break;
    std::string body = buf.substr(0, length);
    buf.erase(0, length);
    ++requests;
    std::string path = target.substr(0, target.find('?'));
    std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    record(json{{"event", "request"}, {"method", method}, {"target", target}, {"path", path},
                {"query", query}, {"headers", headers}, {"body", body}});

    std::string out;
    if (method == "GET" && path == "/api/qzv/window-requests") {
      json entry;
      bool hang = false;
      {
        std::lock_guard lock(g_mutex);
        if (g_hang_left > 0) {
          --g_hang_left;
          hang = true;
        } else if (!g_script.empty()) {
          entry = g_script.front();
          g_script.pop_front();
        }
      }
      if (hang) {  // read, never answered: the connection stays open until the peer leaves
        while (read(fd, chunk, sizeof chunk) > 0) {
        }
        break;
      }
      int status = 200;
      std::string answer = R"({"open":[]})";
      if (entry.is_object()) {
        status = entry.value("status", 200);
        const json& a = entry.contains("answer") ? entry["answer"] : json(nullptr);
        answer = a.is_string() ? a.get<std::string>() : a.dump();
      }
      out = reply(status, "application/json", answer);
    } else if (method == "POST" && path == "/api/qzv/shell-event") {
      // A busy server: the answer comes this much later.
      if (const char* d = std::getenv("QZV_FAKE_EVENT_DELAY_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(d)));
      out = reply(200, "application/json", R"({"ok":true,"closing":true})");
    } else if (method == "POST" && path == "/fake/push") {
      json entry = json::parse(body, nullptr, false);
      {
        std::lock_guard lock(g_mutex);
        g_script.push_back(entry);
      }
      out = reply(200, "application/json", R"({"ok":true})");
    } else if (method == "POST") {
      out = reply(200, "application/json", R"({"ok":true})");
    } else if (path == "/favicon.ico") {
      out = reply(404, "text/plain", "not found");
    } else if (query.find("symbol=CMDTEST") != std::string::npos) {
      out = reply(200, "text/html; charset=utf-8", COMMAND_PAGE);
    } else if (std::getenv("QZV_FAKE_OVERLAY_REPORT")) {
      out = reply(200, "text/html; charset=utf-8", OVERLAY_PAGE);
    } else {
      out = reply(200, "text/html; charset=utf-8", TEST_PAGE);
    }
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = write(fd, out.data() + sent, out.size() - sent);
      if (n <= 0) {
        open = false;
        break;
      }
      sent += static_cast<size_t>(n);
    }
  }
  close(fd);
  record(json{{"event", "connection"}, {"requests", requests}});
}

}  // namespace

int main(int argc, char** argv) {
  // A test that fails half-way must not leave its fake listening: it ends with its parent.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const char* rec = std::getenv("QZV_FAKE_RECORD");
  if (rec && *rec) g_record_fd = open(rec, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  g_ignore_term = std::getenv("QZV_FAKE_IGNORE_TERM") != nullptr;
  if (const char* h = std::getenv("QZV_FAKE_HANG_POLLS")) g_hang_left = std::atoi(h);
  if (const char* s = std::getenv("QZV_FAKE_SCRIPT")) {
    json list = json::parse(s, nullptr, false);
    if (list.is_array())
      for (auto& e : list) g_script.push_back(e);
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  json args = json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  json env = json::object();
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  std::error_code ec;
  record(json{{"event", "start"}, {"pid", getpid()}, {"argv", args},
              {"cwd", std::filesystem::current_path(ec).string()}, {"env", env}});

  const char* port_text = std::getenv("QZV_FAKE_PORT");
  if (!port_text) return 2;
  if (const char* d = std::getenv("QZV_FAKE_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(d)));

  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(port_text)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 64) != 0) {
    record(json{{"event", "bind_failed"}, {"errno", errno}});
    return 3;
  }
  record(json{{"event", "listening"},
              {"t_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count()}});
  while (true) {
    int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return 4;
    }
    std::thread(serve, fd).detach();
  }
}
