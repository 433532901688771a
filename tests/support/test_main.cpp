/*
 * Runs the linked GoogleTest tests with a TempFolderCleanup listener appended and returns their
 * result.
 */
#include <gtest/gtest.h>

#include "support/capture.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new vx_test::TempFolderCleanup);
    return RUN_ALL_TESTS();
}
