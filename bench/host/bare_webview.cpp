// The peer: the least a program can do to show the web client in a
// WebKitGTK window. It serves the built client's files from disk under a
// scheme of its own (the page is the host's, without the host's asset table,
// injected scripts and commands; the client runs as in a browser) and
// writes "page loaded" to standard error when the load finishes.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

const char* mime_of(const char* path) {
  const char* dot = std::strrchr(path, '.');
  if (!dot) return "application/octet-stream";
  if (std::strcmp(dot, ".html") == 0) return "text/html";
  if (std::strcmp(dot, ".js") == 0) return "text/javascript";
  if (std::strcmp(dot, ".css") == 0) return "text/css";
  if (std::strcmp(dot, ".png") == 0) return "image/png";
  if (std::strcmp(dot, ".webmanifest") == 0) return "application/manifest+json";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!path || std::strcmp(path, "/") == 0 || std::strcmp(path, "") == 0) path = "/index.html";
  gchar* file = g_build_filename(MORVA_BENCH_SITE_DIR, path, nullptr);
  gchar* bytes = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (std::strstr(path, "..") || !g_file_get_contents(file, &bytes, &size, &error)) {
    if (!error) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  } else {
    GInputStream* stream =
        g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime_of(path));
    g_object_unref(stream);
  }
  g_free(file);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_FINISHED) {
                       std::fprintf(stderr, "page loaded\n");
                       std::fflush(stderr);
                     }
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
