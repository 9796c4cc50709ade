// The end-to-end suites run the built program on the fixed ports (9157, 9263, 9264), so
// each test process first moves into a network namespace of its own.
#include "kit/Process.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!::testing::GTEST_FLAG(list_tests))
        kit::enterPrivateNetwork(nullptr);
    return RUN_ALL_TESTS();
}
