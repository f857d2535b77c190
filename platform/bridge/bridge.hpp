#pragma once
// The page-command bridge, independent of any backend: a transport hands it each message a page
// sent together with what the transport read natively about the sender; the bridge checks the
// invoke key and the permission set, then runs the command on a worker thread and answers
// through the transport's reply function.
#include <condition_variable>
#include <cstdint>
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

// What the transport knows natively of the web view a message came from; nothing here comes
// from the message.
struct Sender {
  shell::Window window;
  std::string webview_label;
  std::string committed_url;   // the URL of the document the web view last committed
  std::uint64_t document = 0;  // that document's serial; 0 while there is none
  std::string token;           // the secret the transport gave that document's relay
};

// The identifier the relay gave a call, which an answer sent later carries back; 0 when the
// message had none.
using CallId = std::uint64_t;
using Reply = std::function<void(CallId, shell::CommandResult)>;

// Limits on what a page may send. The relay refuses longer text (in UTF-16 units) before it
// crosses; the native cap allows for the UTF-8 form of that text and the relay's header.
inline constexpr std::size_t kMaxMessageUnits = std::size_t{64} << 20;
inline constexpr std::size_t kMaxMessageBytes = 3 * kMaxMessageUnits + 4096;
inline constexpr std::size_t kMaxCommandBytes = 256;
inline constexpr std::size_t kMaxArgsDepth = 128;

// The deepest nesting of arrays and objects in a JSON text, counted without parsing it (strings
// skipped), so a hostile text costs one pass and no recursion.
std::size_t json_depth(std::string_view text);

class Bridge {
 public:
  // Holds the application weakly: the application owns the backend that owns the bridge.
  explicit Bridge(const shell::App& app, std::size_t workers = 4);

  // Main thread. `message` is the relay's text: "<token>\n<call id>\n<document URL>\n<body>",
  // the body being the page side's JSON {"key", "cmd", "args"}. `reply` is called at most once,
  // from any thread. Refused and malformed calls, and the commands that never block, are
  // answered before this returns.
  void dispatch(std::string_view message, const Sender& sender, Reply reply);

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
// `transport` is a JavaScript expression that gives, in the relay's world, the object whose
// `postMessage(text)` sends a message to native code and returns a promise of the reply.
std::string relay_script(std::string_view transport);

// Scripts the transport runs in the relay's world of a document: handing it its token (at
// commit, before or after the relay itself has run), a later answer to one of its calls, and a
// page callback. The relay drops the last two unless `token` is still its own.
std::string relay_adopt_script(std::string_view token);
std::string relay_answer_script(std::string_view token, CallId call, const shell::CommandResult& result);
std::string relay_callback_script(std::string_view token, std::uint64_t handler,
                                  const nlohmann::json& payload);
// The answer as the page side reads it: {"ok": true, "value"} or {"ok": false, "error"}.
std::string answer_text(const shell::CommandResult& result);

// The built-in origin's answer for a request path: the asset found by the table's fallback
// order and its content type; nothing when not even the fallback exists.
struct BuiltinResponse {
  std::vector<std::uint8_t> body;
  std::string content_type;
};
std::optional<BuiltinResponse> serve_builtin(const shell::Assets& assets, std::string_view path);
std::string content_type_for(std::string_view key);

}  // namespace velkora::bridge
