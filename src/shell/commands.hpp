#pragma once
#include <vector>

#include "platform/shell/shell.hpp"
#include "platform/shell/backend.hpp"

namespace velkora::app {

// The application's command table: takes `clear_sign_in_cookies`, nothing else.
bool invoke_handler(shell::Invoke& invoke);

// Runs on the main thread with the calling web view: asks its store for every record and
// removes, in one request, those of the sign-in domains.
void remove_sign_in_site_data(shell::NativeWebview* view);

// The records among `records` that belong to the sign-in domains, in their order.
std::vector<shell::WebsiteDataRecord> sign_in_records(const std::vector<shell::WebsiteDataRecord>& records);

}  // namespace velkora::app
