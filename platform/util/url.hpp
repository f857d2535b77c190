#pragma once
// A parsed absolute URL. Serialisation keeps the text's escapes as they are and adds "/" as
// the path of an http(s) URL that has none; hosts of web addresses are lower-cased.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velkora::util {

class Url {
 public:
  static std::expected<Url, std::string> parse(std::string_view text);

  const std::string& str() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  // Absent for URLs without an authority (data:, mailto: ...). Never includes the port.
  const std::optional<std::string>& host() const { return host_; }
  // The explicit port, or the scheme's default where it has one.
  std::optional<int> port() const { return port_; }

 private:
  std::string text_;
  std::string scheme_;
  std::optional<std::string> host_;
  std::optional<int> port_;
};

}  // namespace velkora::util
