#pragma once
// Files dropped onto a window: the drop target's text/uri-list turned into local paths.
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <vector>

namespace velkora::shell {

// Calls `on_drop` on the main thread with the local paths of each drop onto `target`, a drag
// destination for "text/uri-list"; URIs that name no local file are left out.
void connect_file_drop(GtkWidget* target,
                       std::function<void(const std::vector<std::filesystem::path>&)> on_drop);

}  // namespace velkora::shell
