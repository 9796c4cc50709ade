// The process's libVLC instance: shared by every receiver that asks with the same options,
// made anew once the last holder let go, and never given to one that asks with others.
#include "streams/VlcInstance.h"

#include <gtest/gtest.h>

namespace {

TEST(VlcInstanceTest, ReceiversWithTheSameOptionsShareOneInstanceThatLivesWhileOneHoldsIt)
{
    std::string why;
    auto first = VlcInstance::shared({}, &why);
    ASSERT_TRUE(first) << why;
    auto second = VlcInstance::shared({}, &why);
    EXPECT_EQ(first.get(), second.get());
    auto trusting = VlcInstance::shared({"--gnutls-dir-trust=/nonexistent"}, &why);
    ASSERT_TRUE(trusting) << why;
    EXPECT_NE(trusting->get(), first->get());

    std::weak_ptr<VlcInstance> gone = first;
    first.reset();
    second.reset();
    EXPECT_TRUE(gone.expired()) << "the instance outlived its last receiver";
    auto again = VlcInstance::shared({}, &why);
    ASSERT_TRUE(again) << why;
}

TEST(VlcInstanceTest, AnOptionLibVlcDoesNotKnowIsRefusedWithItsReason)
{
    std::string why;
    EXPECT_FALSE(VlcInstance::shared({"--no-such-option-at-all"}, &why));
    EXPECT_FALSE(why.empty());
}

} // namespace
