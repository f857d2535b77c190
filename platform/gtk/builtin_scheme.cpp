// The built-in origin on WebKit: a URI scheme whose answers the bridge host chooses.
#include "platform/gtk/gtk_backend.hpp"

namespace velkora::shell::gtk {

// Registered on WebKit's default context, which every web view of the process uses: the latest
// application's host answers.
void GtkBackend::register_builtin_origin(std::shared_ptr<const bridge::Host> host) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(
      context, std::string(acl::kBuiltinScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        const auto found = static_cast<std::weak_ptr<const bridge::Host>*>(data)->lock();
        const char* path = webkit_uri_scheme_request_get_path(request);
        std::optional<bridge::BuiltinResponse> response;
        if (found) response = found->builtin(path ? path : "/");
        if (!response) {
          GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
          return;
        }
        const auto size = static_cast<gint64>(response->body.size());
        GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        webkit_uri_scheme_request_finish(request, stream, size, response->content_type.c_str());
        g_object_unref(stream);
        g_bytes_unref(bytes);
      },
      new std::weak_ptr<const bridge::Host>(host),
      [](gpointer data) { delete static_cast<std::weak_ptr<const bridge::Host>*>(data); });
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        std::string(acl::kBuiltinScheme).c_str());
}

}  // namespace velkora::shell::gtk
