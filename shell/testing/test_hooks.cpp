/*
 * Notes in the fake host's record how a child ended, and saves a PNG of each hooked web view after
 * a load. A finished load starts a timer, the timer requests the snapshot, and its callback writes
 * the file. The timer and the callback each delete the heap data they are handed.
 */
#include "testing/test_hooks.hpp"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

namespace qzv::shell {

void note_child_end(FakeWindowHost& host, const std::optional<ChildEnd>& end) {
  if (!end) {
    host.note(json{{"op", "child_end"}, {"child", false}});
    return;
  }
  host.note(json{{"op", "child_end"}, {"child", true}, {"exited", end->exited}, {"code", end->exit_code},
                 {"signal", end->term_signal}, {"killed", end->killed}});
}

namespace {

struct Snap {
  std::string file;
};

void snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* snap = static_cast<Snap*>(data);
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  if (surface) {
    // Written under another name and then renamed, so that a reader waiting for the PNG never sees
    // half of it; a failed write leaves an earlier snapshot in place.
    std::string part = snap->file + ".part";
    if (cairo_surface_write_to_png(surface, part.c_str()) == CAIRO_STATUS_SUCCESS)
      std::rename(part.c_str(), snap->file.c_str());
    cairo_surface_destroy(surface);
  }
  delete snap;
}

gboolean take_snapshot(gpointer data) {
  auto* pair = static_cast<std::pair<WebKitWebView*, std::string>*>(data);
  webkit_web_view_get_snapshot(pair->first, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               snapshot_done, new Snap{pair->second});
  // Drops the reference that load_changed took to keep the view alive through the 500 ms wait.
  g_object_unref(pair->first);
  delete pair;
  return G_SOURCE_REMOVE;
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const std::string* file = static_cast<const std::string*>(data);
  // A moment for the first paint after the load.
  g_timeout_add(500, take_snapshot, new std::pair<WebKitWebView*, std::string>(WEBKIT_WEB_VIEW(g_object_ref(view)), *file));
}

// GLib calls this when the handler's closure goes, which can precede a pending timer; hence
// load_changed copies the name.
void free_file(gpointer data, GClosure*) { delete static_cast<std::string*>(data); }

}  // namespace

void install_test_hooks(GtkWindowHost& host) {
  const char* dir = std::getenv("QZV_SHELL_SNAPSHOT_DIR");
  if (!dir || !*dir) return;
  std::string folder = dir;
  host.set_view_hook([folder](const std::string& label, void* view) {
    // The label "main" gives main.png in the folder, replaced at each later load.
    g_signal_connect_data(view, "load-changed", G_CALLBACK(load_changed), new std::string(folder + "/" + label + ".png"),
                          free_file, GConnectFlags(0));
  });
}

}  // namespace qzv::shell
