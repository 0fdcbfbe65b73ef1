// The adapter over real WebKitGTK menu objects: stock actions map to the
// allow-list's names, the hit-test target decides editable and selection, and an
// emptied menu is suppressed.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "context_menu/webkit_menu.hpp"

// GTK and WebKit keep caches and type data until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  // The leak checker looks this function up by its exact name, hence the C linkage. Each line is
  // one pattern, matched against the frames of a leak's allocation stack, and the list holds for
  // the whole test program.
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libfontconfig.so\nleak:libdbus-1.so\n"
         "leak:libatk-bridge-2.0.so\nleak:libatspi.so\nleak:libcairo.so\nleak:libpango-1.0.so\n";
}

namespace vorn::desktop::context_menu {
namespace {

class WebKitMenu : public ::testing::Test {
 protected:
  // gtk_init_check reports a missing display by returning false, where gtk_init would end the
  // process. Skipping in SetUp also keeps the test body from running, so no menu is created
  // without GTK.
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  }
};

// NO_ACTION stands for a separator in these lists. The caller owns the returned menu and must
// unref it; the items start with floating references that the menu takes over, so they need no
// unref of their own.
WebKitContextMenu* menu_of(std::initializer_list<WebKitContextMenuAction> actions) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (auto action : actions) {
    webkit_context_menu_append(menu, action == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                         ? webkit_context_menu_item_new_separator()
                                         : webkit_context_menu_item_new_from_stock_action(action));
  }
  return menu;
}

// The context flags are handed over as a construction property, and the nullptr ends the property
// list. The caller owns the result.
WebKitHitTestResult* target(guint context) {
  return WEBKIT_HIT_TEST_RESULT(g_object_new(WEBKIT_TYPE_HIT_TEST_RESULT, "context", context, nullptr));
}

// The list belongs to the menu and must not be freed here. Separators read back as NO_ACTION, so
// the result can be compared with lists written for menu_of.
std::vector<WebKitContextMenuAction> actions_of(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuAction> out;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    out.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(l->data)));
  }
  return out;
}

TEST_F(WebKitMenu, filters_by_target_and_suppresses_an_empty_menu) {
  std::vector<std::string> logged;
  // Collects whatever the filter logs; the test ends by requiring that ordinary filtering logged
  // nothing.
  fw::LogSink log = [&](std::string_view, fw::LogLevel, std::string_view m) { logged.emplace_back(m); };
  const auto sep = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
  struct Case {
    const char* name;
    guint context;
    std::vector<WebKitContextMenuAction> left;
    bool suppressed;
  };
  const Case cases[] = {
      {"document, no selection", WEBKIT_HIT_TEST_RESULT_CONTEXT_DOCUMENT, {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}, false},
      {"selection", WEBKIT_HIT_TEST_RESULT_CONTEXT_DOCUMENT | WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION,
       {WEBKIT_CONTEXT_MENU_ACTION_COPY, sep, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}, false},
      {"editable", WEBKIT_HIT_TEST_RESULT_CONTEXT_EDITABLE,
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, WEBKIT_CONTEXT_MENU_ACTION_DELETE, sep,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new menu because the filter removes items from it in place. With no
    // selection, everything but SELECT_ALL goes, and the separators around it go as well.
    WebKitContextMenu* menu =
        menu_of({WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, sep,
                 WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                 WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, WEBKIT_CONTEXT_MENU_ACTION_DELETE, sep,
                 WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, sep,
                 WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, sep});
    WebKitHitTestResult* hit = target(c.context);
    // True tells WebKit not to show the menu, so it is expected only when no command is left.
    EXPECT_EQ(on_context_menu_requested(menu, hit, log), c.suppressed);
    EXPECT_EQ(actions_of(menu), c.left);
    // Released only after the remaining items have been read from the menu.
    g_object_unref(hit);
    g_object_unref(menu);
  }
  {
    SCOPED_TRACE("nothing left");
    // Both commands are refused, which strands the separator, so the menu ends up empty and is
    // suppressed.
    WebKitContextMenu* menu = menu_of({WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, sep, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT});
    WebKitHitTestResult* hit = target(WEBKIT_HIT_TEST_RESULT_CONTEXT_DOCUMENT);
    EXPECT_TRUE(on_context_menu_requested(menu, hit, log));
    EXPECT_TRUE(actions_of(menu).empty());
    g_object_unref(hit);
    g_object_unref(menu);
  }
  EXPECT_TRUE(logged.empty());
}

TEST_F(WebKitMenu, a_missing_webview_is_logged_and_changes_nothing) {
  std::vector<std::string> logged;
  // The sink checks target and level as the message arrives. A sink that was never called would
  // pass those checks, so the collected messages are compared afterwards.
  install_context_menu_filter(nullptr, [&](std::string_view target_name, fw::LogLevel level, std::string_view m) {
    EXPECT_EQ(target_name, kLogTarget);
    EXPECT_EQ(level, fw::LogLevel::error);
    logged.emplace_back(m);
  });
  // Demands exactly one message, compared word for word, so rewording it in the adapter means
  // changing it here.
  EXPECT_EQ(logged, std::vector<std::string>{"could not install WebView2 context-menu filter: no webview"});
}

}  // namespace
}  // namespace vorn::desktop::context_menu
