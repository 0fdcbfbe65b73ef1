// The context-menu filter over made-up menus: what each target keeps, the
// moreTools submenu, separators, exact names, and failures part-way.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "context_menu/filter.hpp"

namespace vorn::desktop::context_menu {
namespace {

// children matters for submenus only, and separators carry an empty name.
struct Item {
  ItemKind kind = ItemKind::other;
  std::string name;
  std::vector<Item> children;
};

Item sep() { return Item{ItemKind::separator, "", {}}; }
Item cmd(std::string name) { return Item{ItemKind::other, std::move(name), {}}; }
Item sub(std::string name, std::vector<Item> children) { return Item{ItemKind::submenu, std::move(name), std::move(children)}; }

// A menu level over a vector; fail_remove_at makes the n-th removal fail.
class FakeItems final : public MenuItems {
 public:
  // Keeps a reference, so the filter edits the caller's vector in place and the test can inspect
  // it afterwards. The vector must outlive this object.
  FakeItems(std::vector<Item>& items, std::optional<int> fail_remove_at = std::nullopt)
      : items_(items), fail_remove_at_(fail_remove_at) {}
  // The size is read afresh on each call, so it shrinks with every removal. kind, name and
  // children use at(), which throws if the filter runs past the end.
  Result<std::size_t, std::string> count() override { return items_.size(); }
  Result<ItemKind, std::string> kind(std::size_t i) override { return items_.at(i).kind; }
  Result<std::string, std::string> name(std::size_t i) override { return items_.at(i).name; }
  // The child level refers to the vector inside item i, so it must be finished with before this
  // level removes anything, as erase moves the later items. fail_remove_at is not passed down:
  // removals in a submenu succeed.
  Result<std::unique_ptr<MenuItems>, std::string> children(std::size_t i) override {
    return std::make_unique<FakeItems>(items_.at(i).children);
  }
  Result<void, std::string> remove(std::size_t i) override {
    // Counting starts at 0, so a value of 1 fails the second removal. The failing call returns
    // before the erase and leaves the menu as it was.
    if (fail_remove_at_ && removals_++ == *fail_remove_at_) return std::unexpected(std::string("remove failed"));
    // Later items move down by one, so a forward walk must look at the same index again after a
    // removal.
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
    return {};
  }

 private:
  std::vector<Item>& items_;
  std::optional<int> fail_remove_at_;
  int removals_ = 0;
};

// Writes a menu as one line so that a whole tree can be compared at once: copy, a separator and
// moreTools holding emoji become "copy | moreTools[emoji]".
std::string describe(const std::vector<Item>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += " ";
    if (item.kind == ItemKind::separator) {
      out += "|";
    } else {
      out += item.name;
      if (item.kind == ItemKind::submenu) {
        out += '[';
        out += describe(item.children);
        out += ']';
      }
    }
  }
  return out;
}

// Mixes navigation, editing, print and inspect entries in four groups and ends on a separator, so
// filtering leaves separators with nothing on one side.
std::vector<Item> webview_menu() {
  return {cmd("back"),  cmd("forward"), cmd("reload"), sep(),         cmd("cut"),    cmd("copy"),
          cmd("paste"), cmd("pasteAsPlainText"), cmd("undo"), cmd("redo"), cmd("delete"), sep(),
          cmd("selectAll"), cmd("emoji"), cmd("spellCheck"), cmd("voiceTyping"), cmd("inputMethods"),
          cmd("writingDirection"), cmd("pasteAndMatchStyle"), sep(), cmd("print"), cmd("inspectElement"), sep()};
}

// In "page text with a selection" just copy and selectAll pass. Of the four separators, the first
// now leads, the last two trail, and the one between the two survives, giving "copy | selectAll".
// The result is false when nothing is left, whether the menu began empty, held separators alone or
// lost its last command.
TEST(FilterContextMenu, keeps_what_the_target_allows) {
  struct Case {
    const char* name;
    std::vector<Item> menu;
    bool editable;
    bool selection;
    std::string left;
    bool remains;
  };
  const Case cases[] = {
      {"page text, nothing selected", webview_menu(), false, false, "selectAll", true},
      {"page text with a selection", webview_menu(), false, true, "copy | selectAll", true},
      {"input field", webview_menu(), true, false,
       "cut copy paste pasteAsPlainText undo redo delete | selectAll emoji spellCheck voiceTyping inputMethods "
       "writingDirection pasteAndMatchStyle",
       true},
      {"an unknown name goes, inspect goes", {cmd("copy"), cmd("lookUp"), cmd("inspect"), cmd("inspectAccessibility")},
       true, true, "copy", true},
      {"names are compared exactly", {cmd("Copy"), cmd("SelectAll"), cmd("selectall"), cmd("selectAll")}, true, true,
       "selectAll", true},
      {"a menu that loses everything", {cmd("back"), sep(), cmd("inspectElement")}, false, false, "", false},
      {"only separators", {sep(), sep(), sep()}, true, true, "", false},
      {"leading, doubled and trailing separators", {sep(), cmd("copy"), sep(), sep(), cmd("paste"), sep(), sep()},
       true, false, "copy | paste", true},
      {"separators stranded by removals", {cmd("copy"), sep(), cmd("reload"), sep(), cmd("print"), sep()}, false,
       true, "copy", true},
      {"an empty menu", {}, true, true, "", false},
  };
  // Copied on purpose: the filter changes the menu, while the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    FakeItems items(c.menu);
    auto remains = filter_context_menu(items, c.editable, c.selection, true);
    // Must be an ASSERT, since the next line reads the value.
    ASSERT_TRUE(remains.has_value());
    EXPECT_EQ(*remains, c.remains);
    EXPECT_EQ(describe(c.menu), c.left);
  }
}

// A top-level moreTools is filtered inside first and kept if a command remains: inspectElement
// goes, the separator then leads and goes too, leaving "moreTools[emoji]". Other submenus are
// judged by name without looking inside, so inputMethods keeps its unlisted "x" while share goes
// although its copy would be allowed.
TEST(FilterContextMenu, more_tools_survives_only_editable_with_a_surviving_child) {
  struct Case {
    const char* name;
    std::vector<Item> menu;
    bool editable;
    bool top_level;
    std::string left;
  };
  const Case cases[] = {
      {"editable with an editing child", {sub("moreTools", {cmd("inspectElement"), sep(), cmd("emoji")})}, true,
       true, "moreTools[emoji]"},
      {"editable, children all removed", {sub("moreTools", {cmd("print"), sep(), cmd("inspectElement")})}, true, true,
       ""},
      {"editable, children only separators", {sub("moreTools", {sep(), sep()})}, true, true, ""},
      {"not editable", {sub("moreTools", {cmd("copy"), cmd("selectAll")}), cmd("selectAll")}, false, true,
       "selectAll"},
      {"below the top level", {sub("moreTools", {cmd("emoji")})}, true, false, ""},
      {"another submenu is judged by name", {sub("share", {cmd("copy")}), sub("inputMethods", {cmd("x")})}, true,
       true, "inputMethods[x]"},
      {"moreTools that is no submenu", {cmd("moreTools"), cmd("copy")}, true, true, "copy"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    FakeItems items(c.menu);
    ASSERT_TRUE(filter_context_menu(items, c.editable, false, c.top_level).has_value());
    EXPECT_EQ(describe(c.menu), c.left);
  }
}

// "back" is removed, then removing "forward" fails. "reload" would have been next but is still
// there, so the walk goes from front to back, stops at the first error and undoes nothing. The
// error text is passed on unchanged.
TEST(FilterContextMenu, a_failure_stops_the_filter_and_keeps_earlier_removals) {
  std::vector<Item> menu = {cmd("back"), cmd("forward"), cmd("copy"), cmd("reload")};
  FakeItems items(menu, 1);  // the second removal fails
  auto remains = filter_context_menu(items, false, true, true);
  ASSERT_FALSE(remains.has_value());
  EXPECT_EQ(remains.error(), "remove failed");
  EXPECT_EQ(describe(menu), "forward copy reload");
}

// The flags are editable, then selection. selectAll needs neither, copy needs one of them, and
// paste needs an editable target, so a selection alone is not enough.
TEST(Allowed, follows_the_allow_list) {
  EXPECT_TRUE(allowed("selectAll", false, false));
  EXPECT_FALSE(allowed("copy", false, false));
  EXPECT_TRUE(allowed("copy", false, true));
  EXPECT_TRUE(allowed("copy", true, false));
  EXPECT_FALSE(allowed("paste", false, true));
  EXPECT_TRUE(allowed("paste", true, false));
  EXPECT_FALSE(allowed("moreTools", true, true));  // only as a top-level submenu with a surviving child
  EXPECT_FALSE(allowed("inspectElement", true, true));
  // Separators have an empty name in these menus, so they have to be recognised by kind before
  // names are judged.
  EXPECT_FALSE(allowed("", true, true));
}

}  // namespace
}  // namespace vorn::desktop::context_menu
