/*
 * Serves the one command that clears sign-in site data. The command thread starts a detached task,
 * which hands remove_sign_in_site_data to the main thread through the calling window and answers
 * at once. On the main thread, the web view's store fetches every record and removes those of
 * sign-in hosts in one request.
 */
#include "src/shell/commands.hpp"

#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

#include "src/shell/sign_in.hpp"

namespace velkora::app {
namespace {

constexpr std::string_view kClearSignInCookies = "clear_sign_in_cookies";

// Hands the removal to the main thread and answers at once, without waiting for it.
void clear_sign_in_cookies_body(shell::Invoke invoke) {
  // With no window, this error stays and becomes the answer, so the caller is still told.
  std::expected<void, std::string> handed = std::unexpected("failed to send message to the webview");
  if (invoke.window) handed = invoke.window->with_webview(remove_sign_in_site_data);
  if (!invoke.respond) return;
  if (handed)
    invoke.respond(nlohmann::json(nullptr));
  else
    invoke.respond(std::unexpected(nlohmann::json("runtime error: " + handed.error())));
}

}  // namespace

std::vector<shell::WebsiteDataRecord> sign_in_records(const std::vector<shell::WebsiteDataRecord>& records) {
  std::vector<shell::WebsiteDataRecord> kept;
  for (const auto& record : records)
    if (is_sign_in_host(record.display_name)) kept.push_back(record);
  return kept;
}

void remove_sign_in_site_data(shell::NativeWebview* view) {
  auto store = shell::website_data_store(view);
  store->fetch_all([store](std::vector<shell::WebsiteDataRecord> records) {
    auto kept = sign_in_records(records);
    // An empty selection sends no removal request at all.
    if (!kept.empty()) store->remove_all_types(std::move(kept));
  });
}

bool invoke_handler(shell::Invoke& invoke) {
  if (invoke.command != kClearSignInCookies) return false;
  // A detached task: the command thread never waits for it.
  std::thread(clear_sign_in_cookies_body, std::move(invoke)).detach();
  return true;
}

}  // namespace velkora::app
