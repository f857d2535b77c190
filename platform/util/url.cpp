/*
 * Builds a Url from the browser-style parser's result: it keeps the serialized text, scheme and
 * host, and fills in the scheme's default port when the text gave none.
 */
#include "platform/util/url.hpp"

#include "platform/util/whatwg_url.hpp"

namespace velkora::util {

std::expected<Url, std::string> Url::parse(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed) return std::unexpected(parsed.error());
  Url url;
  url.text_ = parsed->href();
  url.scheme_ = parsed->scheme;
  url.host_ = parsed->host;
  url.port_ = parsed->port ? parsed->port : default_port(parsed->scheme);
  return url;
}

}  // namespace velkora::util
