// The Win32 test program. Started as "--child NAME ..." by one of its own tests, it
// performs that action instead (see win32_test_support.hpp).
#include <gtest/gtest.h>

#include "win32_test_support.hpp"

int main(int argc, char** argv) {
  if (const auto exit_code = ostrelo::win32_testing::run_requested_child_action()) {
    return *exit_code;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
