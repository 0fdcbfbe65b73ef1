/* Preloaded into the program under measurement: when the program shows its window,
 * the time is written, the window's web view is watched, and each of its GTK draws
 * and its page's load event is written with the CLOCK_MONOTONIC time to $PAINT_TRACE_FILE. The same for
 * every program that shows a WebKitGTK view through gtk_widget_show_all, so the
 * program and the bare one are measured alike. The web engine's own processes are
 * started without it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <webkit2/webkit2.h>

static FILE* trace_file;

static void trace(const char* what) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (trace_file == NULL) {
    const char* path = getenv("PAINT_TRACE_FILE");
    trace_file = path != NULL ? fopen(path, "a") : stderr;
    if (trace_file == NULL) trace_file = stderr;
  }
  fprintf(trace_file, "%s %lld\n", what, (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  fflush(trace_file);
}

static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  (void)widget, (void)cr, (void)data;
  trace("draw");
  return FALSE;
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view, (void)data;
  if (event == WEBKIT_LOAD_FINISHED) trace("load");
}

static void watch(GtkWidget* widget, gpointer data) {
  if (WEBKIT_IS_WEB_VIEW(widget)) {
    g_signal_connect(widget, "draw", G_CALLBACK(on_draw), NULL);
    g_signal_connect(widget, "load-changed", G_CALLBACK(on_load_changed), NULL);
  } else if (GTK_IS_CONTAINER(widget)) {
    gtk_container_foreach(GTK_CONTAINER(widget), watch, data);
  }
}

void gtk_widget_show_all(GtkWidget* widget) {
  static void (*real)(GtkWidget*);
  if (real == NULL) real = (void (*)(GtkWidget*))dlsym(RTLD_NEXT, "gtk_widget_show_all");
  trace("show");
  watch(widget, NULL);
  real(widget);
}

__attribute__((constructor)) static void keep_out_of_children(void) { unsetenv("LD_PRELOAD"); }
