/*
 * Builds menu trees whose fields and child lists sit under one process-wide mutex, with a registry
 * of backend callbacks that setters, inserts and removals fire after they release that lock.
 * Insert checks cycles, single parenthood and depth before it adopts anything, and it keeps
 * per-node heights current through child_heights_, so the depth check costs steps bounded by the
 * depth, not by the size of the tree. Removal clears the child's parent link and its height counts
 * under the lock, but the last owner of the node is dropped only after the lock is released.
 * Accelerator texts from pages are parsed into the backend's syntax, default_menu builds a stock
 * bar from predefined items, and without_mnemonic strips that bar's underscore markers.
 */
#include "platform/shell/menu.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <utility>

namespace velkora::shell {
namespace {

// One lock for every node: an insert walks up from the parent to check for cycles, and the
// backend reads whole trees. Nothing done under it grows beyond the depth bound and the items
// of the one node changed.
std::mutex& tree_mutex() {
  // Function-local, so it is built on first use whichever thread takes it first.
  static std::mutex mutex;
  return mutex;
}

// Every backend's subscription, held weakly: a backend that goes takes its own with it.
struct Watchers {
  std::mutex mutex;
  std::vector<std::weak_ptr<std::function<void()>>> list;
};

Watchers& watchers() {
  static auto* all = new Watchers;  // menus may change during static destruction
  return *all;
}

void notify_changed() {
  std::vector<std::shared_ptr<std::function<void()>>> live;
  {
    Watchers& all = watchers();
    std::lock_guard lock(all.mutex);
    // Expired subscriptions are pruned on each notice, so the list grows only with backends still
    // subscribed.
    std::erase_if(all.list, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : all.list)
      if (auto fn = weak.lock()) live.push_back(std::move(fn));
  }
  // Callbacks run outside the watchers' lock on strong copies, so a callback may subscribe, drop
  // its subscription or change a menu (which comes back here) without deadlocking; a subscription
  // dropped in the meantime still receives this one call.
  for (const auto& fn : live) (*fn)();
}

struct PredefinedName {
  PredefinedItem item;
  std::string_view name;
  std::string_view text;
};

// One row per PredefinedItem, scanned linearly in both directions: name to item, and item to name
// or text. An item with no row gets empty text from the lookups below.
constexpr std::array<PredefinedName, 12> kPredefined{{
    {PredefinedItem::Separator, "separator", ""},
    {PredefinedItem::Undo, "undo", "Undo"},
    {PredefinedItem::Redo, "redo", "Redo"},
    {PredefinedItem::Cut, "cut", "Cut"},
    {PredefinedItem::Copy, "copy", "Copy"},
    {PredefinedItem::Paste, "paste", "Paste"},
    {PredefinedItem::SelectAll, "select_all", "Select All"},
    {PredefinedItem::CloseWindow, "close_window", "Close Window"},
    {PredefinedItem::Minimize, "minimize", "Minimize"},
    {PredefinedItem::Maximize, "maximize", "Maximize"},
    {PredefinedItem::Fullscreen, "fullscreen", "Toggle Full Screen"},
    {PredefinedItem::Quit, "quit", "Quit"},
}};

std::string lower(std::string_view text) {
  std::string out(text);
  // Each char is cast to unsigned char first, because tolower on a negative value is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Key names pages use, in the backend's key names.
std::optional<std::string> key_name(std::string_view key) {
  // A single character: a letter or digit maps to its lower-case form ("Q" to "q"), listed
  // punctuation maps to its name (',' to "comma"), and anything else is refused.
  if (key.size() == 1) {
    const auto c = static_cast<unsigned char>(key[0]);
    if (std::isalnum(c)) return std::string(1, static_cast<char>(std::tolower(c)));
    static constexpr std::array<std::pair<char, std::string_view>, 13> kPunctuation{{
        {',', "comma"},
        {'.', "period"},
        {'/', "slash"},
        {';', "semicolon"},
        {'\'', "apostrophe"},
        {'[', "bracketleft"},
        {']', "bracketright"},
        {'\\', "backslash"},
        {'`', "grave"},
        {'=', "equal"},
        {'-', "minus"},
        {'+', "plus"},
        {' ', "space"},
    }};
    for (const auto& [ch, name] : kPunctuation)
      if (ch == key[0]) return std::string(name);
    return std::nullopt;
  }
  // Longer names are matched case-insensitively.
  const std::string k = lower(key);
  if (k.size() >= 2 && k[0] == 'f' && std::all_of(k.begin() + 1, k.end(), ::isdigit)) {
    const int n = std::stoi(k.substr(1));
    // "F5" and "f12" give "F5" and "F12"; "F0" and "F25" fall outside 1 to 24, and "F001" is
    // refused by the three-character bound even though stoi reads it as 1.
    if (n >= 1 && n <= 24 && k.size() <= 3) return "F" + std::to_string(n);
    return std::nullopt;
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kNamed{{
      {"enter", "Return"},
      {"return", "Return"},
      {"space", "space"},
      {"tab", "Tab"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"del", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"plus", "plus"},
      {"minus", "minus"},
  }};
  for (const auto& [name, native] : kNamed)
    if (name == k) return std::string(native);
  // Names such as "ArrowUp" map to the same keys as "up", "down", "left" and "right".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kArrows{
      {{"arrowup", "Up"}, {"arrowdown", "Down"}, {"arrowleft", "Left"}, {"arrowright", "Right"}}};
  for (const auto& [name, native] : kArrows)
    if (name == k) return std::string(native);
  return std::nullopt;
}

}  // namespace

std::string_view menu_kind_name(MenuKind kind) {
  switch (kind) {
    case MenuKind::Menu:
      return "menu";
    case MenuKind::Submenu:
      return "submenu";
    case MenuKind::Item:
      return "item";
    case MenuKind::Check:
      return "check";
    case MenuKind::Icon:
      return "icon";
    case MenuKind::Predefined:
      return "predefined";
  }
  // Reached only for a value that is none of the enumerators; such a value is named "item".
  return "item";
}

std::optional<PredefinedItem> predefined_item_from_name(std::string_view name) {
  for (const auto& p : kPredefined)
    if (p.name == name) return p.item;
  return std::nullopt;
}

std::string_view predefined_item_name(PredefinedItem item) {
  for (const auto& p : kPredefined)
    if (p.item == item) return p.name;
  // Empty for an item that has no row in kPredefined.
  return "";
}

std::string_view predefined_item_text(PredefinedItem item) {
  for (const auto& p : kPredefined)
    if (p.item == item) return p.text;
  return "";
}

std::expected<std::string, std::string> parse_accelerator(std::string_view text) {
  const auto invalid = [&](std::string_view why) {
    return std::unexpected("invalid accelerator \"" + std::string(text) + "\": " + std::string(why));
  };
  if (text.empty()) return invalid("it is empty");
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Splits on '+': "Ctrl+Shift+Q" gives Ctrl, Shift and Q. A '+' that ends the text right after a
  // separator is kept as the key, so "Ctrl++" gives Ctrl and "+", and "+" alone gives "+".
  while (true) {
    const std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    // "Ctrl++": the last '+' is the key itself.
    if (plus + 1 == text.size() && plus == start) {
      parts.push_back(text.substr(plus));
      break;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  std::string mods;
  // Each modifier is added once, in the order first seen: "Shift+Ctrl+Shift+A" gives
  // "<Shift><Control>a".
  const auto add = [&](std::string_view mod) {
    if (mods.find(mod) == std::string::npos) mods += mod;
  };
  // Every part but the last is a modifier, matched case-insensitively; CmdOrCtrl and its spellings
  // map to Control, and Cmd, Super and Meta all map to Super.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string m = lower(parts[i]);
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "cmdorcontrol" || m == "commandorctrl" ||
        m == "ctrl" || m == "control")
      add("<Control>");
    else if (m == "cmd" || m == "command" || m == "super" || m == "meta")
      add("<Super>");
    else if (m == "alt" || m == "option")
      add("<Alt>");
    else if (m == "shift")
      add("<Shift>");
    else
      return invalid("unknown modifier \"" + std::string(parts[i]) + "\"");
  }
  // The last part is the key; the empty key left by "Ctrl+" is refused as an unknown key.
  const auto key = key_name(parts.back());
  if (!key) return invalid("unknown key \"" + std::string(parts.back()) + "\"");
  return mods + *key;
}

std::string MenuNode::text() const {
  std::lock_guard lock(tree_mutex());
  return text_;
}

void MenuNode::set_text(std::string text) {
  {
    std::lock_guard lock(tree_mutex());
    text_ = std::move(text);
  }
  // The lock is released before the notice, because watchers read the tree and would take the same
  // lock; every setter below follows this order.
  notify_changed();
}

bool MenuNode::enabled() const {
  std::lock_guard lock(tree_mutex());
  return enabled_;
}

void MenuNode::set_enabled(bool enabled) {
  {
    std::lock_guard lock(tree_mutex());
    enabled_ = enabled;
  }
  notify_changed();
}

bool MenuNode::checked() const {
  std::lock_guard lock(tree_mutex());
  return checked_;
}

void MenuNode::set_checked(bool checked) {
  {
    std::lock_guard lock(tree_mutex());
    checked_ = checked;
  }
  notify_changed();
}

std::optional<std::string> MenuNode::accelerator() const {
  std::lock_guard lock(tree_mutex());
  return accelerator_;
}

std::optional<std::string> MenuNode::native_accelerator() const {
  std::lock_guard lock(tree_mutex());
  return native_accelerator_;
}

void MenuNode::set_accelerator(std::optional<std::string> text, std::optional<std::string> native) {
  {
    std::lock_guard lock(tree_mutex());
    accelerator_ = std::move(text);
    native_accelerator_ = std::move(native);
  }
  notify_changed();
}

std::shared_ptr<const RgbaImage> MenuNode::icon() const {
  std::lock_guard lock(tree_mutex());
  return icon_;
}

void MenuNode::set_icon(std::shared_ptr<const RgbaImage> icon) {
  {
    std::lock_guard lock(tree_mutex());
    icon_ = std::move(icon);
  }
  notify_changed();
}

std::vector<std::shared_ptr<MenuNode>> MenuNode::children() const {
  std::lock_guard lock(tree_mutex());
  return children_;
}

std::size_t MenuNode::size() const {
  std::lock_guard lock(tree_mutex());
  return children_.size();
}

// A child may outlive its parent when other owners hold it; its back-pointer is cleared so that
// later walks stop at it and it can go into another menu.
MenuNode::~MenuNode() {
  std::lock_guard lock(tree_mutex());
  for (const auto& child : children_)
    if (child->parent_ == this) child->parent_ = nullptr;
}

// Counts ancestors: an item in a submenu of a menu bar has depth 2.
std::size_t MenuNode::depth_locked() const {
  std::size_t depth = 0;
  for (const MenuNode* node = parent_; node; node = node->parent_) ++depth;
  return depth;
}

// Sets each node's height to one more than the highest height that still has a count in
// child_heights_ (0 for a node with no children, 1 for a submenu holding only leaves), moves the
// node's count in its parent's table, and repeats upward. It stops at the first node whose height
// is unchanged, so it takes at most as many steps as the depth.
void MenuNode::update_height_locked() {
  for (MenuNode* node = this; node;) {
    std::size_t height = 0;
    for (std::size_t h = node->child_heights_.size(); h-- > 0;) {
      if (node->child_heights_[h] > 0) {
        height = h + 1;
        break;
      }
    }
    if (height == node->height_) return;
    if (node->parent_) {
      // The parent's table is indexed by height: the old height's count goes down and the new
      // one's goes up before the parent itself is recomputed.
      --node->parent_->child_heights_[node->height_];
      ++node->parent_->child_heights_[height];
    }
    node->height_ = height;
    node = node->parent_;
  }
}

// The caller has already taken the child out of children_; this undoes its parent link and its
// count in the height table, then refreshes the heights above.
void MenuNode::release_locked(MenuNode& child) {
  child.parent_ = nullptr;
  --child_heights_[child.height_];
  update_height_locked();
}

std::expected<void, std::string> MenuNode::insert(std::size_t position,
                                                  std::vector<std::shared_ptr<MenuNode>> items) {
  // Checked without the lock, because kind_ is const.
  if (!holds_items()) return std::unexpected("a " + std::string(menu_kind_name(kind_)) + " holds no items");
  {
    std::lock_guard lock(tree_mutex());
    // A position equal to the size appends.
    if (position > children_.size())
      return std::unexpected("position " + std::to_string(position) + " is past the end of a menu of " +
                             std::to_string(children_.size()) + " items");
    const std::size_t depth = depth_locked();
    std::size_t adopted = 0;
    // Clears the parent links already set for items accepted earlier in this call, so a refusal
    // leaves every item as it was and all-or-nothing holds.
    const auto refuse = [&](std::string text) {
      for (std::size_t i = 0; i < adopted; ++i) items[i]->parent_ = nullptr;
      return std::unexpected(std::move(text));
    };
    for (const auto& item : items) {
      if (!item) return refuse("missing menu item");
      if (item->kind_ == MenuKind::Menu) return refuse("a menu cannot be an item of another menu");
      // Walks from this node up to the root; meeting the item means it is an ancestor, and
      // adopting it would make a cycle. The walk is bounded by the depth limit.
      for (const MenuNode* above = this; above; above = above->parent_)
        if (above == item.get()) return refuse("a menu cannot hold itself");
      // Marked as adopted at once, so the same item twice in one call is refused too.
      if (item->parent_) return refuse("the item is already in a menu; remove it from there first");
      // depth + 1 is the level the item would take, and its height is the number of levels below
      // it: a node at depth 30 can take an item of height 1 (32 levels) but not one of height 2
      // (33).
      if (depth + 1 + item->height_ > kMaxMenuDepth)
        return refuse("menus nest too deeply: at most " + std::to_string(kMaxMenuDepth) + " levels");
      item->parent_ = this;
      ++adopted;
    }
    // Heights are counted only after every item has passed, so a refusal never has to undo them.
    for (const auto& item : items) ++child_heights_[item->height_];
    children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(position), items.begin(), items.end());
    update_height_locked();
  }
  notify_changed();
  return {};
}

bool MenuNode::remove(const MenuNode& item) {
  std::shared_ptr<MenuNode> removed;  // released after the lock: its last owner may be this menu
  {
    std::lock_guard lock(tree_mutex());
    const auto it =
        std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == &item; });
    if (it == children_.end()) return false;
    // Moved out before the erase, so the node stays alive for release_locked and is freed only
    // after the lock is gone.
    removed = std::move(*it);
    children_.erase(it);
    release_locked(*removed);
  }
  notify_changed();
  return true;
}

std::shared_ptr<MenuNode> MenuNode::remove_at(std::size_t position) {
  std::shared_ptr<MenuNode> removed;
  {
    std::lock_guard lock(tree_mutex());
    if (position >= children_.size()) return nullptr;
    removed = children_[position];
    children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(position));
    release_locked(*removed);
  }
  notify_changed();
  return removed;
}

void MenuNode::activate(std::optional<bool> checked) {
  if (checked) {
    std::lock_guard lock(tree_mutex());
    // Stored directly rather than through set_checked, so no change notice goes out for a state
    // the native menu already shows.
    checked_ = *checked;
  }
  // The callback runs without the lock, so it may change menus.
  if (on_activate_) on_activate_(*this);
}

std::shared_ptr<void> watch_menu_changes(std::function<void()> changed) {
  // The caller holds the only strong reference and the registry a weak one, so dropping the
  // returned pointer ends the subscription; it is pruned at the next notice.
  auto fn = std::make_shared<std::function<void()>>(std::move(changed));
  Watchers& all = watchers();
  std::lock_guard lock(all.mutex);
  all.list.push_back(fn);
  return fn;
}

std::shared_ptr<MenuNode> default_menu(std::string_view app_name) {
  const auto item = [](PredefinedItem predefined, std::string text, const char* key) {
    auto node = std::make_shared<MenuNode>(MenuKind::Predefined, "", predefined);
    node->set_text(std::move(text));
    // An accelerator that fails to parse would be stored with an empty native text; every key used
    // below parses. Each setter here sends a change notice even though the node is in no tree yet.
    if (key) node->set_accelerator(std::string(key), parse_accelerator(key).value_or(std::string()));
    return node;
  };
  const auto submenu = [](std::string text, std::vector<std::shared_ptr<MenuNode>> items) {
    auto node = std::make_shared<MenuNode>(MenuKind::Submenu, "");
    node->set_text(std::move(text));
    (void)node->insert(0, std::move(items));
    return node;
  };
  std::string app_text;
  // Underscores in the application name are doubled so they show as written instead of marking a
  // mnemonic ("my_app" becomes "my__app"); an empty name becomes "Application".
  for (char c : app_name.empty() ? std::string_view("Application") : app_name) {
    if (c == '_') app_text += '_';
    app_text += c;
  }
  auto bar = std::make_shared<MenuNode>(MenuKind::Menu, "");
  (void)bar->insert(0, {submenu(std::move(app_text), {item(PredefinedItem::Quit, "_Quit", "CmdOrCtrl+Q")}),
                        submenu("_Edit", {item(PredefinedItem::Undo, "_Undo", "CmdOrCtrl+Z"),
                                          item(PredefinedItem::Redo, "_Redo", "CmdOrCtrl+Shift+Z"),
                                          item(PredefinedItem::Separator, "", nullptr),
                                          item(PredefinedItem::Cut, "Cu_t", "CmdOrCtrl+X"),
                                          item(PredefinedItem::Copy, "_Copy", "CmdOrCtrl+C"),
                                          item(PredefinedItem::Paste, "_Paste", "CmdOrCtrl+V"),
                                          item(PredefinedItem::SelectAll, "Select _All", "CmdOrCtrl+A")})});
  return bar;
}

std::string without_mnemonic(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops each '_' that has a character after it and keeps that character, so "__" yields one
    // '_'; a '_' at the very end is kept, as in "ab_".
    if (text[i] == '_' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

}  // namespace velkora::shell
