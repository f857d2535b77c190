#include "src/app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/core/core.hpp"
#include "platform/plugins/plugins.hpp"
#include "platform/shell/shell.hpp"
#include "platform/util/diag.hpp"
#include "platform/util/os_error.hpp"
#include "src/app/commands.hpp"
#include "src/context/app_context.hpp"
#include "src/server/main_window.hpp"
#include "src/server/monitor.hpp"
#include "src/server/process.hpp"

namespace velkora::app {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The context is built on a thread of its own with a large stack while the main thread waits.
// Building it recurses (manifests, URL patterns): its own stack gives it the same 8 MiB whatever
// the main thread's limit is.
shell::AppContext build_context_on_own_thread() {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0)
    util::fatal("unable to create thread with 8MiB stack: " + util::os_error_text(rc));
  // Without the large stack the context would be built on a default one, silently.
  if (const int rc = pthread_attr_setstacksize(&attr, kContextStack); rc != 0)
    util::fatal("unable to create thread with 8MiB stack: " + util::os_error_text(rc));
  shell::AppContext context;
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* out) -> void* {
        pthread_setname_np(pthread_self(), "build-context");
        *static_cast<shell::AppContext*>(out) = context::build_app_context();
        return nullptr;
      },
      &context);
  pthread_attr_destroy(&attr);
  if (rc != 0) util::fatal("unable to create thread with 8MiB stack: " + util::os_error_text(rc));
  if (const int joined = pthread_join(thread, nullptr); joined != 0)
    util::fatal("failed to join the context thread: " + util::os_error_text(joined));
  return context;
}

}  // namespace

void add_commands(shell::Builder& builder) {
  for (auto& family : core::make_core_plugins()) builder.plugin(std::move(family));
  builder.plugin(plugins::make_process_plugin())
      .plugin(plugins::make_updater_plugin())
      .plugin(plugins::make_fs_plugin())
      .plugin(plugins::make_opener_plugin());
  builder.command(kClearSignInCookies, clear_sign_in_cookies);
}

void run() {
  shell::Builder builder;
  add_commands(builder);
  builder.manage(std::make_shared<server::ServerProcess>());
  shell::AppContext context = build_context_on_own_thread();
  builder.setup(server::start_local_server_and_main_window);
  auto application = builder.build(std::move(context));
  if (!application) util::fatal("error while building the application: " + application.error());
  const int code = application->run(server::on_run_event);
  std::fflush(stdout);
  std::exit(code);
}

}  // namespace velkora::app
