#pragma once
// Calls core command families as the bridge would, against the recording fake backend.
#include <memory>
#include <optional>
#include <string>

#include "platform/core/core.hpp"
#include "platform/shell/fake/fake_backend.hpp"

namespace velkora::testing {

using Answer = shell::CommandResult;

class CoreFixture {
 public:
  CoreFixture() : fake_(shell::fake::make_fake_app()), families_(core::make_core_plugins()) {
    main_ = open("main", "http://127.0.0.1:3000/");
    login_ = open("login", "http://127.0.0.1:3000/login");
  }

  shell::App& app() { return fake_.app; }
  shell::fake::FakeBackend& backend() { return *fake_.backend; }
  const std::shared_ptr<shell::fake::FakeWindow>& main() const { return main_; }
  const std::shared_ptr<shell::fake::FakeWindow>& login() const { return login_; }

  std::shared_ptr<shell::fake::FakeWindow> open(const std::string& label, const std::string& url) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.url = url;
    spec.title = "Title of " + label;
    auto built = fake_.app.build_window(spec);
    if (!built) return nullptr;
    return std::static_pointer_cast<shell::fake::FakeWindow>(built->core());
  }

  // `key` is "plugin:NAME|COMMAND"; the caller is the page the window shows now. The fake runs
  // main-thread work at once, so the answer is there when this returns (nothing when it is not).
  std::optional<Answer> call(const std::string& key, nlohmann::json args,
                             const std::shared_ptr<shell::fake::FakeWindow>& from) {
    return call_as(key, std::move(args), from, from->native().page_url, false);
  }

  // `document` is the calling document: the window's current one unless given.
  std::optional<Answer> call_as(const std::string& key, nlohmann::json args,
                                const std::shared_ptr<shell::fake::FakeWindow>& from,
                                const std::string& page_url, bool local,
                                std::optional<std::uint64_t> document = std::nullopt) {
    const auto bar = key.find('|');
    const std::string family = key.substr(7, bar - 7);
    std::optional<Answer> answer;
    shell::Invoke invoke;
    invoke.command = key;
    invoke.args = std::move(args);
    invoke.window = shell::Window(from);
    invoke.webview_label = from->label();
    invoke.page_url = page_url;
    invoke.document = document.value_or(from->document());
    invoke.local = local;
    invoke.app = fake_.app;
    invoke.respond = [&answer](Answer result) {
      if (!answer) answer = std::move(result);
    };
    for (auto& plugin : families_)
      if (plugin->name() == family) plugin->invoke(key.substr(bar + 1), invoke);
    return answer;
  }

 private:
  shell::fake::FakeApp fake_;
  std::vector<std::unique_ptr<shell::Plugin>> families_;
  std::shared_ptr<shell::fake::FakeWindow> main_;
  std::shared_ptr<shell::fake::FakeWindow> login_;
};

}  // namespace velkora::testing
