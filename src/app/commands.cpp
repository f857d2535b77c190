/*
 * Clears sign-in site data of the calling web view: clear_sign_in_cookies passes
 * remove_sign_in_site_data to the window's web view, which fetches every record from the view's
 * data store and removes those that sign_in_records keeps.
 */
#include "src/app/commands.hpp"

#include <nlohmann/json.hpp>

#include "src/app/sign_in.hpp"

namespace velkora::app {
std::vector<shell::WebsiteDataRecord> sign_in_records(const std::vector<shell::WebsiteDataRecord>& records) {
  std::vector<shell::WebsiteDataRecord> kept;
  for (const auto& record : records)
    if (is_sign_in_host(record.display_name)) kept.push_back(record);
  return kept;
}

void remove_sign_in_site_data(shell::NativeWebview* view) {
  auto store = shell::website_data_store(view);
  // The lambda holds its own copy of store for when the fetch answers; an empty selection sends no
  // removal request.
  store->fetch_all([store](std::vector<shell::WebsiteDataRecord> records) {
    auto kept = sign_in_records(records);
    if (!kept.empty()) store->remove_all_types(std::move(kept));
  });
}

void clear_sign_in_cookies(shell::Invoke& invoke) {
  // Only queued here: the command answers without waiting for the removal.
  std::expected<void, std::string> handed = std::unexpected("failed to send message to the webview");
  // With no calling window the preset error stands, so the page gets a runtime error instead of
  // null.
  if (invoke.window) handed = invoke.window->with_webview(remove_sign_in_site_data);
  if (handed)
    invoke.respond(nlohmann::json(nullptr));
  else
    invoke.respond(std::unexpected(nlohmann::json("runtime error: " + handed.error())));
}

}  // namespace velkora::app
