/*
 * Hands the local paths of files dropped on a GTK widget to a callback. connect_file_drop keeps a
 * heap copy of the callback with the "drag-data-received" signal, and the handler turns the
 * dropped URIs into paths before calling it.
 */
#include "platform/gtk/file_drop.hpp"

#include <memory>

namespace velkora::shell {
namespace {

using DropFn = std::function<void(const std::vector<std::filesystem::path>&)>;

void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer user_data) {
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  std::vector<std::filesystem::path> paths;
  for (gchar** uri = uris; *uri; ++uri) {
    gchar* file = g_filename_from_uri(*uri, nullptr, nullptr);
    if (!file) continue;
    paths.emplace_back(file);
    g_free(file);
  }
  g_strfreev(uris);
  if (!paths.empty()) (*static_cast<DropFn*>(user_data))(paths);
}

}  // namespace

void connect_file_drop(GtkWidget* target, DropFn on_drop) {
  g_signal_connect_data(
      target, "drag-data-received", G_CALLBACK(on_drag_data_received), new DropFn(std::move(on_drop)),
      [](gpointer data, GClosure*) { delete static_cast<DropFn*>(data); }, GConnectFlags{});
}

}  // namespace velkora::shell
