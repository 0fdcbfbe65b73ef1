#pragma once

// The context-menu filter: the webview's menu is cut down to editing commands.
// It works on menu item descriptions behind MenuItems, so the rule does not
// depend on the webview's own menu objects.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vorn::desktop::context_menu {

enum class ItemKind { separator, submenu, other };

// One level of a menu. Every call can fail; the filter stops at the first failure.
class MenuItems {
 public:
  virtual ~MenuItems() = default;
  virtual Result<std::size_t, std::string> count() = 0;
  virtual Result<ItemKind, std::string> kind(std::size_t index) = 0;
  virtual Result<std::string, std::string> name(std::size_t index) = 0;
  virtual Result<std::unique_ptr<MenuItems>, std::string> children(std::size_t index) = 0;
  virtual Result<void, std::string> remove(std::size_t index) = 0;
};

// Whether an item of this name stays at all (names are compared exactly).
[[nodiscard]] bool allowed(std::string_view name, bool editable, bool has_selection);

// Removes what the allow-list does not keep and the separators the removals
// strand. Returns whether an item other than a separator remains. On an error the
// items removed so far stay removed.
Result<bool, std::string> filter_context_menu(MenuItems& items, bool editable, bool has_selection, bool top_level);

}  // namespace vorn::desktop::context_menu
