/*
 * Keeps a table of windows by label and ties GTK's signals to their records. create builds a
 * window, connects its signals with the Win record as their data and applies saved geometry; the
 * signals then keep the record current, while the methods that take a label find it there and act
 * on the widgets. A window's "destroy" leads to forget, which saves its state and deletes the
 * record. run blocks in the GTK loop until exit's posted job quits it, then saves the windows
 * still open.
 */
#include "gtk_window_host.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>

namespace qzv::shell {

// The signal handlers hold this record's raw address, so it must stay in place until forget
// disconnects them; the unique_ptr in wins_ keeps it fixed. The widget pointers hold no reference
// of their own.
struct GtkWindowHost::Win {
  GtkWindowHost* host = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  CloseGuard guard;
  bool minimized = false;
  WindowState state;
};

struct CommandData {
  GtkWindowHost* host;
  std::string name;
};

struct GtkSignals {
  // FALSE lets GTK go on to destroy the window, which ends in destroyed and forget.
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkWindowHost::Win*>(data);
    if (w->guard) {
      // If the guard calls destroy, forget deletes w and its guard with it; the copy keeps the
      // running function alive, and w is not read after the call.
      CloseGuard guard = w->guard;  // the guard may end the window
      if (guard()) return TRUE;
    }
    return FALSE;
  }

  static void destroyed(GtkWidget*, gpointer data) {
    auto* w = static_cast<GtkWindowHost::Win*>(data);
    w->host->forget(w);
  }

  static gboolean state_event(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    auto* w = static_cast<GtkWindowHost::Win*>(data);
    w->minimized = ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    w->state.maximized = ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    w->state.fullscreen = ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    return FALSE;
  }

  static gboolean configure_event(GtkWidget*, GdkEventConfigure*, gpointer data) {
    note_geometry(static_cast<GtkWindowHost::Win*>(data));
    return FALSE;
  }

  // The size and position of a window in its normal state (a maximized one
  // keeps the geometry it had before).
  static void note_geometry(GtkWindowHost::Win* w) {
    // A 1090x660 window maximized on a 1600x1200 screen keeps 1090 and 660 here, so a later run
    // still knows the size to return to.
    if (!w->state.maximized && !w->state.fullscreen && !w->minimized) {
      int width = 0, height = 0, x = 0, y = 0;
      gtk_window_get_size(w->window, &width, &height);
      gtk_window_get_position(w->window, &x, &y);
      w->state.width = width;
      w->state.height = height;
      w->state.x = x;
      w->state.y = y;
    }
  }

  static gboolean command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer data) {
    auto* cd = static_cast<CommandData*>(data);
    json args = json::object();
    // A text that does not parse gives a discarded value instead of an exception, which must not
    // unwind through GLib's C code. An object without a JSON text stays {}, and a non-object
    // becomes null.
    if (jsc_value_is_object(value)) {
      char* text = jsc_value_to_json(value, 0);
      if (text) {
        args = json::parse(text, nullptr, false);
        g_free(text);
      }
    } else {
      args = nullptr;
    }
    // A returned string is the failure's message and an empty optional is success: the page's call
    // is rejected with the text or resolved with null.
    std::optional<std::string> err = cd->host->commands_
                                          ? cd->host->commands_(cd->name, args)
                                          : std::optional<std::string>("command " + cd->name + " not found");
    if (err) {
      webkit_script_message_reply_return_error_message(reply, err->c_str());
    } else {
      JSCValue* null = jsc_value_new_null(jsc_value_get_context(value));
      webkit_script_message_reply_return_value(reply, null);
      g_object_unref(null);
    }
    return TRUE;
  }
};

namespace {
void free_command_data(gpointer data, GClosure*) { delete static_cast<CommandData*>(data); }
}  // namespace

GtkWindowHost::GtkWindowHost() : ended_(std::make_shared<std::atomic<bool>>(false)) {
  if (auto p = WindowStateFile::default_path()) {
    state_file_.emplace(*p);
    state_file_->load();
  }
}

// Jobs still in the main context may refer to this host, as show_update's does; the flag stops
// run_posted from calling them.
GtkWindowHost::~GtkWindowHost() { ended_->store(true); }

std::unique_ptr<GtkWindowHost> GtkWindowHost::open(int* argc, char*** argv, std::string* error) {
  if (!gtk_init_check(argc, argv)) {
    if (error) *error = "cannot open the display";
    return nullptr;
  }
  return std::unique_ptr<GtkWindowHost>(new GtkWindowHost());
}

GtkWindowHost::Win* GtkWindowHost::find(const std::string& label) const {
  auto it = wins_.find(label);
  return it == wins_.end() ? nullptr : it->second.get();
}

void GtkWindowHost::remember(Win* w) {
  if (!state_file_) return;
  // Without a window manager a mapped window may never see a configure event.
  GtkSignals::note_geometry(w);
  w->state.visible = gtk_widget_get_visible(GTK_WIDGET(w->window));
  w->state.decorated = gtk_window_get_decorated(w->window);
  state_file_->put(w->label, w->state);
}

// Order matters: the state is read while w exists, the handlers go before the record, and the last
// test needs the entry already erased. A quit under way keeps its code, as exiting_ blocks a
// second exit.
void GtkWindowHost::forget(Win* w) {
  remember(w);
  if (state_file_) state_file_->save();
  const std::string label = w->label;
  // No later signal of the dying widget may reach the record deleted below.
  g_signal_handlers_disconnect_by_data(w->window, w);
  order_.erase(std::remove(order_.begin(), order_.end(), label), order_.end());
  wins_.erase(label);  // deletes w
  // The last window closed ends the shell, like an exit request with code 0.
  if (wins_.empty() && running_ && !exiting_) exit(0);
}

// Returns nothing on success, else the reason. The failures come before wins_ takes the record, so
// a failed call adds no entry.
std::optional<std::string> GtkWindowHost::create(const WindowSpec& s) {
  if (wins_.count(s.label)) return "a window with the label `" + s.label + "` already exists";
  auto w = std::make_unique<Win>();
  w->host = this;
  w->label = s.label;

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  for (const char* name : {OPEN_MARKET_COMMAND, OPEN_DOM_COMMAND}) {
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, name, nullptr)) {
      g_object_unref(ucm);
      return std::string("the web view's command channel could not be set up");
    }
    std::string signal = std::string("script-message-with-reply-received::") + name;
    g_signal_connect_data(ucm, signal.c_str(), G_CALLBACK(GtkSignals::command), new CommandData{this, name},
                          free_command_data, GConnectFlags(0));
  }
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  g_object_unref(ucm);  // the view holds it
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!view || !window) return std::string("the window could not be created");
  w->window = GTK_WINDOW(window);
  w->view = WEBKIT_WEB_VIEW(view);

  gtk_window_set_title(w->window, s.title.c_str());
  gtk_window_set_role(w->window, s.label.c_str());
  gtk_window_set_default_size(w->window, static_cast<int>(s.width), static_cast<int>(s.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(s.min_width);
  hints.min_height = static_cast<int>(s.min_height);
  gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), view);

  Win* raw = w.get();
  g_signal_connect(window, "delete-event", G_CALLBACK(GtkSignals::delete_event), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(GtkSignals::destroyed), raw);
  g_signal_connect(window, "window-state-event", G_CALLBACK(GtkSignals::state_event), raw);
  g_signal_connect(window, "configure-event", G_CALLBACK(GtkSignals::configure_event), raw);
  wins_[s.label] = std::move(w);
  order_.push_back(s.label);

  bool visible = true;
  if (state_file_) {
    // Saved values override the spec before the window is first shown. Size and position count
    // only as pairs: with a spec of 1090x660, a saved 1200x700 opens at 1200x700, but a saved
    // width alone leaves 1090x660.
    if (std::optional<WindowState> saved = state_file_->get(s.label)) {
      if (saved->width && saved->height) gtk_window_set_default_size(raw->window, *saved->width, *saved->height);
      if (saved->x && saved->y) gtk_window_move(raw->window, *saved->x, *saved->y);
      gtk_window_set_decorated(raw->window, saved->decorated);
      if (saved->maximized) gtk_window_maximize(raw->window);
      if (saved->fullscreen) gtk_window_fullscreen(raw->window);
      visible = saved->visible;
      // note_geometry skips a maximized window, so without this copy one that opens maximized and
      // is never unmaximized would lose its saved normal size.
      raw->state = *saved;
    }
  }
  webkit_web_view_load_uri(raw->view, s.url.c_str());
  if (view_hook_) view_hook_(s.label, raw->view);
  gtk_widget_show(view);
  if (visible) gtk_widget_show(window);
  return std::nullopt;
}

bool GtkWindowHost::has(const std::string& label) const { return find(label) != nullptr; }
std::vector<std::string> GtkWindowHost::labels() const { return order_; }

bool GtkWindowHost::is_minimized(const std::string& label) {
  Win* w = find(label);
  return w && w->minimized;
}

// True says that the request went out: the window manager acts later, and minimized changes with
// the state event that follows.
bool GtkWindowHost::restore(const std::string& label) {
  Win* w = find(label);
  if (!w) return false;
  gtk_window_deiconify(w->window);
  return true;
}

bool GtkWindowHost::focus(const std::string& label) {
  Win* w = find(label);
  if (!w) return false;
  // Presenting a hidden window would show it; a hidden window stays hidden.
  if (!gtk_widget_get_visible(GTK_WIDGET(w->window))) return false;
  gtk_window_present(w->window);
  return true;
}

bool GtkWindowHost::unmaximize(const std::string& label) {
  Win* w = find(label);
  if (!w) return false;
  gtk_window_unmaximize(w->window);
  return true;
}

bool GtkWindowHost::maximize(const std::string& label) {
  Win* w = find(label);
  if (!w) return false;
  gtk_window_maximize(w->window);
  return true;
}

bool GtkWindowHost::set_size(const std::string& label, double width, double height) {
  Win* w = find(label);
  if (!w) return false;
  gtk_window_resize(w->window, static_cast<int>(width), static_cast<int>(height));
  return true;
}

bool GtkWindowHost::set_min_size(const std::string& label, double width, double height) {
  Win* w = find(label);
  if (!w) return false;
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(width);
  hints.min_height = static_cast<int>(height);
  gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  return true;
}

bool GtkWindowHost::center(const std::string& label) {
  Win* w = find(label);
  if (!w) return false;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
  // An unrealized window has no GdkWindow and so no monitor of its own; the primary one serves
  // then, and failing that the first.
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return false;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(w->window, &width, &height);
  // On a 1600x1200 work area at 0,0 a 1090x660 window goes to (1600-1090)/2 = 255 and (1200-660)/2
  // = 270. One larger than the area gets a negative offset.
  gtk_window_move(w->window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  return true;
}

bool GtkWindowHost::set_icon(const std::string& label, const Icon& icon) {
  Win* w = find(label);
  // Four bytes a pixel without row padding, so 32x32 needs exactly 4096 bytes; with fewer the
  // pixbuf would read past the buffer. The signs are tested before the cast to size_t.
  if (!w || icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
    return false;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  if (!pb) return false;
  gtk_window_set_icon(w->window, pb);
  g_object_unref(pb);
  return true;
}

// True means that the script was handed over. It runs asynchronously, and with no callback its
// result and errors go unseen.
bool GtkWindowHost::eval(const std::string& label, const std::string& script) {
  Win* w = find(label);
  if (!w) return false;
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return true;
}

// The signal is emitted inside the GTK call, so w is already deleted when that returns. Destroying
// the last window while the loop runs also requests the exit.
bool GtkWindowHost::destroy(const std::string& label) {
  Win* w = find(label);
  if (!w) return false;
  gtk_widget_destroy(GTK_WIDGET(w->window));  // "destroy" forgets it; no close guard runs
  return true;
}

void GtkWindowHost::set_close_guard(const std::string& label, CloseGuard guard) {
  if (Win* w = find(label)) w->guard = std::move(guard);
}

void GtkWindowHost::set_command_handler(CommandHandler handler) { commands_ = std::move(handler); }

namespace {
struct PostedJob {
  Job job;
  std::shared_ptr<std::atomic<bool>> ended;
};
gboolean run_posted(gpointer data) {
  auto* p = static_cast<PostedJob*>(data);
  if (!p->ended->load()) p->job();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<PostedJob*>(data); }
}  // namespace

// The flag is tested here for late posts and again in run_posted for jobs queued before the end,
// so true does not promise that the job runs.
bool GtkWindowHost::post(Job job) {
  if (ended_->load()) return false;
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_posted, new PostedJob{std::move(job), ended_}, free_posted);
  return true;
}

// The first code wins: exit(3) followed by exit(0) leaves 3. Called before run, the quit job waits
// in the queue until the loop starts.
void GtkWindowHost::exit(int code) {
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  // An idle job: the rest of the current batch runs first.
  post([] { gtk_main_quit(); });
}

namespace {
// GLib calls this from the main loop, not in signal context, so posting a job is allowed. Keeping
// the source leaves its id valid for run's g_source_remove.
gboolean exit_on_signal(gpointer host) {
  static_cast<GtkWindowHost*>(host)->exit(0);
  return G_SOURCE_CONTINUE;
}
}  // namespace

int GtkWindowHost::run() {
  running_ = true;
  // Ended from outside (a session's logout, a terminal's ^C): leave like a quit,
  // so that the server child still gets its shutdown.
  guint term = g_unix_signal_add(SIGTERM, exit_on_signal, this);
  guint intr = g_unix_signal_add(SIGINT, exit_on_signal, this);
  guint hup = g_unix_signal_add(SIGHUP, exit_on_signal, this);
  gtk_main();
  g_source_remove(term);
  g_source_remove(intr);
  g_source_remove(hup);
  running_ = false;
  // From here post refuses jobs, and those left in the queue are dropped should the context run
  // again.
  ended_->store(true);
  if (state_file_) {
    for (auto& [label, w] : wins_) remember(w.get());
    state_file_->save();
  }
  return exit_code_;
}

}  // namespace qzv::shell
