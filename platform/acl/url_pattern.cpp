#include "platform/acl/url_pattern.hpp"

namespace velkora::acl {

bool UrlPattern::test(std::string_view) const { return false; }

std::expected<UrlPattern, std::string> compile_remote_pattern(std::string_view) { return UrlPattern{}; }

}  // namespace velkora::acl
