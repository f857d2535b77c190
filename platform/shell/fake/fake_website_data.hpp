#pragma once
// An in-memory website data store shared by every fake web view.
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/backend.hpp"

namespace velkora::shell::fake {

struct FakeWebsiteData {
  std::mutex mutex;
  std::vector<std::string> sites;                  // display names, in store order
  std::vector<std::vector<std::string>> removals;  // one entry per removal request
};

FakeWebsiteData& website_data();

}  // namespace velkora::shell::fake
