#pragma once
// Menus as pages build them: a tree of nodes that any thread may change and that the backend
// shows as native menus (a window's menu bar, a pop-up menu, a tray icon's menu; backend.hpp),
// kept in step with the tree. The backend reads the tree on the main thread and calls
// activate() there.
#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/image.hpp"
#include "platform/shell/shell.hpp"

namespace velkora::shell {

enum class MenuKind { Menu, Submenu, Item, Check, Icon, Predefined };

// Items whose action the shell supplies.
enum class PredefinedItem {
  Separator,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  CloseWindow,
  Minimize,
  Maximize,
  Fullscreen,
  Quit
};

std::string_view menu_kind_name(MenuKind kind);
std::optional<PredefinedItem> predefined_item_from_name(std::string_view name);
std::string_view predefined_item_name(PredefinedItem item);
// The text shown for a predefined item that was given none.
std::string_view predefined_item_text(PredefinedItem item);

// A key combination as pages write it ("CmdOrCtrl+Shift+Q", "Alt+F4") in the backend's
// accelerator syntax ("<Control><Shift>q"); the error names what is wrong.
std::expected<std::string, std::string> parse_accelerator(std::string_view text);

// How deep items may nest below a menu; also the bound of every walk over a tree.
constexpr std::size_t kMaxMenuDepth = 32;

// A node belongs to one parent at most, so a tree has as many places as nodes, and every walk
// over it (and every native menu built from it) is linear in the nodes a page made.
class MenuNode {
 public:
  MenuNode(MenuKind kind, std::string id, std::optional<PredefinedItem> predefined = std::nullopt)
      : kind_(kind), id_(std::move(id)), predefined_(predefined) {}
  MenuNode(const MenuNode&) = delete;
  MenuNode& operator=(const MenuNode&) = delete;
  ~MenuNode();

  MenuKind kind() const { return kind_; }
  const std::string& id() const { return id_; }
  std::optional<PredefinedItem> predefined() const { return predefined_; }
  bool holds_items() const { return kind_ == MenuKind::Menu || kind_ == MenuKind::Submenu; }

  std::string text() const;
  void set_text(std::string text);
  bool enabled() const;
  void set_enabled(bool enabled);
  bool checked() const;
  void set_checked(bool checked);
  // As the page wrote it, and in the backend's syntax.
  std::optional<std::string> accelerator() const;
  std::optional<std::string> native_accelerator() const;
  void set_accelerator(std::optional<std::string> text, std::optional<std::string> native);
  std::shared_ptr<const RgbaImage> icon() const;
  void set_icon(std::shared_ptr<const RgbaImage> icon);

  std::vector<std::shared_ptr<MenuNode>> children() const;
  std::size_t size() const;
  // Refuses items into a node that holds none, a menu as an item, a position past the end, an
  // item that holds this node (a menu inside itself), an item already in a menu (this one too)
  // and items nesting deeper than kMaxMenuDepth. All items go in, or none.
  std::expected<void, std::string> insert(std::size_t position, std::vector<std::shared_ptr<MenuNode>> items);
  // False when `item` is not a direct child. A removed item may go into a menu again.
  bool remove(const MenuNode& item);
  // Null when `position` is past the end.
  std::shared_ptr<MenuNode> remove_at(std::size_t position);

  // Set before the node is shared; runs on the main thread when the user picks the item.
  void set_on_activate(std::function<void(MenuNode&)> fn) { on_activate_ = std::move(fn); }
  // Backend: the user picked the item. A check item has been toggled: `checked` is its new
  // state, recorded without another change notice.
  void activate(std::optional<bool> checked = std::nullopt);

 private:
  std::size_t depth_locked() const;
  void update_height_locked();
  void release_locked(MenuNode& child);

  const MenuKind kind_;
  const std::string id_;
  const std::optional<PredefinedItem> predefined_;
  // Under the menus' one lock.
  std::string text_;
  bool enabled_ = true;
  bool checked_ = false;
  std::optional<std::string> accelerator_;
  std::optional<std::string> native_accelerator_;
  std::shared_ptr<const RgbaImage> icon_;
  std::vector<std::shared_ptr<MenuNode>> children_;
  MenuNode* parent_ = nullptr;  // cleared when the parent goes
  // The levels of items below this node, and how many children have each height, so a change
  // updates the heights above it in steps bounded by the depth, never by the tree's size.
  std::size_t height_ = 0;
  std::array<std::size_t, kMaxMenuDepth + 1> child_heights_{};
  std::function<void(MenuNode&)> on_activate_;
};

// Where a pop-up menu opens: logical pixels from the top left of the window's web view.
struct MenuPosition {
  double x = 0;
  double y = 0;
};

// For a backend that shows trees: `changed` runs on any thread after any node has changed (never
// under the lock), until the returned subscription is dropped. Each backend subscribes its own.
[[nodiscard]] std::shared_ptr<void> watch_menu_changes(std::function<void()> changed);

// The menu bar every window has until a page sets one: the application's menu with Quit
// (CmdOrCtrl+Q) and Edit (Undo, Redo, Cut, Copy, Paste, Select All with their usual keys). Texts
// mark their mnemonic with '_' ("_Edit"; "__" for a '_' itself); the backend acts the items
// itself, the edit items on the window's web view. A new tree at each call.
std::shared_ptr<MenuNode> default_menu(std::string_view app_name);
// A text of default_menu as shown where mnemonics are not used: "Cu_t" -> "Cut", "a__b" -> "a_b".
std::string without_mnemonic(std::string_view text);

}  // namespace velkora::shell
