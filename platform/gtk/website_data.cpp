/*
 * Puts a web view's WebKit website data manager behind the shell's WebsiteDataStore interface.
 * website_data_store makes a new store on each call, and the store holds its own reference to the
 * manager. fetch_all starts an asynchronous fetch of every data type, and fetched turns the result
 * into records for the caller's callback. Each record keeps a reference to its WebKitWebsiteData
 * in its native pointer, and remove_all_types hands those same objects back to the manager.
 */
#include <webkit2/webkit2.h>

#include "platform/shell/backend.hpp"
#include "platform/util/diag.hpp"

namespace velkora::shell {
namespace {

class GtkWebsiteDataStore : public WebsiteDataStore,
                            public std::enable_shared_from_this<GtkWebsiteDataStore> {
 public:
  // Takes a reference of its own to the manager and drops it in the destructor, so the store
  // outlives the web view's hold on the manager.
  explicit GtkWebsiteDataStore(WebKitWebsiteDataManager* manager)
      : manager_(WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(manager))) {}
  ~GtkWebsiteDataStore() override { g_object_unref(manager_); }

  void fetch_all(std::function<void(std::vector<WebsiteDataRecord>)> done) override {
    // The pending fetch keeps the store (and through it the manager) alive.
    auto* pending = new Pending{shared_from_this(), std::move(done)};
    webkit_website_data_manager_fetch(manager_, WEBKIT_WEBSITE_DATA_ALL, nullptr,
                                      &GtkWebsiteDataStore::fetched, pending);
  }

  void remove_all_types(std::vector<WebsiteDataRecord> records) override {
    GList* list = nullptr;
    // Prepending from the back leaves the list in the records' order. The list owns no references:
    // the records vector keeps each object alive while the call runs.
    for (auto it = records.rbegin(); it != records.rend(); ++it)
      list = g_list_prepend(list, static_cast<WebKitWebsiteData*>(it->native.get()));
    // Started with no callback, so neither when the removal completes nor whether it fails is
    // reported.
    webkit_website_data_manager_remove(manager_, WEBKIT_WEBSITE_DATA_ALL, list, nullptr, nullptr, nullptr);
    g_list_free(list);
  }

 private:
  struct Pending {
    std::shared_ptr<GtkWebsiteDataStore> store;
    std::function<void(std::vector<WebsiteDataRecord>)> done;
  };

  static void fetched(GObject* source, GAsyncResult* result, gpointer data) {
    // Adopting the pending fetch here deletes it once done has run, which drops the store's
    // self-reference.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GList* list =
        webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
    std::vector<WebsiteDataRecord> records;
    // A failed fetch reaches done as an empty vector.
    if (error) {
      g_error_free(error);
    } else {
      for (GList* l = list; l; l = l->next) {
        auto* data_record = static_cast<WebKitWebsiteData*>(l->data);
        const char* name = webkit_website_data_get_name(data_record);
        if (!name) util::fatal("website data record without a name");
        // Each record takes a reference of its own, because the line below drops the list's
        // references.
        records.push_back({name, std::shared_ptr<void>(webkit_website_data_ref(data_record), [](void* p) {
                             webkit_website_data_unref(static_cast<WebKitWebsiteData*>(p));
                           })});
      }
      g_list_free_full(list, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
    }
    pending->done(std::move(records));
  }

  WebKitWebsiteDataManager* manager_;
};

}  // namespace

std::shared_ptr<WebsiteDataStore> website_data_store(NativeWebview* view) {
  // A NativeWebview here is the WebKitWebView itself.
  auto* web_view = reinterpret_cast<WebKitWebView*>(view);
  WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(web_view);
  if (!manager) util::fatal("web view without a website data manager");
  return std::make_shared<GtkWebsiteDataStore>(manager);
}

}  // namespace velkora::shell
