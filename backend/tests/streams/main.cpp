// The stream suites run in a private network namespace of their own: the datagram tests
// join multicast groups on lo and use fixed ports, which must meet nothing else.
#include "kit/Process.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!::testing::GTEST_FLAG(list_tests))
        kit::enterPrivateNetwork(nullptr);
    return RUN_ALL_TESTS();
}
