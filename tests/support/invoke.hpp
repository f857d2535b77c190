#pragma once
// A page command as the bridge hands it to a handler, for tests that call handlers directly:
// the application, the calling window and document, the arguments and grants, and a recorder
// that keeps the first answer (from any thread) for the test to read or wait for.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell/shell.hpp"

namespace velkora::testing {

class TestInvoke {
 public:
  TestInvoke(shell::App app, std::string command, nlohmann::json args = nlohmann::json::object())
      : invoke_{.command = std::move(command), .args = std::move(args), .app = std::move(app)} {
    invoke_.respond = [recorder = recorder_](shell::CommandResult result) {
      {
        const std::lock_guard lock(recorder->mutex);
        ++recorder->count;
        if (!recorder->first) recorder->first = std::move(result);
      }
      recorder->changed.notify_all();
    };
  }

  // The calling window, its web view and the document it shows now.
  TestInvoke& from(const shell::Window& window) {
    invoke_.window = window;
    invoke_.webview_label = window.label();
    invoke_.document = window.document();
    return *this;
  }
  TestInvoke& document(std::uint64_t serial) {
    invoke_.document = serial;
    return *this;
  }
  TestInvoke& page(std::string url, bool local = false) {
    invoke_.page_url = std::move(url);
    invoke_.local = local;
    return *this;
  }
  TestInvoke& access(acl::CommandAccess granted) {
    invoke_.access = std::move(granted);
    return *this;
  }

  shell::Invoke& invoke() { return invoke_; }

  // The first answer so far.
  std::optional<shell::CommandResult> answer() const {
    const std::lock_guard lock(recorder_->mutex);
    return recorder_->first;
  }
  // How many answers came (a handler answers once).
  int answers() const {
    const std::lock_guard lock(recorder_->mutex);
    return recorder_->count;
  }
  // The first answer, waiting at most `timeout` for it.
  std::optional<shell::CommandResult> wait(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(recorder_->mutex);
    recorder_->changed.wait_for(lock, timeout, [&] { return recorder_->first.has_value(); });
    return recorder_->first;
  }

 private:
  struct Recorder {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::optional<shell::CommandResult> first;
    int count = 0;
  };
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  shell::Invoke invoke_;
};

}  // namespace velkora::testing
