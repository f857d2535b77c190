#pragma once
// A web view's website data store: what the web view keeps per site (cookies, storage,
// caches ...), as backend.hpp's website_data_store hands it over. Main thread only;
// completions also run on the main thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/shell.hpp"

namespace velkora::shell {

struct WebsiteDataRecord {
  std::string display_name;      // the site's name as the store gives it (a host, no port)
  std::shared_ptr<void> native;  // the backend's record, kept alive while held
};

class WebsiteDataStore {
 public:
  virtual ~WebsiteDataStore() = default;
  // Fetches the records of every data type; `done` runs later with them, in store order.
  virtual void fetch_all(std::function<void(std::vector<WebsiteDataRecord>)> done) = 0;
  // Removes every data type of `records` in one request; its completion is not reported.
  virtual void remove_all_types(std::vector<WebsiteDataRecord> records) = 0;
};

}  // namespace velkora::shell
