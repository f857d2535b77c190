#pragma once
#include <vector>

#include "platform/shell/backend.hpp"
#include "platform/shell/shell.hpp"

namespace velkora::app {

// The application's own command, registered as `clear_sign_in_cookies`: hands the removal of
// the calling web view's sign-in data to the main thread and answers null at once.
inline constexpr const char* kClearSignInCookies = "clear_sign_in_cookies";
void clear_sign_in_cookies(shell::Invoke& invoke);

// Runs on the main thread with the calling web view: asks its store for every record and
// removes, in one request, those of the sign-in domains.
void remove_sign_in_site_data(shell::NativeWebview* view);

// The records among `records` that belong to the sign-in domains, in their order.
std::vector<shell::WebsiteDataRecord> sign_in_records(const std::vector<shell::WebsiteDataRecord>& records);

}  // namespace velkora::app
