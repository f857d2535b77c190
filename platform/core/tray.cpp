// "tray": icons in the desktop's status area as page resources. What the user does to an icon
// reaches the page through the callback it was made with; its menu's items call their own.
#include <mutex>
#include <set>

#include "platform/core/family.hpp"
#include "platform/core/image.hpp"
#include "platform/core/menu.hpp"
#include "platform/shell/backend.hpp"

namespace velkora::core {
namespace {

using Json = nlohmann::json;

// Tray ids are unique in the application, whichever page made the icon.
class TrayIds {
 public:
  // Fetches the id set that the application keeps in its own state, passing a factory for when it
  // holds none yet, so the tray commands of every page share one set.
  static std::shared_ptr<TrayIds> of(const shell::Invoke& invoke) {
    return invoke.app.own_state<TrayIds>([] { return std::make_shared<TrayIds>(); });
  }
  // True after recording a new id; false, with nothing changed, when the id is already taken, as
  // insert's second member reports.
  bool claim(const std::string& id) {
    std::lock_guard lock(mutex_);
    return ids_.insert(id).second;
  }
  void release(const std::string& id) {
    std::lock_guard lock(mutex_);
    ids_.erase(id);
  }
  // Counts upward and skips ids already in use, so a page that claimed "tray-1" by name makes the
  // next call give "tray-2". It does not reserve the id; new_tray claims it straight after.
  std::string fresh() {
    std::lock_guard lock(mutex_);
    std::string id;
    do id = "tray-" + std::to_string(next_++);
    while (ids_.contains(id));
    return id;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> ids_;
  // Only ever grows, so fresh never hands out the same generated number twice, even after its icon
  // is removed.
  std::uint64_t next_ = 1;
};

// Owns one native tray icon for as long as the resource table holds it; dropping the last
// reference removes the icon from the desktop and frees its id for reuse.
class TrayResource : public Resource {
 public:
  TrayResource(std::shared_ptr<TrayIds> ids, std::string id, std::unique_ptr<shell::TrayIcon> icon)
      : ids_(std::move(ids)), id_(std::move(id)), icon_(std::move(icon)) {}
  ~TrayResource() override {
    icon_.reset();  // the icon leaves the desktop before its id is free again
    ids_->release(id_);
  }
  std::string kind() const override { return "tray icon"; }
  const std::string& id() const { return id_; }
  shell::TrayIcon& icon() { return *icon_; }

 private:
  // Shared with TrayIds::of, so the id set outlives every icon that still has to release its id.
  std::shared_ptr<TrayIds> ids_;
  std::string id_;
  std::unique_ptr<shell::TrayIcon> icon_;
};

// A tray icon given none shows the application's default window icon.
std::shared_ptr<const shell::RgbaImage> or_default_icon(const shell::Invoke& invoke,
                                                        std::shared_ptr<const shell::RgbaImage> icon) {
  if (icon) return icon;
  const shell::Icon& fallback = invoke.app.context().default_window_icon;
  // With no default icon pixels, the spec carries no image at all.
  if (fallback.rgba.empty()) return nullptr;
  return std::make_shared<const shell::RgbaImage>(
      shell::RgbaImage{{fallback.rgba.begin(), fallback.rgba.end()}, fallback.width, fallback.height});
}

// Icon files are written there: an existing folder, named absolutely.
std::expected<std::optional<std::filesystem::path>, Json> temp_dir_arg(const nlohmann::json& args,
                                                                       std::string_view name) {
  auto text = optional_string(args, name);
  if (!text) return std::unexpected(text.error());
  // An absent or null argument gives an empty optional: no folder is named.
  if (!*text) return std::optional<std::filesystem::path>{};
  std::filesystem::path dir(**text);
  // The error_code overload keeps is_directory from throwing, so a path that cannot be read counts
  // as not a folder.
  std::error_code ec;
  if (!dir.is_absolute()) return fail(invalid_args(name, "expected an absolute path"));
  if (!std::filesystem::is_directory(dir, ec)) return fail("\"" + **text + "\" is not a folder");
  return dir;
}

std::expected<void, Json> no_tooltip(const shell::Invoke& invoke, std::string_view name) {
  // Absent or null passes; any string fails, because this platform shows no tooltip.
  auto tooltip = optional_string(invoke.args, name);
  if (!tooltip) return std::unexpected(tooltip.error());
  // The StatusNotifierItem tray library offers no tooltip.
  if (*tooltip) return fail("tray tooltips are not supported on this platform");
  return {};
}

std::expected<void, Json> menu_on_left_click(const shell::Invoke& invoke, std::string_view name) {
  // Defaults to true, so leaving the argument out is accepted.
  const auto show = optional_bool(invoke.args, name, true);
  if (!show) return std::unexpected(show.error());
  // The desktop's tray opens the menu on any click; nothing else can be asked for.
  if (!*show)
    return fail("a tray icon that keeps its menu closed on a left click is not supported on this platform");
  return {};
}

// Only the type of the flag is checked and its value is dropped; when `required` is true the
// argument must also be present.
std::expected<void, Json> template_flag(const shell::Invoke& invoke, std::string_view name, bool required) {
  const auto flag = required ? required_bool(invoke.args, name) : optional_bool(invoke.args, name, false);
  if (!flag) return std::unexpected(flag.error());
  return {};
}

// Every argument is checked before an id is claimed, so a bad argument never leaves an id taken.
// The id is released again if the backend cannot make the icon.
void new_tray(shell::Invoke& invoke) {
  // The event callback needs the caller's window to reach the page.
  if (!invoke.window) return invoke.respond(fail("the command needs a calling window"));
  shell::TraySpec spec;
  auto id = optional_string(invoke.args, "id");
  if (!id) return invoke.respond(std::unexpected(id.error()));
  // An explicit empty id is refused; leaving the id out asks for a generated one.
  if (*id && (*id)->empty()) return invoke.respond(fail(invalid_args("id", "expected a non-empty string")));
  auto icon = image_arg(invoke, invoke.args, "icon");
  if (!icon) return invoke.respond(std::unexpected(icon.error()));
  auto menu = menu_arg(invoke, "menu");
  if (!menu) return invoke.respond(std::unexpected(menu.error()));
  auto title = optional_string(invoke.args, "title");
  if (!title) return invoke.respond(std::unexpected(title.error()));
  auto dir = temp_dir_arg(invoke.args, "temp_dir_path");
  if (!dir) return invoke.respond(std::unexpected(dir.error()));
  auto handler = handler_arg(invoke.args);
  if (!handler) return invoke.respond(std::unexpected(handler.error()));
  // All three checks run while the list is built, and the first failure, in list order, is the one
  // answered.
  for (auto check : {no_tooltip(invoke, "tooltip"), menu_on_left_click(invoke, "show_menu_on_left_click"),
                     template_flag(invoke, "icon_as_template", false)})
    if (!check) return invoke.respond(std::unexpected(check.error()));

  const auto ids = TrayIds::of(invoke);
  const std::string tray_id = *id ? **id : ids->fresh();
  // A named id must still be free. A generated one is claimed on the next line, and its result is
  // not checked.
  if (*id && !ids->claim(tray_id))
    return invoke.respond(fail("a tray icon with id \"" + tray_id + "\" already exists"));
  if (!*id) ids->claim(tray_id);

  spec.id = tray_id;
  spec.icon = or_default_icon(invoke, *icon);
  spec.menu = *menu;
  spec.title = *title;
  spec.temp_dir = *dir;
  if (*handler) {
    // The callback holds copies of the window, handler, id and document, so it needs nothing from
    // this call. It adds "id" to each event so that one handler can tell icons apart.
    spec.on_event = [window = *invoke.window, handler = static_cast<std::uint64_t>(**handler), tray_id,
                     document = invoke.document](Json event) {
      event["id"] = tray_id;
      window.run_callback(document, handler, std::move(event));
    };
  }
  auto made = invoke.app.backend().make_tray_icon(std::move(spec));
  if (!made) {
    // No resource will own the id, so it is freed here.
    ids->release(tray_id);
    return invoke.respond(fail(made.error()));
  }
  // From here the resource owns the id, and only its destructor releases it.
  auto rid =
      Resources::of(invoke).add(invoke, std::make_shared<TrayResource>(ids, tray_id, std::move(*made)));
  if (!rid) return invoke.respond(std::unexpected(rid.error()));
  // Returning the id as well lets the page learn the generated one.
  invoke.respond(Json{{"rid", *rid}, {"id", tray_id}});
}

std::optional<Rid> tray_by_id(const shell::Invoke& invoke, const std::string& id) {
  // Looks only at the resources Resources::of gives for this call; dynamic_cast skips every
  // resource that is not a tray icon.
  return Resources::of(invoke).find_if(invoke, [&](const Resource& r) {
    const auto* tray = dynamic_cast<const TrayResource*>(&r);
    return tray && tray->id() == id;
  });
}

void get_by_id(shell::Invoke& invoke) {
  auto id = required_string(invoke.args, "id");
  if (!id) return invoke.respond(std::unexpected(id.error()));
  const auto rid = tray_by_id(invoke, *id);
  // An unknown id answers null, not an error.
  invoke.respond(rid ? Json(*rid) : Json(nullptr));
}

void remove_by_id(shell::Invoke& invoke) {
  auto id = required_string(invoke.args, "id");
  if (!id) return invoke.respond(std::unexpected(id.error()));
  const auto rid = tray_by_id(invoke, *id);
  // Unlike get_by_id, an unknown id is an error here.
  if (!rid) return invoke.respond(fail("no tray icon with id \"" + *id + "\""));
  auto closed = Resources::of(invoke).close(invoke, *rid);
  if (!closed) return invoke.respond(std::unexpected(closed.error()));
  invoke.respond(nullptr);
}

// A command on the caller's tray icon {"rid", ...}.
CommandFn on_tray(std::function<std::expected<void, Json>(shell::Invoke&, shell::TrayIcon&)> fn) {
  // The shared shape of the per-icon commands: read "rid", find it as a tray icon, run `fn`, and
  // answer null, or else the first error.
  return [fn = std::move(fn)](shell::Invoke& invoke) {
    auto rid = rid_arg(invoke.args, "rid");
    if (!rid) return invoke.respond(std::unexpected(rid.error()));
    auto tray = Resources::of(invoke).find_as<TrayResource>(invoke, *rid, "a tray icon");
    if (!tray) return invoke.respond(std::unexpected(tray.error()));
    auto done = fn(invoke, (*tray)->icon());
    if (!done) return invoke.respond(std::unexpected(done.error()));
    invoke.respond(nullptr);
  };
}

std::expected<void, Json> shell_result(std::expected<void, std::string> result) {
  // Turns the backend's error text into the page's JSON error form.
  if (!result) return fail(result.error());
  return {};
}

std::expected<void, Json> set_icon(shell::Invoke& invoke, shell::TrayIcon& tray) {
  // The key must be present, so a page has to write null on purpose to get the default icon.
  if (!invoke.args.contains("icon")) return fail(invalid_args("icon", "expected an image id or null"));
  auto icon = image_arg(invoke, invoke.args, "icon");
  if (!icon) return std::unexpected(icon.error());
  return shell_result(tray.set_icon(or_default_icon(invoke, *icon)));
}

}  // namespace

std::unique_ptr<shell::Plugin> make_tray_family() {
  // Each "set_..." command goes through on_tray and takes {"rid"} besides its own argument.
  return std::make_unique<Family>(
      "tray",
      CommandTable{
          {"new", new_tray},
          {"get_by_id", get_by_id},
          {"remove_by_id", remove_by_id},
          {"set_icon", on_tray(set_icon)},
          {"set_icon_with_as_template", on_tray([](shell::Invoke& invoke, shell::TrayIcon& tray) {
             // "as_template" must be a boolean and present; the icon is then set exactly as
             // set_icon does.
             if (auto flag = template_flag(invoke, "as_template", true); !flag) return flag;
             return set_icon(invoke, tray);
           })},
          // Template icons are a drawing hint of another desktop; here icons show as given.
          {"set_icon_as_template", on_tray([](shell::Invoke& invoke, shell::TrayIcon&) {
             // Only checks the flag; the icon is not changed.
             return template_flag(invoke, "as_template", true);
           })},
          {"set_menu", on_tray([](shell::Invoke& invoke, shell::TrayIcon& tray) -> std::expected<void, Json> {
             // Presence is required, so removing the menu takes an explicit null.
             if (!invoke.args.contains("menu"))
               return fail(invalid_args("menu", "expected a menu id or null"));
             auto menu = menu_arg(invoke, "menu");
             if (!menu) return std::unexpected(menu.error());
             return shell_result(tray.set_menu(*menu));
           })},
          {"set_title",
           on_tray([](shell::Invoke& invoke, shell::TrayIcon& tray) -> std::expected<void, Json> {
             auto title = optional_string(invoke.args, "title");
             if (!title) return std::unexpected(title.error());
             return shell_result(tray.set_title(*title));
           })},
          {"set_tooltip",
           on_tray([](shell::Invoke& invoke, shell::TrayIcon&) { return no_tooltip(invoke, "tooltip"); })},
          {"set_visible",
           on_tray([](shell::Invoke& invoke, shell::TrayIcon& tray) -> std::expected<void, Json> {
             // Presence is required, so the default of true never applies.
             if (!invoke.args.contains("visible")) return fail(invalid_args("visible", "expected a boolean"));
             auto visible = optional_bool(invoke.args, "visible", true);
             if (!visible) return std::unexpected(visible.error());
             return shell_result(tray.set_visible(*visible));
           })},
          {"set_temp_dir_path",
           on_tray([](shell::Invoke& invoke, shell::TrayIcon& tray) -> std::expected<void, Json> {
             // A null path leaves the icon with no folder named.
             auto dir = temp_dir_arg(invoke.args, "path");
             if (!dir) return std::unexpected(dir.error());
             return shell_result(tray.set_temp_dir(*dir));
           })},
          {"set_show_menu_on_left_click",
           on_tray([](shell::Invoke& invoke, shell::TrayIcon&) -> std::expected<void, Json> {
             // Presence is required; only true is accepted, as at creation.
             if (!invoke.args.contains("show")) return fail(invalid_args("show", "expected a boolean"));
             return menu_on_left_click(invoke, "show");
           })},
      });
}

}  // namespace velkora::core
