// The product's own address, end to end with the bundle's real server: serialised with every
// other test that uses port 3000.
#include <gtest/gtest.h>
#include <signal.h>

#include "src/server/launch.hpp"
#include "src/server/readiness.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

using namespace velkora::server;
using namespace velkora::testing;
using namespace std::chrono_literals;

// Port 3000 must be free at the start, or both the Ready status and the later in-use check could
// come from some other listener.
TEST(ProductPort, BundledServerBecomesReadyOnPort3000) {
  ASSERT_FALSE(port_in_use()) << "something already listens on 127.0.0.1:3000";
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  // Captured from before the launch to after the wait, so the search for the token covers
  // everything either step prints.
  testing::internal::CaptureStderr();
  auto launched = launch_server_from(std::filesystem::path(VELKORA_BUNDLE_DIR) / "Contents/Resources",
                                     "app.velkora.test");
  ASSERT_TRUE(launched) << launched.error().text;
  const auto status = wait_until_ready(launched->handle, launched->token);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, ServerStatus::Ready);
  EXPECT_TRUE(port_in_use());
  EXPECT_EQ(err.find(launched->token), std::string::npos);
  // Kill, then allow up to 5 s for the id to vanish, so the next test that needs port 3000 finds
  // it free.
  launched->handle.kill();
  EXPECT_TRUE(wait_until_gone(launched->handle.pid(), 5s));
}
