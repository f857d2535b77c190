/*
 * Keeps one process-wide FakeWebsiteData and offers it through a WebsiteDataStore that lists its
 * site names and deletes them. Every store that website_data_store returns reads and writes that
 * same instance under its mutex, so a removal made through one view is seen through all of them.
 */
#include "platform/shell/fake/fake_website_data.hpp"

namespace velkora::shell {
namespace fake {

FakeWebsiteData& website_data() {
  // A function-local static: built on first use and shared by every FakeStore.
  static FakeWebsiteData data;
  return data;
}

namespace {

class FakeStore : public WebsiteDataStore {
 public:
  void fetch_all(std::function<void(std::vector<WebsiteDataRecord>)> done) override {
    std::vector<WebsiteDataRecord> records;
    {
      std::lock_guard lock(website_data().mutex);
      for (const auto& name : website_data().sites)
        records.push_back({name, std::make_shared<std::string>(name)});
    }
    // The callback runs after the lock is released, so it may call back into the store without
    // deadlocking on the non-recursive mutex.
    done(std::move(records));
  }
  void remove_all_types(std::vector<WebsiteDataRecord> records) override {
    std::lock_guard lock(website_data().mutex);
    std::vector<std::string> names;
    for (const auto& r : records) names.push_back(r.display_name);
    // The request is logged as one entry even when no name matches; then every occurrence of each
    // name is erased from sites.
    website_data().removals.push_back(names);
    for (const auto& name : names) std::erase(website_data().sites, name);
  }
};

}  // namespace
}  // namespace fake

std::shared_ptr<WebsiteDataStore> website_data_store(NativeWebview*) {
  return std::make_shared<fake::FakeStore>();
}

}  // namespace velkora::shell
