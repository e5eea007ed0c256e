// A small GTK 3 window for the accessibility tests: a text entry, a
// button and a slider at 42. It announces "ready XID" on stdout once shown, then answers one
// line per command read from stdin:
//   focus entry|button|slider  moves the keyboard focus, answers "ok"
//   rect entry|button    the widget's on-screen rectangle, "x y width height"
//   text                 the entry's text
//   active               "1" when the window has the toplevel focus, else "0"
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

// Set once in main before gtk_main. The main-loop callbacks below read them.
GtkWidget* window = nullptr;
GtkWidget* entry = nullptr;
GtkWidget* button = nullptr;
GtkWidget* slider = nullptr;

// Flushes after each line, because stdout to a pipe is buffered and the test blocks on every
// answer.
void reply(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// An unknown name gives nullptr, which command turns into "unknown command".
GtkWidget* widget_named(const std::string& name) {
  if (name == "entry") return entry;
  if (name == "button") return button;
  if (name == "slider") return slider;
  return nullptr;
}

// Adds the widget's offset inside the toplevel to the toplevel's GDK window origin on screen.
// Width and height come from the widget's allocation.
std::string screen_rect(GtkWidget* widget) {
  int x = 0, y = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(widget, window, 0, 0, &x, &y);
  gdk_window_get_origin(gtk_widget_get_window(window), &ox, &oy);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  return std::to_string(ox + x) + " " + std::to_string(oy + y) + " " + std::to_string(a.width) +
         " " + std::to_string(a.height);
}

void command(const std::string& line) {
  // A line without a space has no target. "text" and "active" need none, but a bare "focus" or
  // "rect" falls through to "unknown command".
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  GtkWidget* target = space == std::string::npos ? nullptr : widget_named(line.substr(space + 1));
  if (verb == "focus" && target) {
    gtk_widget_grab_focus(target);
    reply("ok");
  } else if (verb == "rect" && target) {
    reply(screen_rect(target));
  } else if (verb == "text") {
    reply(gtk_entry_get_text(GTK_ENTRY(entry)));
  } else if (verb == "active") {
    reply(gtk_window_is_active(GTK_WINDOW(window)) ? "1" : "0");
  } else {
    reply("unknown command");
  }
}

// A hang-up or error on stdin, as when the test closes its pipe, ends the main loop. So does any
// read that is not a normal line, including end of file.
gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer) {
  if (condition & (G_IO_HUP | G_IO_ERR)) {
    gtk_main_quit();
    return FALSE;
  }
  gchar* line = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  std::string text(line, length);
  g_free(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  command(text);
  return TRUE;
}

gboolean on_drawn(GtkWidget* w, cairo_t*, gpointer) {
  // Disconnects itself, so "ready" is sent once, on the first draw, when the window is mapped and
  // has an X id.
  g_signal_handlers_disconnect_by_func(w, reinterpret_cast<gpointer>(on_drawn), nullptr);
  reply("ready " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(window))));
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Morva accessibility probe");
  gtk_window_set_default_size(GTK_WINDOW(window), 360, 160);
  gtk_window_move(GTK_WINDOW(window), 140, 110);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  entry = gtk_entry_new();
  button = gtk_button_new_with_label("Press me");
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  slider = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
  gtk_range_set_value(GTK_RANGE(slider), 42);
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), slider, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // Connected after the default handler, so "ready" follows the window's first drawing.
  g_signal_connect_after(window, "draw", G_CALLBACK(on_drawn), nullptr);
  // Watches fd 0, the pipe the test writes commands into.
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  g_io_channel_unref(in);
  return 0;
}
