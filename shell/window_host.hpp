#pragma once
// The window layer: everything the shell asks of native windows and their web
// views, behind one interface of our own. GtkWindowHost is the real one (a GTK
// window holding one WebKitGTK view); FakeWindowHost records the calls for tests.
//
// Windows are named by their label, the unique name by which an open window is
// found again. Every window operation runs on the main thread; only post() may be
// called from any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qzv::shell {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  double width = 0;   // inner size, logical pixels
  double height = 0;
  double min_width = 0;
  double min_height = 0;
};

// Pixels as 32-bit RGBA, row by row without padding.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// Decodes a picture file's bytes (the format taken from the content); nullopt
// when they are not a picture.
std::optional<Icon> decode_image(const std::string& bytes);

// The two commands pages may call: (name, named arguments) -> nullopt on
// success or the error text.
using CommandHandler = std::function<std::optional<std::string>(const std::string& name, const json& args)>;
// Called on a close request of a window; true refuses the close.
using CloseGuard = std::function<bool()>;
using Job = std::function<void()>;

inline constexpr const char* OPEN_MARKET_COMMAND = "open_market_window";
inline constexpr const char* OPEN_DOM_COMMAND = "open_dom_window";

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Creates the window with one web view on the address; the error text when
  // the window cannot be created.
  virtual std::optional<std::string> create(const WindowSpec& spec) = 0;
  virtual bool has(const std::string& label) const = 0;
  virtual std::vector<std::string> labels() const = 0;

  // The steps below answer false when they could not be carried out.
  virtual bool is_minimized(const std::string& label) = 0;
  virtual bool restore(const std::string& label) = 0;
  virtual bool focus(const std::string& label) = 0;
  virtual bool unmaximize(const std::string& label) = 0;
  virtual bool maximize(const std::string& label) = 0;
  virtual bool set_size(const std::string& label, double width, double height) = 0;
  virtual bool set_min_size(const std::string& label, double width, double height) = 0;
  virtual bool center(const std::string& label) = 0;
  virtual bool set_icon(const std::string& label, const Icon& icon) = 0;
  virtual bool eval(const std::string& label, const std::string& script) = 0;
  // Ends the window at once, without its close guard.
  virtual bool destroy(const std::string& label) = 0;
  // Installs the close guard of one window (replacing an earlier one).
  virtual void set_close_guard(const std::string& label, CloseGuard guard) = 0;

  // The handler of the two page commands.
  virtual void set_command_handler(CommandHandler handler) = 0;

  // Queues a job for the main thread; any thread. False when the loop has ended.
  virtual bool post(Job job) = 0;
  // Asks the loop to end with the exit code once the jobs queued before have run.
  virtual void exit(int code) = 0;
  // Runs the main loop until exit (or the last window closed); the exit code.
  virtual int run() = 0;
};

// The window-state file ".window-state.json": per label the six kinds of state
// (size, position, maximized, visible, decorations, full screen), kept between
// runs and applied when a window with that label is created.
struct WindowState {
  std::optional<int> width, height;  // inner size
  std::optional<int> x, y;           // position of the window
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

inline constexpr const char* WINDOW_STATE_FILE = ".window-state.json";

class WindowStateFile {
 public:
  explicit WindowStateFile(fs::path file) : file_(std::move(file)) {}
  // $XDG_CONFIG_HOME, else ~/.config, under the application identifier; nullopt
  // when neither folder is known.
  static std::optional<fs::path> default_path();

  // Reads the file; a missing or unreadable file, or one that is not an object,
  // gives no saved states. Entries with values of the wrong type lose those values.
  void load();
  // Writes through a side file and a rename; false when that failed.
  bool save() const;

  std::optional<WindowState> get(const std::string& label) const;
  void put(const std::string& label, const WindowState& state) { states_[label] = state; }
  const fs::path& path() const { return file_; }

 private:
  fs::path file_;
  std::map<std::string, WindowState> states_;
};

}  // namespace qzv::shell
