#pragma once
// Makes and trusts the process's test CA (test_ca.hpp) before the first test runs. In a test file:
//   const auto* const kCa = ::testing::AddGlobalTestEnvironment(new velkora::testing::TrustTestCa);
#include <gtest/gtest.h>

#include <exception>

#include "tests/support/test_ca.hpp"

namespace velkora::testing {

class TrustTestCa : public ::testing::Environment {
 public:
  void SetUp() override {
    try {
      trusted_test_ca();
    } catch (const std::exception& e) {
      GTEST_FAIL() << e.what();
    }
  }
};

}  // namespace velkora::testing
