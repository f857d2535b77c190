#pragma once
// Calls the shell's command families as the bridge would, from a page in a fake window.
#include <memory>
#include <string>
#include <vector>

#include "platform/core/core.hpp"
#include "platform/shell/fake/fake_backend.hpp"
#include "tests/support/invoke.hpp"

namespace velkora::testing {

using Result = shell::CommandResult;

class Caller {
 public:
  explicit Caller(std::string label = "main", shell::AppContext context = {})
      : fake_(shell::fake::make_fake_app(std::move(context))), families_(core::make_core_plugins()) {
    for (const auto& family : families_) (void)commands_.add(*family);
    open(std::move(label));
  }

  // A window of the same application for the page to call from; the last opened is the caller.
  std::shared_ptr<shell::fake::FakeWindow> open(std::string label) {
    shell::WindowSpec spec;
    spec.label = std::move(label);
    auto built = fake_.backend->build_window(std::move(spec));
    window_ = fake_.backend->windows.back();
    return window_;
  }
  void use(std::shared_ptr<shell::fake::FakeWindow> window) { window_ = std::move(window); }
  const std::shared_ptr<shell::fake::FakeWindow>& window() const { return window_; }
  shell::fake::FakeBackend& backend() const { return *fake_.backend; }
  shell::App app() const { return fake_.app; }

  // Every command of these families answers before it returns.
  Result call(const std::string& key, nlohmann::json args = nlohmann::json::object()) const {
    TestInvoke call(fake_.app, "plugin:" + key, std::move(args));
    commands_.run(call.from(shell::Window(window_)).invoke());
    return call.answer().value_or(std::unexpected(nlohmann::json("no answer")));
  }

  // The answer's value, failing the test on an error.
  nlohmann::json ok(const std::string& key, nlohmann::json args = nlohmann::json::object()) const {
    auto r = call(key, args);
    EXPECT_TRUE(r.has_value()) << key << " " << args.dump() << ": " << (r ? "" : r.error().dump());
    return r ? *r : nlohmann::json();
  }

  // The error text, failing the test on success.
  std::string error(const std::string& key, nlohmann::json args = nlohmann::json::object()) const {
    auto r = call(key, args);
    EXPECT_FALSE(r.has_value()) << key << " " << args.dump() << " answered " << (r ? r->dump() : "");
    return r ? "" : (r.error().is_string() ? r.error().get<std::string>() : r.error().dump());
  }

 private:
  shell::fake::FakeApp fake_;
  std::vector<std::unique_ptr<shell::Plugin>> families_;
  shell::CommandRegistry commands_;
  std::shared_ptr<shell::fake::FakeWindow> window_;
};

}  // namespace velkora::testing
