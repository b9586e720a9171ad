// The main of every test program: the modules start as in the program
// itself, in their fixed order, before the tests run.
#include <gtest/gtest.h>

#include "foundation/foundation.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  vantorell::InitializeFoundation(argc, argv);
  const int result = RUN_ALL_TESTS();
  vantorell::FinalizeFoundation();
  return result;
}
