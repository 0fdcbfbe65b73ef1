/*
 * Cuts one menu level down in two passes. The first removes the items that allowed refuses,
 * looking inside a "moreTools" submenu only at the top level of an editable target; the second
 * tidies the separators. Both track the count themselves and advance the index only past an item
 * that stays, relying on a removal to move the later items down by one.
 */
#include "context_menu/filter.hpp"

#include <array>

namespace vorn::desktop::context_menu {

namespace {

constexpr std::array<std::string_view, 12> kEditingItems = {
    "cut",      "undo",        "redo",         "paste",            "emoji",            "delete",
    "spellCheck", "voiceTyping", "inputMethods", "pasteAsPlainText", "writingDirection", "pasteAndMatchStyle"};

}  // namespace

bool allowed(std::string_view name, bool editable, bool has_selection) {
  // A prefix test made before the others, so "inspectElement" is refused whatever the flags.
  if (name.starts_with("inspect")) return false;
  if (name == "selectAll") return true;
  if (name == "copy") return editable || has_selection;
  // The names below change text, so a selection alone does not keep them.
  if (!editable) return false;
  for (auto item : kEditingItems) {
    if (name == item) return true;
  }
  return false;
}

Result<bool, std::string> filter_context_menu(MenuItems& items, bool editable, bool has_selection, bool top_level) {
  auto counted = items.count();
  if (!counted) return std::unexpected(counted.error());
  std::size_t count = *counted;
  for (std::size_t i = 0; i < count;) {
    const auto kind = items.kind(i);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == ItemKind::separator) {
      ++i;
      continue;
    }
    const auto name = items.name(i);
    if (!name) return std::unexpected(name.error());
    bool keep = false;
    if (*kind == ItemKind::submenu && top_level && editable && *name == "moreTools") {
      auto children = items.children(i);
      if (!children) return std::unexpected(children.error());
      // Passing false for top_level stops the descent at one level: a "moreTools" nested in this
      // one goes to allowed, which refuses it. The submenu itself stays only if a real item is
      // left in it.
      const auto child_remains = filter_context_menu(**children, true, has_selection, false);
      if (!child_remains) return std::unexpected(child_remains.error());
      keep = *child_remains;
    } else {
      keep = allowed(*name, editable, has_selection);
    }
    if (keep) {
      ++i;
      continue;
    }
    if (auto removed = items.remove(i); !removed) return std::unexpected(removed.error());
    --count;
  }

  // Separators: none before the first item, never two in a row, none at the end.
  bool any_item = false;
  bool last_kept_separator = false;
  for (std::size_t i = 0; i < count;) {
    const auto kind = items.kind(i);
    if (!kind) return std::unexpected(kind.error());
    if (*kind != ItemKind::separator) {
      any_item = true;
      last_kept_separator = false;
      ++i;
    } else if (!any_item || last_kept_separator) {
      if (auto removed = items.remove(i); !removed) return std::unexpected(removed.error());
      --count;
    } else {
      last_kept_separator = true;
      ++i;
    }
  }
  // At most one separator can trail, as doubles are already gone. For separator, cut, separator,
  // separator, copy, separator, the loop drops the first and the second of the pair, and this
  // drops the last, leaving cut, separator, copy.
  if (count > 0 && last_kept_separator) {
    if (auto removed = items.remove(count - 1); !removed) return std::unexpected(removed.error());
  }
  return any_item;
}

}  // namespace vorn::desktop::context_menu
