#pragma once
// The page-command bridge, independent of any backend: a transport hands it each message a page
// sent together with what the transport read natively about the sender; the bridge checks the
// invoke key and the permission set, then runs the command on a worker thread and answers
// through the transport's reply function.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/shell/shell.hpp"

namespace velkora::bridge {

// Runs queued tasks on a few threads; destruction finishes the running tasks, drops the queued
// ones and joins.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  void submit(std::function<void()> task);

 private:
  // Shared with the threads, so one that is detached (see the destructor) outlives nothing.
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
  };
  static void work(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::vector<std::thread> threads_;
};

// The sender of a message, as the transport saw it natively; nothing here comes from the message.
struct Sender {
  shell::Window window;
  std::string webview_label;
  std::string page_url;
};

using Reply = std::function<void(shell::CommandResult)>;

class Bridge {
 public:
  // Holds the application weakly: the application owns the backend that owns the bridge.
  explicit Bridge(const shell::App& app, std::size_t workers = 4);

  // Main thread. `message` is the JSON text the page side sent: {"key", "cmd", "args"}. `reply`
  // is called at most once, from any thread; a refused or malformed call is answered before
  // this returns.
  void dispatch(std::string_view message, Sender sender, Reply reply);

 private:
  void route(shell::Invoke& invoke);
  std::weak_ptr<shell::detail::AppInner> app_;
  std::vector<std::unique_ptr<shell::Plugin>> core_;
  std::mutex set_mutex_;  // guards the permission set's lookups
  WorkerPool pool_;       // last: its threads stop before the rest goes
};

// The page side, for the top frame of every page at document start. `page_script` runs in the
// page's world and publishes window.__VELKORA_IPC__; `relay_script` runs in the isolated world
// `kRelayWorld`, the only one that can reach the message handler `kMessageHandler`.
inline constexpr const char* kRelayWorld = "velkora-bridge";
inline constexpr const char* kMessageHandler = "velkora";
std::string page_script(std::string_view invoke_key);
std::string relay_script();

// The built-in origin's answer for a request path: the asset found by the table's fallback
// order and its content type; nothing when not even the fallback exists.
struct BuiltinResponse {
  std::vector<std::uint8_t> body;
  std::string content_type;
};
std::optional<BuiltinResponse> serve_builtin(const shell::Assets& assets, std::string_view path);
std::string content_type_for(std::string_view key);

}  // namespace velkora::bridge
