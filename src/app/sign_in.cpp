/*
 * Decides whether a host name belongs to the built-in sign-in domains.
 */
#include "src/app/sign_in.hpp"

#include "src/context/build_settings.hpp"

namespace velkora::app {

bool is_sign_in_host(std::string_view name) {
  for (std::string_view domain : context::kSignInDomains) {
    if (name == domain) return true;
    // A suffix match needs a dot right before the domain: for domain d.test, "a.d.test" matches
    // and "ad.test" does not.
    if (name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace velkora::app
