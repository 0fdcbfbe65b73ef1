/*
 * Connects WebKitGTK's "context-menu" signal to the toolkit-neutral filter. The signal handler
 * passes the menu and the hit-test result to on_context_menu_requested, which wraps the menu in
 * WebKitItems, lets filter_context_menu edit it in place and turns the outcome into show or
 * suppress. WebKitItems translates stock actions into the names the filter knows, so the two lists
 * of names have to agree. The log sink is allocated once per installed handler and freed together
 * with it.
 */
#include "context_menu/webkit_menu.hpp"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "context_menu/filter.hpp"

namespace vorn::desktop::context_menu {

namespace {

// The webview's stock actions under the names the allow-list uses; actions
// without a counterpart (and the program's own items) get no name and go.
std::string name_of(WebKitContextMenuAction action) {
  // A name missing from the filter's list removes its action. No action maps to "moreTools", so
  // with this adapter a submenu is kept or removed whole, by the name of its own stock action.
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY: return "copy";
    case WEBKIT_CONTEXT_MENU_ACTION_CUT: return "cut";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return "paste";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT: return "pasteAsPlainText";
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE: return "delete";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return "selectAll";
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI: return "emoji";
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS: return "inputMethods";
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE: return "writingDirection";
    // The spelling and grammar actions share one name, so they stay or go together.
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR: return "spellCheck";
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT: return "inspectElement";
    default: return "";
  }
}

// Adapts one WebKitContextMenu level to MenuItems. It looks items up by position on every call and
// caches none, so indexes stay right after a removal.
class WebKitItems final : public MenuItems {
 public:
  explicit WebKitItems(WebKitContextMenu* menu) : menu_(menu) {}

  Result<std::size_t, std::string> count() override { return webkit_context_menu_get_n_items(menu_); }

  Result<ItemKind, std::string> kind(std::size_t index) override {
    auto found = at(index);
    if (!found) return std::unexpected(found.error());
    WebKitContextMenuItem* item = *found;
    // Separators are ruled out first because the filter treats them apart and never asks for their
    // name.
    if (webkit_context_menu_item_is_separator(item)) return ItemKind::separator;
    if (webkit_context_menu_item_get_submenu(item) != nullptr) return ItemKind::submenu;
    return ItemKind::other;
  }

  Result<std::string, std::string> name(std::size_t index) override {
    auto found = at(index);
    if (!found) return std::unexpected(found.error());
    return name_of(webkit_context_menu_item_get_stock_action(*found));
  }

  Result<std::unique_ptr<MenuItems>, std::string> children(std::size_t index) override {
    auto found = at(index);
    if (!found) return std::unexpected(found.error());
    WebKitContextMenu* submenu = webkit_context_menu_item_get_submenu(*found);
    if (submenu == nullptr) return std::unexpected(std::string("the item has no submenu"));
    return std::make_unique<WebKitItems>(submenu);
  }

  Result<void, std::string> remove(std::size_t index) override {
    auto found = at(index);
    if (!found) return std::unexpected(found.error());
    webkit_context_menu_remove(menu_, *found);
    return {};
  }

 private:
  // Turns the null that WebKit returns for a position outside the menu into an error, so the
  // callers can use the item without a check of their own.
  Result<WebKitContextMenuItem*, std::string> at(std::size_t index) {
    auto* item = webkit_context_menu_get_item_at_position(menu_, static_cast<guint>(index));
    if (item == nullptr) return std::unexpected("no menu item at " + std::to_string(index));
    return item;
  }

  // Borrowed: the adapter takes no reference, so the menu must outlive it. That holds here, as the
  // adapter is used only while the signal is being handled.
  WebKitContextMenu* menu_;
};

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* target,
                         gpointer data) {
  // TRUE tells WebKit that the signal was handled and no menu is to appear; FALSE lets the menu
  // show with the edits made to it. The cast must match the type allocated in
  // install_context_menu_filter.
  return on_context_menu_requested(menu, target, *static_cast<fw::LogSink*>(data)) ? TRUE : FALSE;
}

}  // namespace

bool on_context_menu_requested(WebKitContextMenu* menu, WebKitHitTestResult* target, const fw::LogSink& sink) {
  // An empty sink is allowed and simply drops the message.
  auto log = [&](std::string_view target_name, fw::LogLevel level, const std::string& message) {
    if (sink) sink(target_name, level, message);
  };
  if (menu == nullptr || target == nullptr) {
    log(kLogTarget, fw::LogLevel::error, "could not filter WebView2 context menu: the event carries no menu or target");
    return false;
  }
  const bool editable = webkit_hit_test_result_context_is_editable(target);
  const bool has_selection = webkit_hit_test_result_context_is_selection(target);
  WebKitItems items(menu);
  auto remains = filter_context_menu(items, editable, has_selection, true);
  if (!remains) {
    log(kLogTarget, fw::LogLevel::error, "could not filter WebView2 context menu: " + remains.error());
    // False means "show", so a filter error leaves the user with a partly filtered menu instead of
    // none.
    return false;
  }
  return !*remains;
}

void install_context_menu_filter(WebKitWebView* view, fw::LogSink log) {
  // Null is tested before the type check, and the sink may be empty here too.
  if (view == nullptr || !WEBKIT_IS_WEB_VIEW(view)) {
    if (log) log(kLogTarget, fw::LogLevel::error, "could not install WebView2 context-menu filter: no webview");
    return;
  }
  // The sink lives as long as the webview: the handler stays for its whole life.
  g_signal_connect_data(view, "context-menu", G_CALLBACK(on_context_menu), new fw::LogSink(std::move(log)),
                        [](gpointer data, GClosure*) { delete static_cast<fw::LogSink*>(data); },
                        static_cast<GConnectFlags>(0));
}

}  // namespace vorn::desktop::context_menu
