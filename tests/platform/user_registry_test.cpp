// The registry from a user process: creating every level, sizes and
// ERROR_MORE_DATA, enumeration, deleting leaves only, case-insensitive
// names, and key handles that are the process's own.
#include <gtest/gtest.h>

#include "platform/kernel/registry_store.h"
#include "tests/support/user_machine.h"

namespace {

using UserRegistryTest = testing_support::UserMachine;

TEST_F(UserRegistryTest, Win32RegistryCallsFromAUserProcess) {
    auto p = start({"registry"});
    p->wait();
    testing_support::expectValues(*p, {
        {"create", "0 1"},            // every level made, the last one new
        {"create-again", "0 2"},      // other case, same key: opened
        {"set", "0"},
        {"size-only", "0 3 10"},      // no buffer: type and size
        {"small", "234 3 10"},        // ERROR_MORE_DATA with the size needed
        {"full", "0 10 10"},
        {"missing-value", "2"},       // ERROR_FILE_NOT_FOUND
        {"open", "0"},
        {"enum-end", "259"},          // ERROR_NO_MORE_ITEMS
        {"enum-short", "234"},
        {"open-missing", "2"},
        {"delete-parent", "5"},       // a key with sub-keys stays: ERROR_ACCESS_DENIED
        {"delete-leaf", "0"},
        {"kernel-handle", "6"},       // ERROR_INVALID_HANDLE
    });
    EXPECT_EQ(p->values("enum"), (std::vector<std::string>{"B 1", "C 1"}));
    auto& store = plat::registry();
    EXPECT_FALSE(store.keyExists(u"\\REGISTRY\\Machine\\SOFTWARE\\Reg\\A\\B"));
    EXPECT_TRUE(store.keyExists(u"\\REGISTRY\\Machine\\SOFTWARE\\Reg\\A\\C"));
    // The key the process left open was closed by its rundown: the pool
    // balance at teardown shows it.
}

}  // namespace
