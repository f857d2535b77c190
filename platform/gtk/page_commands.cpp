// The page-command transport: each web view's script message handler hands the relay's messages
// to the bridge host with what WebKit tells natively about the sender, and answers come back as
// the message's reply or, later, through the relay's world of the same document.
#include <optional>

#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/main_loop.hpp"

namespace velkora::shell::gtk {

void run_in_document(const std::shared_ptr<LoopState>& loop, const std::shared_ptr<WindowState>& state,
                     std::uint64_t document, std::function<std::string(const std::string& token)> script) {
  if (!loop->accepting.load() || !state->alive.load() || state->document.load() != document) return;
  post([loop, state, document, script = std::move(script)] {
    if (!loop->accepting.load() || !state->alive.load() || !state->view || state->document.load() != document)
      return;
    const std::string source = script(state->token);
    webkit_web_view_evaluate_javascript(state->view, source.data(), static_cast<gssize>(source.size()),
                                        bridge::kRelayWorld, nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkBackend::attach(const App& app) {
  host_ = std::make_shared<bridge::Host>(app, kTransport);
  register_builtin_origin(host_);
}

void GtkBackend::connect_page_commands(WebKitWebView* view, const std::shared_ptr<GtkWindowCore>& core) {
  if (!host_) return;
  const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  g_signal_connect_data(webkit_web_view_get_user_content_manager(view), signal.c_str(),
                        G_CALLBACK(&GtkBackend::on_page_command), new Binding{this, core}, &Binding::release,
                        GConnectFlags{});
}

// Every message is answered before this returns, so nothing here holds on to its script
// context (we must never be the one to end its virtual machine, inside WebKit's teardown). A
// command that answers later gets the empty answer now, and its own through the relay's world
// of the same document.
gboolean GtkBackend::on_page_command(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  GtkBackend* self = binding->backend;
  const auto& state = binding->core->state();
  // The answer travels as the reply's error text, which the relay reads as its answer: a plain
  // string, so no script value is made in this process for it (values made in a context of our
  // own piled up until the engine's allocator gave out).
  const auto answer_now = [&](const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  };
  if (!state->alive.load() || !state->view || !self->host_ || !jsc_value_is_string(value)) {
    answer_now(bridge::answer_text(std::unexpected(nlohmann::json("invalid page command"))));
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  const std::string_view message = text ? text : "";
  const bridge::Sender sender{Window(binding->core), binding->core->label(), state->committed_url,
                              state->document.load(), state->token};
  auto dispatching = std::make_shared<bool>(true);
  std::optional<std::string> now;
  self->host_->dispatch(message, sender,
                        [dispatching, &now, loop = self->loop_, state, document = sender.document](
                            bridge::CallId call, CommandResult result) {
                          // Only this thread answers while the handler runs; a worker never does.
                          if (*dispatching && on_main_thread()) {
                            now = bridge::answer_text(result);
                            return;
                          }
                          run_in_document(loop, state, document,
                                          [call, result = std::move(result)](const std::string& token) {
                                            return bridge::relay_answer_script(token, call, result);
                                          });
                        });
  *dispatching = false;
  g_free(text);
  answer_now(now.value_or(std::string()));
  return TRUE;
}

}  // namespace velkora::shell::gtk
