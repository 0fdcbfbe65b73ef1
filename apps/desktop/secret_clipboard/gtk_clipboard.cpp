#include "secret_clipboard/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <future>
#include <memory>
#include <utility>

namespace vorn::desktop::secret_clipboard {
namespace {

constexpr guint kTextInfo = 0;
constexpr guint kHintInfo = 1;

// The selection as this process holds it. Main thread only.
struct Selection {
  bool open = false;  // a write or clear of ours holds the clipboard
  bool hint = false;  // the text set next is marked as a secret
  SecretText kept;    // answers requests while we own the selection
};

Selection& selection() {
  static Selection held;
  return held;
}

std::atomic<std::uint32_t> g_sequence{0};

GtkClipboard* clipboard() { return gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD); }

void answer_request(GtkClipboard* /*clipboard*/, GtkSelectionData* data, guint info, gpointer /*user_data*/) {
  static const guchar kNothing[] = "";
  static const guchar kSecret[] = "secret";
  const GdkAtom target = gtk_selection_data_get_target(data);
  if (info == kHintInfo) {
    gtk_selection_data_set(data, target, 8, kSecret, sizeof kSecret - 1);
    return;
  }
  const SecretText& text = selection().kept;
  const guchar* bytes = text.empty() ? kNothing : text.bytes().data();
  gtk_selection_data_set(data, target, 8, bytes, static_cast<gint>(text.size()));
}

// GTK's report that our content is no longer the selection's: another program took
// it, or we gave it up.
void ownership_lost(GtkClipboard* /*clipboard*/, gpointer /*user_data*/) {
  selection().kept.release();
  g_sequence.fetch_add(1);
}

// Whether the X server has a window of this process as the selection's owner. GDK
// knows other programs' windows too (those that asked us for the selection), as
// foreign windows.
bool owned_here() {
  GdkWindow* owner = gdk_selection_owner_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
  return owner != nullptr && gdk_window_get_window_type(owner) != GDK_WINDOW_FOREIGN;
}

// Runs `work` on the main thread and waits for its result; false when the main loop
// dropped it unrun (the program is ending).
template <class Work>
bool on_main(const fw::AppHandle& app, Work work) {
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> result = done->get_future();
  // The promise lives only in the posted work, so dropping that work breaks it.
  app.post_to_main([done = std::move(done), &work] { done->set_value(work()); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return false;
  }
}

}  // namespace

bool GtkClipboardBackend::open() {
  return on_main(app_, [] {
    Selection& held = selection();
    if (gdk_display_get_default() == nullptr || held.open) return false;
    held.open = true;
    return true;
  });
}

bool GtkClipboardBackend::empty() {
  return on_main(app_, [] {
    Selection& held = selection();
    if (!held.open) return false;
    // The owner is asked of the X server, not of GTK's record: another program may
    // have taken the selection a moment ago, before its notice reached us, and its
    // content must stay. gtk_clipboard_clear clears only a content of this process;
    // ownership_lost follows at once.
    if (owned_here()) gtk_clipboard_clear(clipboard());
    held.kept.release();
    return true;
  });
}

bool GtkClipboardBackend::set_privacy_marks() {
  return on_main(app_, [] {
    Selection& held = selection();
    if (!held.open) return false;
    held.hint = true;
    return true;
  });
}

bool GtkClipboardBackend::set_text(SecretText text) {
  return on_main(app_, [&text] {
    Selection& held = selection();
    if (!held.open) return false;
    GtkTargetEntry targets[] = {
        {const_cast<gchar*>("UTF8_STRING"), 0, kTextInfo},
        {const_cast<gchar*>("text/plain;charset=utf-8"), 0, kTextInfo},
        {const_cast<gchar*>("x-kde-passwordManagerHint"), 0, kHintInfo},
    };
    const guint count = held.hint ? 3 : 2;
    // Taking the selection ends our earlier content first (its ownership_lost), so
    // the new copy is kept only afterwards.
    if (!gtk_clipboard_set_with_data(clipboard(), targets, count, answer_request, ownership_lost, nullptr)) {
      return false;
    }
    held.kept = std::move(text);
    g_sequence.fetch_add(1);
    return true;
  });
}

void GtkClipboardBackend::close() {
  on_main(app_, [] {
    Selection& held = selection();
    held.open = false;
    held.hint = false;
    return true;
  });
}

std::uint32_t GtkClipboardBackend::sequence_number() { return g_sequence.load(); }

}  // namespace vorn::desktop::secret_clipboard
