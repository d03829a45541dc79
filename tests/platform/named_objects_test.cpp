// Named mutexes across real processes: one object per name machine-wide,
// ERROR_ALREADY_EXISTS, ownership and release, abandonment when the owner
// dies, and the name going with the last handle.
#include <gtest/gtest.h>

#include "platform/machine/named_objects.h"
#include "tests/support/user_machine.h"

namespace {

using NamedObjectsTest = testing_support::UserMachine;

TEST_F(NamedObjectsTest, AMutexOwnedByAProcessThatDiesIsAbandonedToTheNextWaiter) {
    auto holder = start({"mutex-hold", "GuardM"});
    ASSERT_TRUE(holder->waitForLine("ready")) << holder->output();
    EXPECT_EQ(holder->value("created"), "yes");
    EXPECT_EQ(holder->value("existed"), "no");
    EXPECT_EQ(holder->value("again-existed"), "yes");
    EXPECT_EQ(holder->value("again-wait"), "object");  // its owner acquires it again at once
    EXPECT_TRUE(plat::namedObjectExists(u"guardm"));    // names compare case-insensitively

    auto late = start({"mutex-wait", "GuardM", "100"});
    late->wait();
    EXPECT_EQ(late->value("existed"), "yes");
    EXPECT_EQ(late->value("wait"), "timeout") << late->output();

    // This one holds a handle while the owner dies, so the object outlives it.
    auto heir = start({"mutex-wait", "GuardM", "-1"});
    ASSERT_TRUE(heir->waitForLine("existed")) << heir->output();
    holder->kill();
    holder->wait();
    heir->wait();
    EXPECT_EQ(heir->value("wait"), "abandoned") << heir->output();
    EXPECT_EQ(heir->value("release"), "ok");
    EXPECT_EQ(heir->value("release-again"), "288");  // ERROR_NOT_OWNER once released
    ASSERT_TRUE(allRunDown());
    EXPECT_FALSE(plat::namedObjectExists(u"GuardM"));
}

TEST_F(NamedObjectsTest, TheNameGoesWithTheLastHandleSoTheNextCreatorMakesAFreshMutex) {
    auto holder = start({"mutex-hold", "Fresh"});
    ASSERT_TRUE(holder->waitForLine("ready"));
    holder->kill();
    holder->wait();
    ASSERT_TRUE(allRunDown());
    EXPECT_FALSE(plat::namedObjectExists(u"Fresh"));
    auto next = start({"mutex-wait", "Fresh", "0"});
    next->wait();
    EXPECT_EQ(next->value("existed"), "no");
    EXPECT_EQ(next->value("wait"), "object");  // a new mutex: nothing was abandoned
}

}  // namespace
