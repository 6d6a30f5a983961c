// A test driver of the overlay: one WebKitGTK view at a given inner size loads
// a test page, then runs the steps of a JSON file one after the other and
// prints one JSON line per step to stdout:
//   {"state": {...}}  evaluates the overlay call that show_update composes
//   {"js": "..."}     evaluates a piece of script (events, page changes)
// Each line holds the step's result ("ret") and what the page shows then
// ("probe": the box's text, bar width, border colour, opacity, bottom distance,
// heights, whether the box and the page record exist, img elements).
//   shell_overlay_driver <width> <height> <page.html> <steps.json>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "overlay.hpp"

namespace {

using qzv::shell::json;

const char* PROBE = R"JS((function () {
  var box = document.getElementById('qzv-update-overlay');
  var out = { exists: !!box, record: !!document.qzvUpdatePeek, imgs: document.getElementsByTagName('img').length,
              innerWidth: window.innerWidth, innerHeight: window.innerHeight };
  if (box) {
    var r = box.getBoundingClientRect();
    out.text = box.firstChild ? box.firstChild.textContent : null;
    out.bar = box.lastChild && box.lastChild.firstChild ? box.lastChild.firstChild.style.width : null;
    out.barColour = box.lastChild && box.lastChild.firstChild ? getComputedStyle(box.lastChild.firstChild).backgroundColor : null;
    out.border = getComputedStyle(box).borderTopColor;
    out.opacity = box.style.opacity;
    out.bottom = box.style.bottom;
    out.height = r.height;
    out.rect = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    out.track = box.lastChild ? box.lastChild.style.visibility : null;
    out.role = box.getAttribute('role');
  }
  return JSON.stringify(out);
})())JS";

struct Driver {
  WebKitWebView* view = nullptr;
  json steps;
  size_t next = 0;
  json current;
};

void run_next(Driver* d);

std::string js_result(WebKitWebView* view, GAsyncResult* result) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, &error);
  if (!value) {
    std::string msg = error ? error->message : "failed";
    if (error) g_error_free(error);
    return json{{"error", msg}}.dump();
  }
  char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  std::string out = text ? text : "null";
  g_free(text);
  g_object_unref(value);
  return out;
}

void probe_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* d = static_cast<Driver*>(data);
  std::string probe = js_result(WEBKIT_WEB_VIEW(source), result);
  json p = json::parse(probe, nullptr, false);
  if (p.is_string()) p = json::parse(p.get<std::string>(), nullptr, false);
  d->current["probe"] = p;
  std::cout << d->current.dump() << std::endl;
  run_next(d);
}

void step_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* d = static_cast<Driver*>(data);
  d->current["ret"] = json::parse(js_result(WEBKIT_WEB_VIEW(source), result), nullptr, false);
  webkit_web_view_evaluate_javascript(d->view, PROBE, -1, nullptr, nullptr, nullptr, probe_done, d);
}

void run_next(Driver* d) {
  if (d->next >= d->steps.size()) {
    gtk_main_quit();
    return;
  }
  const json& step = d->steps[d->next++];
  d->current = json{{"step", d->next - 1}};
  std::string script = step.contains("state") ? qzv::shell::compose_update_call(step["state"])
                                              : step.value("js", std::string("null"));
  webkit_web_view_evaluate_javascript(d->view, script.c_str(), -1, nullptr, nullptr, nullptr, step_done, d);
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) run_next(static_cast<Driver*>(data));
}

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <width> <height> <page.html> <steps.json>\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) return 3;
  Driver d;
  d.steps = json::parse(read_all(argv[4]), nullptr, false);
  if (!d.steps.is_array()) return 4;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  d.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(d.view));
  g_signal_connect(d.view, "load-changed", G_CALLBACK(load_changed), &d);
  gtk_widget_show_all(window);
  std::string page = read_all(argv[3]);
  webkit_web_view_load_html(d.view, page.c_str(), "http://127.0.0.1/");
  g_timeout_add_seconds(60, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return 0;
}
