// The desktop's default handlers through GIO, and the file manager through GDBus.
#include <gio/gio.h>

#include "platform/plugins/system_handler.hpp"

namespace velkora::plugins {
namespace {

// How long the file manager may take to answer before the folder is opened instead.
constexpr int kShowItemsTimeoutMs = 5000;

// Frees the GError it is given, so each error may pass through here only once; a null error gives
// the text "unknown error".
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Asks GIO for the desktop's default handler of the URI's scheme, with no launch context, and
// folds any GError into the message.
std::expected<void, std::string> launch_default(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error))
    return std::unexpected("no handler could open " + std::string(uri) + ": " + take_error(error));
  return {};
}

// Turns a local path into a file: URI through GLib, which refuses a path that is not absolute; the
// GLib string is copied out and freed.
std::expected<std::string, std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) return std::unexpected(take_error(error));
  std::string out(uri);
  g_free(uri);
  return out;
}

// Asks the session bus's FileManager1 service to show the one URI, with an empty startup id,
// waiting at most kShowItemsTimeoutMs.
std::expected<void, std::string> show_items(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected(take_error(error));
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
      nullptr, &error);
  // The bus reference is dropped before the reply is checked, so both the success and the failure
  // path release it.
  g_object_unref(bus);
  if (!reply) return std::unexpected(take_error(error));
  g_variant_unref(reply);
  return {};
}

class DesktopHandler final : public SystemHandler {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    return launch_default(url.c_str());
  }

  std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
    auto item = file_uri(path);
    if (!item) return std::unexpected(item.error());
    if (show_items(*item)) return {};
    // No file manager on the bus: its folder is the next best thing.
    auto folder = file_uri(path.parent_path());
    if (!folder) return std::unexpected(folder.error());
    return launch_default(folder->c_str());
  }
};

}  // namespace

std::shared_ptr<SystemHandler> make_desktop_handler() {
  return std::make_shared<DesktopHandler>();
}

}  // namespace velkora::plugins
