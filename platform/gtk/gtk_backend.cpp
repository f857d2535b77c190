#include "platform/shell/shell.hpp"

namespace velkora::shell {
std::expected<std::unique_ptr<Backend>, std::string> make_backend(const AppContext&) {
  return std::unexpected("no window backend");
}
}  // namespace velkora::shell
