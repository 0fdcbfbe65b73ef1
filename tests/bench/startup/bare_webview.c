/* The bare program the start-up benchmark compares with: GTK and WebKitGTK with the
 * library's defaults, one 1440 x 900 window showing the page of a front-end folder
 * through a custom scheme, as the program shows its embedded one.
 *   bare_webview FOLDER */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

/* Borrowed from argv and set in main before the scheme is registered; serve reads it for each
   request. */
static const char* root;

static const char* type_of(const char* path) {
  static const char* types[][2] = {{".html", "text/html"},   {".js", "text/javascript"}, {".css", "text/css"},
                                   {".svg", "image/svg+xml"}, {".woff2", "font/woff2"},   {".png", "image/png"}};
  for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i) {
    /* Case-sensitive match on the end of the path: /app.js gives text/javascript, while /app.JS
       falls through to the default. */
    if (g_str_has_suffix(path, types[i][0])) return types[i][1];
  }
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path == NULL || strcmp(path, "/") == 0) path = "/index.html";
  gchar* file = g_build_filename(root, path, NULL);
  gchar* bytes = NULL;
  gsize length = 0;
  /* The path test comes first, so a path with two adjacent dots is refused without reading a file;
     bytes is then still NULL and needs no freeing. */
  if (strstr(path, "..") != NULL || !g_file_get_contents(file, &bytes, &length, NULL)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  } else {
    /* The stream takes over bytes and releases them with g_free; the unref below drops only this
       function's reference, since the request holds its own. */
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, (gssize)length, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)length, type_of(path));
    g_object_unref(stream);
  }
  g_free(file);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  /* Checked after gtk_init, which removes the options it recognises from argv. */
  if (argc != 2) return 2;
  root = argv[1];
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bench", serve, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  /* The view is already inside the window here, so paint_trace.c, which replaces this call when
     preloaded, finds it by walking the containers. Loading starts afterwards, so its load handler
     is connected in time. */
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_main();
  return 0;
}
