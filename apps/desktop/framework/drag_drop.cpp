// Files dragged onto a window from another program are taken by the host: the page
// hears of them as events (enter with the paths, over, drop with the paths, leave)
// and the webview never sees the drop, so it never navigates to a file. Drags that
// start inside the program, and drags without files, stay the page's own.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "framework/core.hpp"
#include "framework/js_text.hpp"

namespace vorn::fw::detail {

namespace {

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

// From another program, offering a list of files.
bool is_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr; target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list()) return true;
  }
  return false;
}

std::string position_json(const DragState& drag) {
  return "{\"x\":" + std::to_string(drag.x) + ",\"y\":" + std::to_string(drag.y) + "}";
}

std::string paths_json(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ',';
    out += json_quote(valid_utf8(paths[i]));
  }
  return out + "]";
}

void emit_to_page(WindowState& state, std::string_view event, const std::string& payload) {
  state.core->deliver_event(event, payload, state.config.label);
}

void remember_position(WindowState& state, gint x, gint y) {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(state.view));
  state.drag.x = std::int64_t{x} * scale;
  state.drag.y = std::int64_t{y} * scale;
}

void cancel_pending_leave(DragState& drag) {
  if (drag.leave_source != 0) g_source_remove(drag.leave_source);
  drag.leave_source = 0;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& state = *static_cast<WindowState*>(data);
  if (!is_file_drag(context)) return FALSE;
  cancel_pending_leave(state.drag);
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  remember_position(state, x, y);
  if (!state.drag.entered) {
    // The enter event carries the paths: it goes out when they arrive.
    state.drag.entered = true;
    state.drag.paths_known = false;
    gtk_drag_get_data(widget, context, uri_list(), time);
  } else if (state.drag.paths_known) {
    emit_to_page(state, kDragOverEvent, "{\"position\":" + position_json(state.drag) + "}");
  }
  return TRUE;
}

gboolean emit_leave(gpointer data) {
  auto& state = *static_cast<WindowState*>(data);
  state.drag.leave_source = 0;
  const bool announced = state.drag.paths_known;
  state.drag = DragState{};
  if (announced) emit_to_page(state, kDragLeaveEvent, "null");
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto& state = *static_cast<WindowState*>(data);
  if (!is_file_drag(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave just before every drop: wait to see whether a drop follows.
  cancel_pending_leave(state.drag);
  state.drag.leave_source = g_idle_add(&emit_leave, &state);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& state = *static_cast<WindowState*>(data);
  if (!is_file_drag(context)) return FALSE;
  cancel_pending_leave(state.drag);
  remember_position(state, x, y);
  state.drag.dropping = true;
  gtk_drag_get_data(widget, context, uri_list(), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
  auto& state = *static_cast<WindowState*>(data);
  if (!is_file_drag(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
      // Only local files have a path; other addresses in the list are not files.
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  const std::string payload = "{\"paths\":" + paths_json(paths) + ",\"position\":" + position_json(state.drag) + "}";
  if (state.drag.dropping) {
    state.drag = DragState{};
    emit_to_page(state, kDragDropEvent, payload);
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    return;
  }
  if (state.drag.entered && !state.drag.paths_known) {
    state.drag.paths_known = true;
    emit_to_page(state, kDragEnterEvent, payload);
  }
}

}  // namespace

void take_file_drops(WindowState& state) {
  GtkWidget* view = GTK_WIDGET(state.view);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), &state);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), &state);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), &state);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), &state);
}

void forget_file_drops(WindowState& state) { cancel_pending_leave(state.drag); }

}  // namespace vorn::fw::detail
