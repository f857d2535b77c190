#pragma once
// What a backend gets ready-made for pages: the command bridge, the scripts every top frame gets
// at document start, and the built-in origin's answers. A backend makes one host when it is
// attached to its application, installs the scripts in every web view it makes, hands the host
// each message with what it read natively about the sender, and asks it what to answer for a
// request to the built-in origin. The transport itself (how a message reaches native code and
// its reply goes back) is all the backend writes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bridge/bridge.hpp"

namespace velkora::bridge {

class Host {
 public:
  // Holds the application weakly: the application owns the backend that owns the host.
  // `transport` is relay_script's: a script expression that evaluates, in the relay's world, to
  // the object whose postMessage(text) sends a message and returns a promise of the reply.
  Host(const shell::App& app, std::string_view transport);

  // For the page's own world, in this order: the page side of the bridge, then the plugins'.
  const std::vector<std::string>& page_scripts() const { return page_scripts_; }
  // For the isolated world kRelayWorld, the only one from which the transport is reached.
  const std::string& relay_script() const { return relay_script_; }

  // Bridge::dispatch.
  void dispatch(std::string_view message, const Sender& sender, Reply reply) {
    bridge_.dispatch(message, sender, std::move(reply));
  }

  // The built-in origin's answer for a request path (the asset found by the table's fallback
  // order, with its content type); nothing when there is none or the application has gone.
  std::optional<BuiltinResponse> builtin(std::string_view path) const;

 private:
  std::weak_ptr<shell::detail::AppInner> app_;
  std::vector<std::string> page_scripts_;
  std::string relay_script_;
  Bridge bridge_;  // last: its workers stop before the rest goes
};

}  // namespace velkora::bridge
