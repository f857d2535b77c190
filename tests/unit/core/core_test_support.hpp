#pragma once
// Calls core command families as the bridge would, against the recording fake backend.
#include <memory>
#include <optional>
#include <string>

#include "platform/core/core.hpp"
#include "platform/shell/fake/fake_backend.hpp"
#include "tests/support/invoke.hpp"

namespace velkora::testing {

using Answer = shell::CommandResult;

class CoreFixture {
 public:
  CoreFixture() : fake_(shell::fake::make_fake_app()), families_(core::make_core_plugins()) {
    for (const auto& family : families_) (void)commands_.add(*family);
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
    TestInvoke call(fake_.app, key, std::move(args));
    call.from(shell::Window(from)).page(page_url, local);
    if (document) call.document(*document);
    commands_.run(call.invoke());
    return call.answer();
  }

 private:
  shell::fake::FakeApp fake_;
  std::vector<std::unique_ptr<shell::Plugin>> families_;
  shell::CommandRegistry commands_;
  std::shared_ptr<shell::fake::FakeWindow> main_;
  std::shared_ptr<shell::fake::FakeWindow> login_;
};

}  // namespace velkora::testing
