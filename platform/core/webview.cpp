// "webview": windows that pages open, and their web views. Each window holds one web view with
// the window's label, so every command here takes {"label"?} like the window commands.
#include <cmath>
#include <set>

#include "platform/acl/check.hpp"
#include "platform/core/family.hpp"
#include "platform/core/target_window.hpp"
#include "platform/util/whatwg_url.hpp"

namespace velkora::core {
namespace {

using shell::CommandResult;
using shell::NativeWebview;
using shell::Window;

std::string origin_of(const util::WhatwgUrl& url) {
  std::string origin = url.scheme + "://" + url.host.value_or("");
  if (url.port) origin += ":" + std::to_string(*url.port);
  return origin;
}

bool is_builtin(const util::WhatwgUrl& url) {
  // Both the scheme and the host must match, so the built-in scheme with any other host is not the
  // built-in origin.
  return url.scheme == acl::kBuiltinScheme && url.host && *url.host == acl::kBuiltinHost;
}

// A window loads web pages or the built-in origin's; other schemes (file:, data:, javascript:
// ...) would show what no granted page could show itself.
std::expected<std::string, nlohmann::json> absolute_url(const util::WhatwgUrl& url) {
  if (url.scheme == "http" || url.scheme == "https" || is_builtin(url)) return url.href();
  return std::unexpected(
      invalid_args("url", "only http, https and " + std::string(acl::kBuiltinOrigin) + " URLs"));
}

// An absolute URL as given; a relative one is a path of the caller's origin: the built-in
// origin for the shell's own pages, the server's for its pages. It may not leave that origin.
std::expected<std::string, nlohmann::json> window_url(const shell::Invoke& invoke, const std::string& text) {
  // Text that parses alone is absolute and only has its scheme checked; the rest is tried as
  // relative.
  if (const auto absolute = util::parse_url(text)) return absolute_url(*absolute);
  // Local callers resolve against the built-in origin. Other callers need a special-scheme page
  // with a host that is not file:, otherwise the base is empty.
  const std::string base_text = invoke.local ? std::string(acl::kBuiltinOrigin) + "/" : [&]() -> std::string {
    const auto page = util::parse_url(invoke.page_url);
    if (!page || !page->special() || !page->host || page->scheme == "file") return {};
    return origin_of(*page) + "/";
  }();
  if (base_text.empty())
    return std::unexpected(invalid_args("url", "the calling page has no origin for a relative URL"));
  const auto base = util::parse_url(base_text);
  if (!base) return std::unexpected(invalid_args("url", "the calling page has no origin for a relative URL"));
  const auto resolved = util::parse_url(text, &*base);
  if (!resolved) return std::unexpected(invalid_args("url", "not a URL: " + resolved.error()));
  if (origin_of(*resolved) != origin_of(*base) || resolved->scheme != base->scheme)
    return std::unexpected(invalid_args("url", "a relative URL must stay within " + origin_of(*base)));
  return resolved->href();
}

// Absent or null gives nullopt, so the caller applies its default. A value must be finite and
// between `least` and 100000; width and height use 1, the minimums 0.
std::expected<std::optional<double>, nlohmann::json> extent(const shell::Invoke& invoke,
                                                            std::string_view name, double least) {
  const auto it = invoke.args.find(name);
  if (it == invoke.args.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) return std::unexpected(invalid_args(name, "expected a number"));
  const double value = it->get<double>();
  if (!std::isfinite(value) || value < least || value > 100000)
    return std::unexpected(
        invalid_args(name, "expected " + std::to_string(static_cast<int>(least)) + " to 100000 pixels"));
  return value;
}

// Size, minimum size and visibility travel beside the spec because they are applied to the web
// view after the window is built.
struct NewWindow {
  shell::WindowSpec spec;
  shell::Size size;
  std::optional<shell::Size> min_size;
  bool visible = true;
};

std::expected<NewWindow, nlohmann::json> parse_new_window(const shell::Invoke& invoke) {
  // Any key outside this list fails, so a misspelt option is reported and not silently ignored.
  static const std::set<std::string, std::less<>> known{
      "label", "url", "title", "width", "height", "min_width", "min_height", "center", "visible", "focus"};
  for (const auto& [key, value] : invoke.args.items())
    if (!known.contains(key)) return fail(invalid_args("unknown field `" + key + "`"));
  NewWindow made;
  auto label = name_arg(invoke.args, "label");
  if (!label) return std::unexpected(label.error());
  auto url_text = required_string(invoke.args, "url");
  if (!url_text) return std::unexpected(url_text.error());
  auto url = window_url(invoke, *url_text);
  if (!url) return std::unexpected(url.error());
  made.spec.label = std::move(*label);
  made.spec.url = std::move(*url);
  // A missing or null title takes the package name.
  if (invoke.args.contains("title") && !invoke.args["title"].is_null()) {
    auto title = required_string(invoke.args, "title");
    if (!title) return std::unexpected(title.error());
    made.spec.title = std::move(*title);
  } else {
    made.spec.title = invoke.app.context().package_info.name;
  }
  const auto width = extent(invoke, "width", 1);
  if (!width) return std::unexpected(width.error());
  const auto height = extent(invoke, "height", 1);
  if (!height) return std::unexpected(height.error());
  const auto min_width = extent(invoke, "min_width", 0);
  if (!min_width) return std::unexpected(min_width.error());
  const auto min_height = extent(invoke, "min_height", 0);
  if (!min_height) return std::unexpected(min_height.error());
  // Missing dimensions default to 800 by 600.
  made.size = {width->value_or(800), height->value_or(600)};
  // Set only when either minimum is given; the other then counts as 0.
  if (*min_width || *min_height) made.min_size = shell::Size{min_width->value_or(0), min_height->value_or(0)};
  const auto center = optional_bool(invoke.args, "center", false);
  if (!center) return std::unexpected(center.error());
  const auto visible = optional_bool(invoke.args, "visible", true);
  if (!visible) return std::unexpected(visible.error());
  const auto focus = optional_bool(invoke.args, "focus", true);
  if (!focus) return std::unexpected(focus.error());
  made.spec.inner_size = made.size;
  made.spec.center = *center;
  made.spec.focus = *focus;
  made.visible = *visible;
  // Shown only once its web view has its size, so that it never appears at another.
  made.spec.visible = false;
  made.spec.drag_drop_handler = true;
  return made;
}

void create_webview_window(shell::Invoke& invoke) {
  // Arguments are checked on the calling thread; the window is built only through the main-thread
  // hand-over.
  auto made = parse_new_window(invoke);
  if (!made) return invoke.respond(std::unexpected(made.error()));
  answer_on_main_thread(invoke, [app = invoke.app, made = std::move(*made)]() mutable -> CommandResult {
    auto window = app.build_window(std::move(made.spec));
    if (!window) return std::unexpected(nlohmann::json(window.error()));
    (void)window->with_webview([&](NativeWebview* view) {
      shell::set_inner_size(view, made.size);
      if (made.min_size) shell::set_min_inner_size(view, *made.min_size);
      if (made.visible) shell::window_action(view, shell::WindowAction::Show);
    });
    return nullptr;
  });
}

// Runs `read` on the main thread with the target window's web view and answers its JSON.
CommandFn query(std::function<nlohmann::json(NativeWebview*)> read) {
  return [read = std::move(read)](shell::Invoke& invoke) {
    with_target_window(invoke,
                       [read](const Window&, NativeWebview* view) -> CommandResult { return read(view); });
  };
}

void get_all_webviews(shell::Invoke& invoke) {
  // Needs no target window; answers every open label.
  answer_on_main_thread(invoke, [app = invoke.app]() -> CommandResult { return open_window_labels(app); });
}

}  // namespace

std::unique_ptr<shell::Plugin> make_webview_family() {
  return std::make_unique<Family>(
      "webview",
      CommandTable{
          {"create_webview_window", create_webview_window},
          {"get_all_webviews", get_all_webviews},
          {"webview_position", query([](NativeWebview* v) { return to_json(shell::webview_offset(v)); })},
          {"webview_size", query([](NativeWebview* v) { return to_json(shell::inner_size(v)); })},
          {"internal_toggle_devtools", query([](NativeWebview* v) {
             // Toggles the developer tools and answers null.
             shell::window_action(v, shell::WindowAction::ToggleDevtools);
             return nlohmann::json();
           })},
      });
}

}  // namespace velkora::core
