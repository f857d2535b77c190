#include "platform/util/url.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace velkora::util {

std::expected<Url, std::string> Url::parse(std::string_view text) {
  const std::string input(text);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(input.c_str(),
                          static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE), &error);
  if (!uri) {
    std::string message = error ? error->message : "invalid URL";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  std::unique_ptr<GUri, decltype(&g_uri_unref)> guard(uri, g_uri_unref);

  Url url;
  url.scheme_ = g_uri_get_scheme(uri);
  std::ranges::transform(url.scheme_, url.scheme_.begin(), [](unsigned char c) { return std::tolower(c); });
  if (const char* host = g_uri_get_host(uri)) {
    std::string h(host);
    std::ranges::transform(h, h.begin(), [](unsigned char c) { return std::tolower(c); });
    url.host_ = std::move(h);
    const int port = g_uri_get_port(uri);
    if (port > 0) url.port_ = port;
  }
  char* serialised = g_uri_to_string(uri);
  url.text_ = serialised;
  g_free(serialised);
  if (url.host_) {
    // Keep the serialisation consistent with the lower-cased host.
    const auto at = url.text_.find("://");
    if (at != std::string::npos) {
      const auto start = at + 3;
      const auto end = url.text_.find_first_of("/?#", start);
      std::string authority =
          url.text_.substr(start, end == std::string::npos ? std::string::npos : end - start);
      const auto userinfo_end = authority.rfind('@');
      const auto host_start = userinfo_end == std::string::npos ? 0 : userinfo_end + 1;
      std::transform(authority.begin() + static_cast<long>(host_start), authority.end(),
                     authority.begin() + static_cast<long>(host_start),
                     [](unsigned char c) { return std::tolower(c); });
      url.text_.replace(start, authority.size(), authority);
    }
  }
  return url;
}

}  // namespace velkora::util
