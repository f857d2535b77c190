#pragma once
// A certificate authority made for one test process, and a server certificate it signed for
// 127.0.0.1 and localhost. Trusting it puts the process in a private mount namespace where the
// CA is the system's certificate bundle, so the product's own https road (which trusts only
// the system bundle) reaches the test's servers unchanged. Needs root; children inherit it.
#include <filesystem>

namespace velkora::testing {

struct TestCa {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};

// The process's test CA, made and trusted on the first call, which must come before the
// process starts a thread (a threaded process cannot leave its mount namespace); throws when
// it cannot be made or trusted.
const TestCa& trusted_test_ca();

}  // namespace velkora::testing
