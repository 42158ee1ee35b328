// The main of every test program: the process set-up the library leaves to its caller (the
// program's Run does the same for orvale), then the tests.
#include <gtest/gtest.h>

#include "client/transport.h"

int main(int argc, char** argv) {
  orvale::cli::initHTTPLibrary();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
