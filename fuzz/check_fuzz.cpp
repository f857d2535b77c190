// The permission check with the application's real permission set: a window label and a page
// URL, split at a 0xFF byte. Only the server's own origin or the built-in origin, and only the
// known windows, are ever admitted, and never for a URL the parser rejects.
#include <algorithm>
#include <array>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/acl/check.hpp"
#include "src/context/permissions.hpp"

namespace {

using namespace velkora;

constexpr std::array<std::string_view, 4> kKeys = {"plugin:window|center", "clear_sign_in_cookies",
                                                   "plugin:fs|mkdir", "plugin:opener|open_path"};
constexpr std::array<std::string_view, 3> kWindows = {"branches", "login", "main"};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, {}, lower, lower);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const acl::PermissionSet set = context::build_permission_set();
  const auto [label, page_url] = fuzz::split_fields(fuzz::as_text(data, size));
  const auto parsed = util::parse_url(page_url);
  const auto caller = acl::classify_caller(page_url, acl::kBuiltinScheme, acl::kBuiltinHost);
  VELKORA_FUZZ_REQUIRE(parsed.has_value() == caller.has_value(), "classification and parser disagree");
  if (!caller) return 0;
  for (std::string_view key : kKeys) {
    const auto access = acl::check_command(set, key, label, label, *caller);
    if (!access || access->grants.empty()) continue;
    VELKORA_FUZZ_REQUIRE(std::ranges::find(kWindows, label) != kWindows.end(), "window \"%s\" admitted",
                         std::string(label).c_str());
    if (std::holds_alternative<acl::RemoteCaller>(*caller)) {
      VELKORA_FUZZ_REQUIRE(parsed->scheme == "http" && parsed->host == "127.0.0.1" && parsed->port == 3000,
                           "remote page \"%s\" admitted", parsed->href().c_str());
      const auto again = util::parse_url(parsed->href());
      VELKORA_FUZZ_REQUIRE(again && again->href() == parsed->href(), "admitted href does not re-parse");
    } else {
      VELKORA_FUZZ_REQUIRE(parsed->scheme == acl::kBuiltinScheme && parsed->host &&
                               equal_ignoring_ascii_case(*parsed->host, acl::kBuiltinHost),
                           "local page \"%s\" admitted", parsed->href().c_str());
    }
  }
  return 0;
}
