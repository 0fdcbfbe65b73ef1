#pragma once

// The filter on the webview's "context-menu" signal (WebKitGTK).

#include "framework/log.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitContextMenu WebKitContextMenu;
typedef struct _WebKitHitTestResult WebKitHitTestResult;

namespace vorn::desktop::context_menu {

inline constexpr std::string_view kLogTarget = "vorn_desktop_lib::context_menu";

// Installs the filter for the webview's life. A failure is logged; the webview
// then keeps its default menu.
void install_context_menu_filter(WebKitWebView* view, fw::LogSink log);

// Filters one menu for the target under the pointer; true when nothing but
// separators remains and the menu must not be shown. Failures are logged and the
// menu shows as far as it was filtered.
bool on_context_menu_requested(WebKitContextMenu* menu, WebKitHitTestResult* target, const fw::LogSink& log);

}  // namespace vorn::desktop::context_menu
