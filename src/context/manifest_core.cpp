// The application's own manifest and those of the shell's core modules other than the window module.
#include "src/context/manifest_builders.hpp"
#include "src/context/permissions.hpp"

namespace velkora::context::detail {

namespace {

// Each module's commands in the order of their permission identifiers, so the maps fill in order.
constexpr std::string_view kAppCommands[] = {
    "app_hide",
    "app_show",
    "bundle_type",
    "default_window_icon",
    "fetch_data_store_identifiers",
    "identifier",
    "name",
    "register_listener",
    "remove_data_store",
    "remove_listener",
    "set_app_theme",
    "set_dock_visibility",
    kShellVersionCommand,
    "supports_multiple_windows",
    "version",
};

// These are already in identifier order: allow-emit sorts before allow-emit-to because the shorter
// string is a prefix of the longer.
constexpr std::string_view kEventCommands[] = {"emit", "emit_to", "listen", "unlisten"};

// from_bytes and from_path come before new, matching allow-from-bytes and allow-from-path before
// allow-new.
constexpr std::string_view kImageCommands[] = {"from_bytes", "from_path", "new", "rgba", "size"};

// The order holds once underscores become hyphens: set-as-help-menu-for-nsapp precedes
// set-as-window-menu, which precedes set-as-windows-menu-for-nsapp.
constexpr std::string_view kMenuCommands[] = {
    "append",
    "create_default",
    "get",
    "insert",
    "is_checked",
    "is_enabled",
    "items",
    "new",
    "popup",
    "prepend",
    "remove",
    "remove_at",
    "set_accelerator",
    "set_as_app_menu",
    "set_as_help_menu_for_nsapp",
    "set_as_window_menu",
    "set_as_windows_menu_for_nsapp",
    "set_checked",
    "set_enabled",
    "set_icon",
    "set_text",
    "text",
};

// The order only helps the end hint in insert_once; a misplaced command would still land at its
// sorted place in the map.
constexpr std::string_view kPathCommands[] = {"basename", "dirname",   "extname", "is_absolute",
                                              "join",     "normalize", "resolve", "resolve_directory"};

// With one command, core:resources holds just allow-close and deny-close.
constexpr std::string_view kResourcesCommands[] = {"close"};

// set-icon sorts first as a prefix of the other two icon setters, and set-icon-as-template sorts
// before set-icon-with-as-template.
constexpr std::string_view kTrayCommands[] = {
    "get_by_id",
    "new",
    "remove_by_id",
    "set_icon",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_menu",
    "set_show_menu_on_left_click",
    "set_temp_dir_path",
    "set_title",
    "set_tooltip",
    "set_visible",
};

// The webview_ commands come last, since identifiers compare webview- after set-.
constexpr std::string_view kWebviewCommands[] = {
    "clear_all_browsing_data",
    "create_webview",
    "create_webview_window",
    "get_all_webviews",
    "internal_toggle_devtools",
    "print",
    "reparent",
    "set_webview_auto_resize",
    "set_webview_background_color",
    "set_webview_focus",
    "set_webview_position",
    "set_webview_size",
    "set_webview_zoom",
    "webview_close",
    "webview_hide",
    "webview_position",
    "webview_show",
    "webview_size",
};

}  // namespace

// Gives the application's own command its allow and deny pair under the key __app-acl__, with no
// default bundle set.
void add_app_manifest(Manifests& manifests) {
  acl::PermissionManifest manifest;
  // The command string has to equal the name that run registers, kClearSignInCookies; the
  // identifiers are spelled out here rather than derived with identifier_for.
  insert_once(manifest.permissions, std::string("allow-clear-sign-in-cookies"),
              allowing("allow-clear-sign-in-cookies", {"clear_sign_in_cookies"}));
  insert_once(manifest.permissions, std::string("deny-clear-sign-in-cookies"),
              denying("deny-clear-sign-in-cookies", {"clear_sign_in_cookies"}));
  // A second call, or any other writer of __app-acl__, aborts through insert_once.
  insert_once(manifests, "__app-acl__", std::move(manifest));
}

// Inserts the umbrella core manifest and one command-pair manifest for each core module except the
// window module; every key goes through insert_once, so calling this twice ends the process.
void add_core_manifests(Manifests& manifests) {
  acl::PermissionManifest core;
  // The umbrella manifest has no permissions of its own; its default bundle names each module's
  // default, core:window:default included, while this function adds no window manifest.
  core.default_permission = bundle("default", {
                                                  "core:path:default",
                                                  "core:event:default",
                                                  "core:window:default",
                                                  "core:webview:default",
                                                  "core:app:default",
                                                  "core:image:default",
                                                  "core:resources:default",
                                                  "core:menu:default",
                                                  "core:tray:default",
                                              });
  // The keys this function inserts come in sorted order: core, core:app, core:event and so on
  // through core:webview.
  insert_once(manifests, "core", std::move(core));

  // The app default admits version, name, the shell version, identifier, bundle type, the two
  // listener commands and supports_multiple_windows; app_hide, app_show, set_app_theme,
  // set_dock_visibility, default_window_icon and the data-store commands stay outside it.
  insert_once(manifests, "core:app",
              command_pair_manifest(kAppCommands, {
                                                      "allow-version",
                                                      "allow-name",
                                                      identifier_for("allow-", kShellVersionCommand),
                                                      "allow-identifier",
                                                      "allow-bundle-type",
                                                      "allow-register-listener",
                                                      "allow-remove-listener",
                                                      "allow-supports-multiple-windows",
                                                  }));
  // The event, image, menu, path, resources and tray defaults each list every allow- permission of
  // their module, in an order of their own.
  insert_once(manifests, "core:event",
              command_pair_manifest(kEventCommands,
                                    {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
  insert_once(manifests, "core:image",
              command_pair_manifest(kImageCommands, {"allow-new", "allow-from-bytes", "allow-from-path",
                                                     "allow-rgba", "allow-size"}));
  // All 22 menu commands are in the default, including the two nsapp menu setters.
  insert_once(manifests, "core:menu",
              command_pair_manifest(kMenuCommands, {
                                                       "allow-new",
                                                       "allow-append",
                                                       "allow-prepend",
                                                       "allow-insert",
                                                       "allow-remove",
                                                       "allow-remove-at",
                                                       "allow-items",
                                                       "allow-get",
                                                       "allow-popup",
                                                       "allow-create-default",
                                                       "allow-set-as-app-menu",
                                                       "allow-set-as-window-menu",
                                                       "allow-text",
                                                       "allow-set-text",
                                                       "allow-is-enabled",
                                                       "allow-set-enabled",
                                                       "allow-set-accelerator",
                                                       "allow-set-as-windows-menu-for-nsapp",
                                                       "allow-set-as-help-menu-for-nsapp",
                                                       "allow-is-checked",
                                                       "allow-set-checked",
                                                       "allow-set-icon",
                                                   }));
  // All eight path commands appear in the default bundle.
  insert_once(manifests, "core:path",
              command_pair_manifest(kPathCommands, {
                                                       "allow-resolve-directory",
                                                       "allow-resolve",
                                                       "allow-normalize",
                                                       "allow-join",
                                                       "allow-dirname",
                                                       "allow-extname",
                                                       "allow-basename",
                                                       "allow-is-absolute",
                                                   }));
  insert_once(manifests, "core:resources", command_pair_manifest(kResourcesCommands, {"allow-close"}));
  // All twelve tray commands are default members, including the temp-dir and template-icon
  // setters.
  insert_once(manifests, "core:tray",
              command_pair_manifest(kTrayCommands, {
                                                       "allow-new",
                                                       "allow-get-by-id",
                                                       "allow-remove-by-id",
                                                       "allow-set-icon",
                                                       "allow-set-menu",
                                                       "allow-set-tooltip",
                                                       "allow-set-title",
                                                       "allow-set-visible",
                                                       "allow-set-temp-dir-path",
                                                       "allow-set-icon-as-template",
                                                       "allow-set-icon-with-as-template",
                                                       "allow-set-show-menu-on-left-click",
                                                   }));
  // The webview default admits only listing web views, reading their position and size, and
  // toggling devtools; creating, closing, reparenting, printing, resizing and clearing browsing
  // data need their allow- permission granted outside this bundle.
  insert_once(manifests, "core:webview",
              command_pair_manifest(kWebviewCommands, {
                                                          "allow-get-all-webviews",
                                                          "allow-webview-position",
                                                          "allow-webview-size",
                                                          "allow-internal-toggle-devtools",
                                                      }));
}

}  // namespace velkora::context::detail
