#pragma once
// A parsed absolute URL, as a browser parses it (whatwg_url.hpp): web addresses get "/" as
// their path when they have none and lower-case hosts; data: URLs keep their text.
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
