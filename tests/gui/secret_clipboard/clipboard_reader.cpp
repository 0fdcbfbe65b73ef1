// Another program on the display, as the secret clipboard's tests need one: asks
// the CLIPBOARD selection on commands read line by line from standard input, and
// answers one line each on standard output.
//   text       -> "text=" and the selection's text (nothing when there is none)
//   targets    -> "targets=" and the offered targets, separated by spaces
//   hint       -> "hint=" and the content of the target x-kde-passwordManagerHint
//   owner      -> "owner=none" or "owner=some"
//   take TEXT  -> takes the selection with TEXT; "taken"
// It prints "ready" once it listens, and ends at the end of its input.

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

void answer(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void on_text(GtkClipboard*, const gchar* text, gpointer) { answer(std::string("text=") + (text ? text : "")); }

void on_targets(GtkClipboard*, GdkAtom* atoms, gint count, gpointer) {
  std::string line = "targets=";
  for (gint i = 0; i < count; ++i) {
    gchar* name = gdk_atom_name(atoms[i]);
    line += (i == 0 ? "" : " ") + std::string(name);
    g_free(name);
  }
  answer(line);
}

void on_hint(GtkClipboard*, GtkSelectionData* data, gpointer) {
  const gint length = gtk_selection_data_get_length(data);
  const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
  answer("hint=" + (length > 0 ? std::string(bytes, static_cast<std::size_t>(length)) : std::string()));
}

void owner() {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  const Window window = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
  answer(window == None ? "owner=none" : "owner=some");
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* raw = nullptr;
  if (g_io_channel_read_line(channel, &raw, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  std::string line(raw);
  g_free(raw);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (line == "text") {
    gtk_clipboard_request_text(clipboard(), on_text, nullptr);
  } else if (line == "targets") {
    gtk_clipboard_request_targets(clipboard(), on_targets, nullptr);
  } else if (line == "hint") {
    gtk_clipboard_request_contents(clipboard(), gdk_atom_intern_static_string("x-kde-passwordManagerHint"), on_hint,
                                   nullptr);
  } else if (line == "owner") {
    owner();
  } else if (line.starts_with("take ")) {
    const std::string text = line.substr(5);
    gtk_clipboard_set_text(clipboard(), text.c_str(), static_cast<gint>(text.size()));
    answer("taken");
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, nullptr);
  answer("ready");
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}
