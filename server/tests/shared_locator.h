// A test suite base that opens the location database once for all tests of the suite: opening
// it per test would take longer than most of the tests themselves.
#pragma once

#include <gtest/gtest.h>

#include "server/locator.h"

namespace orvale::server {

inline constexpr const char* kDatabase = "/usr/share/libloc-location/location.db";

class sharedLocator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto l = addressLocator::open(kDatabase, 2);
    ASSERT_TRUE(l) << l.error().text();
    locator_ = l->release();
  }
  static void TearDownTestSuite() {
    delete locator_;
    locator_ = nullptr;
  }
  static inline addressLocator* locator_ = nullptr;
};

}  // namespace orvale::server
