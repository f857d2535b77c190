#pragma once
// The WHATWG URL parser (absolute URLs and URLs relative to a base) and the per-component
// canonicalisers that URL patterns apply to their fixed text and to dictionary inputs.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velkora::util {

struct WhatwgUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised: domain, IPv4 dotted quad, "[v6]" or opaque host
  std::optional<std::uint16_t> port;
  // Serialised path: for a hierarchical path the segments each preceded by "/" (empty when there
  // are no segments); for an opaque path its text.
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  std::string port_text() const { return port ? std::to_string(*port) : std::string{}; }
  std::string href() const;
};

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses `input` (UTF-8), relative to `base` when given. The error names the first failing step.
std::expected<WhatwgUrl, std::string> parse_url(std::string_view input, const WhatwgUrl* base = nullptr);

// Component canonicalisers: each takes a component's text without its delimiter and returns it
// as a parsed URL would hold it, or an error when no URL could carry it.
std::expected<std::string, std::string> canonicalize_protocol(std::string_view value);
std::expected<std::string, std::string> canonicalize_username(std::string_view value);
std::expected<std::string, std::string> canonicalize_password(std::string_view value);
std::expected<std::string, std::string> canonicalize_hostname(std::string_view value);
std::expected<std::string, std::string> canonicalize_ipv6_hostname(std::string_view value);
std::expected<std::string, std::string> canonicalize_port(std::string_view value,
                                                          std::optional<std::string_view> protocol = {});
std::expected<std::string, std::string> canonicalize_pathname(std::string_view value);
std::expected<std::string, std::string> canonicalize_opaque_pathname(std::string_view value);
std::expected<std::string, std::string> canonicalize_search(std::string_view value);
std::expected<std::string, std::string> canonicalize_hash(std::string_view value);

}  // namespace velkora::util
