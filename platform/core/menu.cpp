// "menu": menus and their items as page resources, shown as a window's menu bar, as every
// window's menu bar, or popped up; a picked item runs the page callback it was made with.
#include "platform/core/menu.hpp"

#include <atomic>
#include <cmath>
#include <vector>

#include "platform/core/family.hpp"
#include "platform/core/image.hpp"
#include "platform/shell/backend.hpp"

namespace velkora::core {
namespace {

using shell::MenuKind;
using shell::MenuNode;
using Json = nlohmann::json;

// The counter is one atomic shared by the whole process, so builds running at the same time never
// get the same generated id. The first id handed out is "menu-item-1". Ids that a page gives are
// not checked against these.
std::string next_item_id() {
  static std::atomic<std::uint64_t> next{1};
  return "menu-item-" + std::to_string(next++);
}

// The accepted names are exactly the shell's names for the six kinds listed here. Any other name
// gives nullopt, which `build` reports as an invalid `kind`.
std::optional<MenuKind> kind_from_name(std::string_view name) {
  for (MenuKind kind : {MenuKind::Menu, MenuKind::Submenu, MenuKind::Item, MenuKind::Check, MenuKind::Icon,
                        MenuKind::Predefined})
    if (shell::menu_kind_name(kind) == name) return kind;
  return std::nullopt;
}

// What a picked item does: the quit item ends the application; the page's items run the
// callback they were made with ({"id", "checked"?}), in the document that made them only. The
// window and application are held weakly enough that a menu kept by a window outlives neither
// wrongly.
std::function<void(MenuNode&)> activation(const shell::Invoke& invoke, std::optional<std::int64_t> handler) {
  // The application is captured only as a weak_ptr, so a node kept alive by a window does not also
  // keep the application alive. When lock() fails later, the quit item does nothing.
  std::weak_ptr<shell::detail::AppInner> app = invoke.app.inner();
  std::optional<shell::Window> window = invoke.window;
  // The document is captured now, so the callback runs in the document that built the item, even
  // if another document later holds the same node.
  return [app, window, handler, document = invoke.document](MenuNode& node) {
    // Quit is checked before the handler and window tests, so a quit item ends the application
    // even in a menu built without a handler.
    if (node.predefined() == shell::PredefinedItem::Quit) {
      if (auto inner = app.lock()) shell::App(inner).exit(0);
      return;
    }
    // Other predefined items never reach the page. Neither does any item when no handler was in
    // force or no calling window was known at build time.
    if (node.kind() == MenuKind::Predefined || !handler || !window) return;
    Json payload{{"id", node.id()}};
    // The payload looks like {"id":"menu-item-3","checked":true}. `checked` is the node's state at
    // the moment it is activated, and only check items send it.
    if (node.kind() == MenuKind::Check) payload["checked"] = node.checked();
    window->run_callback(document, static_cast<std::uint64_t>(*handler), std::move(payload));
  };
}

// This is the shape that `remove_at`, `items` and `get` return for a single node.
Json describe(Rid rid, const MenuNode& node) {
  return Json{{"rid", rid}, {"id", node.id()}, {"kind", shell::menu_kind_name(node.kind())}};
}

// The caller's id for `node`, a new one when it holds none (an item it closed but a menu
// still holds).
std::expected<Rid, Json> rid_for(const shell::Invoke& invoke, const std::shared_ptr<MenuNode>& node) {
  // The match is on the node pointer, not on the id, so asking for the same child twice gives the
  // same rid rather than adding a second resource.
  if (auto rid = Resources::of(invoke).find_if(invoke, [&](const Resource& r) {
        const auto* menu = dynamic_cast<const MenuResource*>(&r);
        return menu && menu->node() == node;
      }))
    return *rid;
  // A new resource is added only when the caller's table holds none for this node.
  return Resources::of(invoke).add(invoke, std::make_shared<MenuResource>(node));
}

std::expected<std::shared_ptr<MenuNode>, Json> node_arg(const shell::Invoke& invoke,
                                                        std::string_view name = "rid") {
  // The rid comes from `args[name]`. A resource that exists but is not a MenuResource is refused,
  // and the error names "a menu or menu item".
  auto rid = rid_arg(invoke.args, name);
  if (!rid) return std::unexpected(rid.error());
  auto menu = Resources::of(invoke).find_as<MenuResource>(invoke, *rid, "a menu or menu item");
  if (!menu) return std::unexpected(menu.error());
  return (*menu)->node();
}

// This declaration comes first because `build` and `items_from` call each other, one level of
// nesting each.
std::expected<std::shared_ptr<MenuNode>, Json> build(const shell::Invoke& invoke, const Json& spec,
                                                     MenuKind default_kind,
                                                     std::optional<std::int64_t> handler, int depth);

// Items given as one entry or a list: {"rid"} (or a bare id) of an existing item, or the
// description of a new one.
std::expected<std::vector<std::shared_ptr<MenuNode>>, Json> items_from(const shell::Invoke& invoke,
                                                                       const Json& value,
                                                                       std::optional<std::int64_t> handler,
                                                                       int depth) {
  std::vector<std::shared_ptr<MenuNode>> items;
  // A lone entry is wrapped in a one-element array, so both forms go through the same loop. An
  // empty array yields no items and no error.
  const Json list = value.is_array() ? value : Json::array({value});
  for (const auto& entry : list) {
    std::optional<Rid> rid;
    // A positive integer is a rid. Zero or a negative number becomes rid 0, which is then looked
    // up like any other.
    if (entry.is_number_integer()) rid = entry.get<std::int64_t>() > 0 ? entry.get<Rid>() : 0;
    // An object counts as a reference only when "rid" is its sole key. {"rid":5,"text":"x"} is
    // treated as a description and passed to `build`, which never reads "rid".
    if (entry.is_object() && entry.size() == 1 && entry.contains("rid")) {
      if (!entry["rid"].is_number_integer() || entry["rid"].get<std::int64_t>() < 1)
        return fail(invalid_args("items", "`rid` must be a resource id"));
      rid = entry["rid"].get<Rid>();
    }
    // Referenced items are added as the same node, so one node can sit in several menus, and a
    // change to it shows in all of them.
    if (rid) {
      auto menu = Resources::of(invoke).find_as<MenuResource>(invoke, *rid, "a menu item");
      if (!menu) return std::unexpected(menu.error());
      items.push_back((*menu)->node());
      continue;
    }
    if (!entry.is_object())
      return fail(invalid_args("items", "expected item descriptions or {\"rid\"} objects"));
    // An entry with "items" defaults to a submenu and any other entry to an item, unless its own
    // "kind" overrides this. depth + 1 is what lets `build` count nesting.
    auto item = build(invoke, entry, entry.contains("items") ? MenuKind::Submenu : MenuKind::Item, handler,
                      depth + 1);
    if (!item) return std::unexpected(item.error());
    items.push_back(*item);
  }
  return items;
}

std::expected<std::shared_ptr<MenuNode>, Json> build(const shell::Invoke& invoke, const Json& spec,
                                                     MenuKind default_kind,
                                                     std::optional<std::int64_t> handler, int depth) {
  // The top node is built at depth 0 and each nested description adds one. A level past
  // kMaxMenuDepth is refused before its node is made.
  if (depth > static_cast<int>(shell::kMaxMenuDepth)) return fail("menus nest too deeply");
  MenuKind kind = default_kind;
  // A non-string "kind" and an unknown name give the same error.
  if (spec.contains("kind")) {
    const auto& k = spec["kind"];
    auto parsed = k.is_string() ? kind_from_name(k.get<std::string>()) : std::nullopt;
    if (!parsed) return fail(invalid_args("kind", "expected menu, submenu, item, check, icon or predefined"));
    kind = *parsed;
  }
  // An own handler replaces the inherited one and is then passed on to this node's children. A
  // spec without one keeps its parent's handler.
  if (auto own = handler_arg(spec); !own)
    return std::unexpected(own.error());
  else if (*own)
    handler = *own;

  std::string id;
  // A null id counts as absent and gets a generated id. An empty string or a non-string is
  // refused.
  if (spec.contains("id") && !spec["id"].is_null()) {
    auto given = required_string(spec, "id");
    if (!given || given->empty()) return fail(invalid_args("id", "expected a non-empty string"));
    id = *given;
  } else {
    id = next_item_id();
  }

  std::optional<shell::PredefinedItem> predefined;
  // A predefined node needs an "item" name the shell knows. That name also supplies the default
  // text below.
  if (kind == MenuKind::Predefined) {
    auto name = required_string(spec, "item");
    if (!name) return std::unexpected(name.error());
    predefined = shell::predefined_item_from_name(*name);
    if (!predefined) return fail("unknown predefined menu item \"" + *name + "\"");
  }
  auto node = std::make_shared<MenuNode>(kind, id, predefined);

  // The string check runs before the Menu check, so a menu given a non-string text reports the
  // type error. Explicit text overrides a predefined item's default text.
  if (spec.contains("text") && !spec["text"].is_null()) {
    auto text = required_string(spec, "text");
    if (!text) return std::unexpected(text.error());
    if (kind == MenuKind::Menu) return fail("a menu has no text");
    node->set_text(*text);
  } else if (predefined) {
    node->set_text(std::string(shell::predefined_item_text(*predefined)));
  }
  // "enabled" defaults to true and "checked" to false. An explicit false for "checked" is accepted
  // on any kind, but true only on a check item.
  auto enabled = optional_bool(spec, "enabled", true);
  if (!enabled) return std::unexpected(enabled.error());
  node->set_enabled(*enabled);
  auto checked = optional_bool(spec, "checked", false);
  if (!checked) return std::unexpected(checked.error());
  if (*checked && kind != MenuKind::Check) return fail("only a check item can be checked");
  node->set_checked(*checked);
  // Nodes that hold items (menus and submenus) take no accelerator. The text and its parsed native
  // form are stored together, so a text the shell cannot parse never gets stored.
  if (spec.contains("accelerator") && !spec["accelerator"].is_null()) {
    auto text = required_string(spec, "accelerator");
    if (!text) return std::unexpected(text.error());
    if (node->holds_items())
      return fail("a " + std::string(shell::menu_kind_name(kind)) + " has no accelerator");
    auto native = shell::parse_accelerator(*text);
    if (!native) return fail(native.error());
    node->set_accelerator(*text, *native);
  }
  // The icon is refused on any kind but Icon before the image argument is read.
  if (spec.contains("icon") && !spec["icon"].is_null()) {
    if (kind != MenuKind::Icon) return fail("only an icon item has an icon");
    // Images are the caller's resources, read from the caller's table.
    auto icon = image_arg(invoke, spec, "icon");
    if (!icon) return std::unexpected(icon.error());
    node->set_icon(*icon);
  }
  // Children are built only after this node's own fields pass their checks. Inserting at 0 into
  // the new, empty node keeps their given order, and any insert error is returned as a failure.
  if (spec.contains("items") && !spec["items"].is_null()) {
    if (!node->holds_items())
      return fail("a " + std::string(shell::menu_kind_name(kind)) + " holds no items");
    auto items = items_from(invoke, spec["items"], handler, depth);
    if (!items) return std::unexpected(items.error());
    if (auto ok = node->insert(0, std::move(*items)); !ok) return fail(ok.error());
  }
  // Menus and submenus get an activation too. It captures the handler in force at this level,
  // whether own or inherited.
  node->set_on_activate(activation(invoke, handler));
  // Every item made here is the caller's resource, so `items` and `get` can name it.
  if (depth > 0) {
    auto rid = Resources::of(invoke).add(invoke, std::make_shared<MenuResource>(node));
    if (!rid) return std::unexpected(rid.error());
  }
  return node;
}

void answer_node(shell::Invoke& invoke, std::expected<std::shared_ptr<MenuNode>, Json> node) {
  // The top node is registered only once its whole tree has built without error. The reply is
  // {"rid","id"}.
  if (!node) return invoke.respond(std::unexpected(node.error()));
  auto rid = Resources::of(invoke).add(invoke, std::make_shared<MenuResource>(*node));
  if (!rid) return invoke.respond(std::unexpected(rid.error()));
  invoke.respond(Json{{"rid", *rid}, {"id", (*node)->id()}});
}

void new_menu(shell::Invoke& invoke) {
  // No handler is passed down from above, so a new menu's callbacks come only from "handler"
  // fields in its own description.
  answer_node(invoke, build(invoke, invoke.args, MenuKind::Menu, std::nullopt, 0));
}

// A menu tree as the description `build` reads, texts without mnemonics.
Json description_of(const MenuNode& node) {
  // A predefined node is described by its name alone, so `build` gives it back its default text.
  if (const auto predefined = node.predefined())
    return Json{{"kind", "predefined"}, {"item", std::string(shell::predefined_item_name(*predefined))}};
  // "items" is always present, even when empty. `items_from` therefore rebuilds every node that is
  // neither predefined nor the menu as a submenu. Enabled, checked and accelerator are not carried
  // over.
  Json items = Json::array();
  for (const auto& child : node.children()) items.push_back(description_of(*child));
  if (node.kind() == MenuKind::Menu) return Json{{"kind", "menu"}, {"items", std::move(items)}};
  return Json{{"text", shell::without_mnemonic(node.text())}, {"items", std::move(items)}};
}

// The same menu bar the shell gives a window by default, as a page's menu to change (without
// the keys the shell's own shows).
void create_default(shell::Invoke& invoke) {
  // The shell's default menu is built from the package name, then described and rebuilt as nodes
  // the page owns.
  Json spec = description_of(*shell::default_menu(invoke.app.context().package_info.name));
  // A handler set on the top spec is inherited by every node below it through `build`.
  if (invoke.args.contains("handler")) spec["handler"] = invoke.args["handler"];
  answer_node(invoke, build(invoke, spec, MenuKind::Menu, std::nullopt, 0));
}

enum class Where { Append, Prepend, Insert };

// Prepend leaves the position at 0. Insert reads it from "position". Append uses the node's size.
CommandFn add_items(Where where) {
  return [where](shell::Invoke& invoke) {
    auto node = node_arg(invoke);
    if (!node) return invoke.respond(std::unexpected(node.error()));
    if (!(*node)->holds_items()) return invoke.respond(fail("a menu item holds no items"));
    if (!invoke.args.contains("items")) return invoke.respond(fail(invalid_args("items", "expected items")));
    std::size_t position = 0;
    if (where == Where::Append) position = (*node)->size();
    if (where == Where::Insert) {
      auto at = required_number(invoke.args, "position");
      // The position must be a whole number of at least 0, so 2.5 and -1 are refused. Values above
      // 1e9 are clamped before the cast, so the conversion to size_t stays in range.
      if (!at || *at < 0 || *at != std::floor(*at))
        return invoke.respond(fail(invalid_args("position", "expected a whole number of at least 0")));
      position = static_cast<std::size_t>(std::min(*at, 1e9));
    }
    // New items inherit no handler from the menu they join, only the one in their own description.
    // Depth 0 here means they are built at depth 1 and each gets a rid.
    auto items = items_from(invoke, invoke.args["items"], std::nullopt, 0);
    if (!items) return invoke.respond(std::unexpected(items.error()));
    if (where == Where::Append) position = (*node)->size();
    // `insert` decides what happens with a position past the end; a failure comes back as the
    // error.
    if (auto ok = (*node)->insert(position, std::move(*items)); !ok) return invoke.respond(fail(ok.error()));
    invoke.respond(nullptr);
  };
}

void remove_item(shell::Invoke& invoke) {
  auto node = node_arg(invoke);
  if (!node) return invoke.respond(std::unexpected(node.error()));
  auto item = node_arg(invoke, "item");
  if (!item) return invoke.respond(std::unexpected(item.error()));
  // The item is found by node, not by id. Its resource stays in the caller's table, so its rid
  // still names the item.
  if (!(*node)->remove(**item)) return invoke.respond(fail("the item is not in this menu"));
  invoke.respond(nullptr);
}

// A position past the end replies null rather than an error.
void remove_at(shell::Invoke& invoke) {
  auto node = node_arg(invoke);
  if (!node) return invoke.respond(std::unexpected(node.error()));
  auto at = required_number(invoke.args, "position");
  if (!at || *at < 0 || *at != std::floor(*at))
    return invoke.respond(fail(invalid_args("position", "expected a whole number of at least 0")));
  // This uses the same whole-number check and 1e9 clamp as `insert`.
  auto removed = (*node)->remove_at(static_cast<std::size_t>(std::min(*at, 1e9)));
  if (!removed) return invoke.respond(nullptr);
  // The removed node may have no rid the caller holds, for example one it closed. In that case a
  // new one is issued so the reply can name it.
  auto rid = rid_for(invoke, removed);
  if (!rid) return invoke.respond(std::unexpected(rid.error()));
  invoke.respond(describe(*rid, *removed));
}

// Every child comes back with a rid, creating one where the caller holds none, so the page can go
// on to address each listed item.
void list_items(shell::Invoke& invoke) {
  auto node = node_arg(invoke);
  if (!node) return invoke.respond(std::unexpected(node.error()));
  Json out = Json::array();
  for (const auto& child : (*node)->children()) {
    auto rid = rid_for(invoke, child);
    if (!rid) return invoke.respond(std::unexpected(rid.error()));
    out.push_back(describe(*rid, *child));
  }
  invoke.respond(out);
}

// The search is depth-first in child order and does not test the start node itself. Page ids are
// not checked for uniqueness, so with duplicates the first met in this order wins.
std::shared_ptr<MenuNode> find_by_id(const MenuNode& node, const std::string& id) {
  for (const auto& child : node.children()) {
    if (child->id() == id) return child;
    if (auto found = find_by_id(*child, id)) return found;
  }
  return nullptr;
}

// An unknown id replies null rather than an error.
void get_item(shell::Invoke& invoke) {
  auto node = node_arg(invoke);
  if (!node) return invoke.respond(std::unexpected(node.error()));
  auto id = required_string(invoke.args, "id");
  if (!id) return invoke.respond(std::unexpected(id.error()));
  auto found = find_by_id(**node, *id);
  if (!found) return invoke.respond(nullptr);
  auto rid = rid_for(invoke, found);
  if (!rid) return invoke.respond(std::unexpected(rid.error()));
  invoke.respond(describe(*rid, *found));
}

// The window a command aims at: the caller's ("label" may name it).
std::expected<shell::Window, Json> target_window(const shell::Invoke& invoke) {
  // "label" can only confirm the calling window. Naming any other window is refused, so a page
  // cannot aim these commands at windows it did not call from.
  if (!invoke.window) return fail("the command needs a calling window");
  if (invoke.args.contains("label") && !invoke.args["label"].is_null()) {
    auto label = required_string(invoke.args, "label");
    if (!label) return std::unexpected(label.error());
    if (*label != invoke.window->label()) return fail("window \"" + *label + "\" is not the calling window");
  }
  return *invoke.window;
}

// Only nodes that hold items pass, which means menus and submenus.
std::expected<std::shared_ptr<MenuNode>, Json> whole_menu_arg(const shell::Invoke& invoke) {
  auto node = node_arg(invoke);
  if (!node) return node;
  if (!(*node)->holds_items()) return fail("only a menu or submenu can be shown");
  return node;
}

void set_as_window_menu(shell::Invoke& invoke) {
  auto node = whole_menu_arg(invoke);
  if (!node) return invoke.respond(std::unexpected(node.error()));
  auto window = target_window(invoke);
  if (!window) return invoke.respond(std::unexpected(window.error()));
  // The backend's error string is wrapped by `fail`; success replies null.
  if (auto ok = invoke.app.backend().set_window_menu(*window, *node); !ok)
    return invoke.respond(fail(ok.error()));
  invoke.respond(nullptr);
}

void set_as_app_menu(shell::Invoke& invoke) {
  auto node = whole_menu_arg(invoke);
  if (!node) return invoke.respond(std::unexpected(node.error()));
  // This uses the same node check as the window menu, but needs no calling window.
  if (auto ok = invoke.app.backend().set_app_menu(*node); !ok) return invoke.respond(fail(ok.error()));
  invoke.respond(nullptr);
}

void popup(shell::Invoke& invoke) {
  auto node = whole_menu_arg(invoke);
  if (!node) return invoke.respond(std::unexpected(node.error()));
  auto window = target_window(invoke);
  if (!window) return invoke.respond(std::unexpected(window.error()));
  std::optional<shell::MenuPosition> at;
  // A null x or y counts as absent. Giving only one of them is refused, and giving neither passes
  // nullopt, leaving the position to the backend.
  const bool has_x = invoke.args.contains("x") && !invoke.args["x"].is_null();
  const bool has_y = invoke.args.contains("y") && !invoke.args["y"].is_null();
  if (has_x != has_y) return invoke.respond(fail(invalid_args("give both `x` and `y`, or neither")));
  if (has_x) {
    auto x = required_number(invoke.args, "x");
    auto y = required_number(invoke.args, "y");
    // NaN and infinities are refused before reaching the backend.
    if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y))
      return invoke.respond(fail(invalid_args("`x` and `y` must be numbers")));
    at = shell::MenuPosition{*x, *y};
  }
  if (auto ok = invoke.app.backend().popup_menu(*window, *node, at); !ok)
    return invoke.respond(fail(ok.error()));
  invoke.respond(nullptr);
}

// The command names stay registered so they resolve, but every call replies with an error naming
// the command.
CommandFn not_here(std::string name) {
  return [name = std::move(name)](shell::Invoke& invoke) {
    invoke.respond(fail(name + " is not supported on this platform"));
  };
}

// A command reading or changing one item.
CommandFn on_item(std::function<void(shell::Invoke&, MenuNode&)> fn) {
  // The rid is resolved first. `fn` must send every reply itself, including its own errors.
  return [fn = std::move(fn)](shell::Invoke& invoke) {
    auto node = node_arg(invoke);
    if (!node) return invoke.respond(std::unexpected(node.error()));
    fn(invoke, **node);
  };
}

// This returns true after it has already replied with the error, so the caller must return at
// once. For example, "text" on a menu replies "a menu has no text".
bool refuse_unless(shell::Invoke& invoke, bool ok, const MenuNode& node, std::string_view what) {
  if (ok) return false;
  invoke.respond(
      fail("a " + std::string(shell::menu_kind_name(node.kind())) + " has no " + std::string(what)));
  return true;
}

// A menu and a separator have no text. Every other kind, including other predefined items, does.
bool has_text(const MenuNode& node) {
  return node.kind() != MenuKind::Menu && node.predefined() != shell::PredefinedItem::Separator;
}

}  // namespace

// A menu reports "menu", and other kinds report "menu " plus the shell's kind name.
std::string MenuResource::kind() const {
  return node_->kind() == MenuKind::Menu ? "menu"
                                         : "menu " + std::string(shell::menu_kind_name(node_->kind()));
}

// An absent or null argument succeeds with a null pointer. Any other value must resolve to a menu
// or submenu.
std::expected<std::shared_ptr<MenuNode>, Json> menu_arg(const shell::Invoke& invoke, std::string_view name) {
  const auto it = invoke.args.find(name);
  if (it == invoke.args.end() || it->is_null()) return nullptr;
  auto node = node_arg(invoke, name);
  if (!node) return node;
  // `node_arg` has already succeeded here, so the value read is an integer rid.
  if (!(*node)->holds_items()) return fail("resource " + std::to_string(it->get<Rid>()) + " is not a menu");
  return node;
}

// Every command in the table takes the menu or item from the "rid" argument, except "new" and
// "create_default", which build one.
std::unique_ptr<shell::Plugin> make_menu_family() {
  return std::make_unique<Family>(
      "menu", CommandTable{
                  {"new", new_menu},
                  {"create_default", create_default},
                  {"append", add_items(Where::Append)},
                  {"prepend", add_items(Where::Prepend)},
                  {"insert", add_items(Where::Insert)},
                  {"remove", remove_item},
                  {"remove_at", remove_at},
                  {"items", list_items},
                  {"get", get_item},
                  {"popup", popup},
                  {"set_as_window_menu", set_as_window_menu},
                  {"set_as_app_menu", set_as_app_menu},
                  {"set_as_windows_menu_for_nsapp", not_here("set_as_windows_menu_for_nsapp")},
                  {"set_as_help_menu_for_nsapp", not_here("set_as_help_menu_for_nsapp")},
                  {"text", on_item([](shell::Invoke& invoke, MenuNode& node) {
                     if (refuse_unless(invoke, has_text(node), node, "text")) return;
                     invoke.respond(node.text());
                   })},
                  {"set_text", on_item([](shell::Invoke& invoke, MenuNode& node) {
                     if (refuse_unless(invoke, has_text(node), node, "text")) return;
                     auto text = required_string(invoke.args, "text");
                     if (!text) return invoke.respond(std::unexpected(text.error()));
                     node.set_text(*text);
                     invoke.respond(nullptr);
                   })},
                  {"is_enabled", on_item([](shell::Invoke& invoke, MenuNode& node) {
                     if (refuse_unless(invoke, node.kind() != MenuKind::Menu, node, "enabled state")) return;
                     invoke.respond(node.enabled());
                   })},
                  {"set_enabled", on_item([](shell::Invoke& invoke, MenuNode& node) {
                     if (refuse_unless(invoke, node.kind() != MenuKind::Menu, node, "enabled state")) return;
                     // This goes through optional_bool for the type check, but an absent "enabled"
                     // is refused rather than defaulted to true.
                     auto enabled =
                         invoke.args.contains("enabled")
                             ? optional_bool(invoke.args, "enabled", true)
                             : std::expected<bool, Json>(fail(invalid_args("enabled", "expected a boolean")));
                     if (!enabled) return invoke.respond(std::unexpected(enabled.error()));
                     node.set_enabled(*enabled);
                     invoke.respond(nullptr);
                   })},
                  {"is_checked", on_item([](shell::Invoke& invoke, MenuNode& node) {
                     if (refuse_unless(invoke, node.kind() == MenuKind::Check, node, "checked state")) return;
                     invoke.respond(node.checked());
                   })},
                  {"set_checked", on_item([](shell::Invoke& invoke, MenuNode& node) {
                     if (refuse_unless(invoke, node.kind() == MenuKind::Check, node, "checked state")) return;
                     // As with "enabled", an absent "checked" is refused. A present "checked" is
                     // read by optional_bool.
                     auto checked =
                         invoke.args.contains("checked")
                             ? optional_bool(invoke.args, "checked", false)
                             : std::expected<bool, Json>(fail(invalid_args("checked", "expected a boolean")));
                     if (!checked) return invoke.respond(std::unexpected(checked.error()));
                     node.set_checked(*checked);
                     invoke.respond(nullptr);
                   })},
                  {"set_accelerator", on_item([](shell::Invoke& invoke, MenuNode& node) {
                     // Menus, submenus and predefined items are refused. An absent or null
                     // "accelerator" clears both the text and the native form.
                     if (refuse_unless(invoke, !node.holds_items() && node.kind() != MenuKind::Predefined,
                                       node, "accelerator"))
                       return;
                     if (!invoke.args.contains("accelerator") || invoke.args["accelerator"].is_null()) {
                       node.set_accelerator(std::nullopt, std::nullopt);
                       return invoke.respond(nullptr);
                     }
                     auto text = required_string(invoke.args, "accelerator");
                     if (!text) return invoke.respond(std::unexpected(text.error()));
                     auto native = shell::parse_accelerator(*text);
                     if (!native) return invoke.respond(fail(native.error()));
                     node.set_accelerator(*text, *native);
                     invoke.respond(nullptr);
                   })},
                  {"set_icon", on_item([](shell::Invoke& invoke, MenuNode& node) {
                     if (refuse_unless(invoke, node.kind() == MenuKind::Icon, node, "icon")) return;
                     // `image_arg` gives null for an absent or null "icon", so that call clears
                     // the icon.
                     auto icon = image_arg(invoke, invoke.args, "icon");
                     if (!icon) return invoke.respond(std::unexpected(icon.error()));
                     node.set_icon(*icon);
                     invoke.respond(nullptr);
                   })},
              });
}

}  // namespace velkora::core
