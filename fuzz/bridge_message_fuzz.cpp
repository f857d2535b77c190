// The bridge's handling of one relay message, with the application's real context and command
// table on the recording backend: a committed URL and the relay's text, split at a 0xFF byte.
// Every message is answered exactly once; a refusal never echoes more than a bounded text; and a
// command runs only for the document holding the token, from a URL of the committed document's
// origin that the permission set admits.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/bridge/bridge.hpp"
#include "platform/core/core.hpp"
#include "platform/shell/fake/fake_backend.hpp"
#include "platform/util/whatwg_url.hpp"
#include "src/context/app_context.hpp"

namespace {

using namespace velkora;
using namespace std::chrono_literals;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";
constexpr const char* kKey = "ffeeddccbbaa99887766554433221100";

struct Admitted {
  std::string url;
  std::uint64_t document = 0;
};

struct Harness {
  shell::fake::FakeApp fake = shell::fake::make_fake_app(context::build_app_context());
  std::shared_ptr<std::optional<Admitted>> admitted = std::make_shared<std::optional<Admitted>>();
  std::unique_ptr<bridge::Bridge> bridge;
  std::optional<shell::Window> window;
  std::uint64_t uses = 0;

  Harness() {
    fake.app.inner()->invoke_key = kKey;
    // Every admitted command is recorded, then runs as in the application: the shell's own
    // families, and for the rest an error.
    auto& inner = *fake.app.inner();
    inner.plugins = core::make_core_plugins();
    shell::CommandRegistry families;
    for (const auto& family : inner.plugins) (void)families.add(*family);
    for (const auto& [key, grants] : inner.context.permissions.allowed_commands) {
      const shell::CommandFn* found = families.find(key);
      (void)inner.commands.add(key, [seen = admitted,
                                     fn = found ? *found : shell::CommandFn()](shell::Invoke& invoke) {
        *seen = Admitted{invoke.page_url, invoke.document};
        if (fn) return fn(invoke);
        invoke.respond(std::unexpected(nlohmann::json("command " + invoke.command + " is not available")));
      });
    }
    bridge = std::make_unique<bridge::Bridge>(fake.app, 1);
  }

  // The page may have closed its own window. A fresh one now and then lets what pages made
  // (images, menus, listeners) go with the old one, so memory stays bounded over a long run.
  const shell::Window& main() {
    if (window && ++uses % 1000 == 0) static_cast<shell::fake::FakeWindow*>(window->core().get())->close();
    if (!window || static_cast<shell::fake::FakeWindow*>(window->core().get())->closed()) {
      shell::WindowSpec spec;
      spec.label = "main";
      window = *fake.app.build_window(std::move(spec));
    }
    return *window;
  }
};

bool trusted_origin(const util::WhatwgUrl& url) {
  if (url.scheme == acl::kBuiltinScheme) return url.host.has_value();
  return url.scheme == "http" && url.host == "127.0.0.1" && url.port == 3000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  const auto [committed, message] = fuzz::split_fields(fuzz::as_text(data, size));
  const shell::Window& window = harness.main();
  const bridge::Sender sender{window, "main", std::string(committed), window.document(), kToken};
  harness.admitted->reset();

  auto answer = std::make_shared<std::promise<shell::CommandResult>>();
  auto answered = answer->get_future();
  auto count = std::make_shared<std::atomic<int>>(0);
  harness.bridge->dispatch(message, sender, [answer, count](bridge::CallId, shell::CommandResult result) {
    if (count->fetch_add(1) == 0) answer->set_value(std::move(result));
  });
  VELKORA_FUZZ_REQUIRE(answered.wait_for(20s) == std::future_status::ready, "no answer");
  const auto result = answered.get();
  VELKORA_FUZZ_REQUIRE(count->load() == 1, "answered %d times", count->load());

  if (const auto& seen = *harness.admitted) {
    VELKORA_FUZZ_REQUIRE(std::string_view(message).starts_with(std::string(kToken) + "\n"),
                         "admitted without the token");
    VELKORA_FUZZ_REQUIRE(seen->document == sender.document, "admitted for another document");
    const auto url = util::parse_url(seen->url);
    const auto base = util::parse_url(committed);
    VELKORA_FUZZ_REQUIRE(url && base && trusted_origin(*url) && trusted_origin(*base),
                         "admitted from \"%s\" while \"%s\" is committed", seen->url.c_str(),
                         std::string(committed).c_str());
    VELKORA_FUZZ_REQUIRE(url->scheme == base->scheme && url->port == base->port, "admitted across origins");
  } else if (!result) {
    // Refused before running: the text names at most the bounded command name.
    VELKORA_FUZZ_REQUIRE(
        !result.error().is_string() || result.error().get_ref<const std::string&>().size() <= 512,
        "refusal of %zu bytes", result.error().get_ref<const std::string&>().size());
  }
  return 0;
}
