// The library's Mutex, AsioRegistry and RKStopwatch in a real user process
// on the machine.
#include <gtest/gtest.h>

#include "platform/kernel/registry_store.h"
#include "tests/support/user_machine.h"

namespace {

using AsioUserModeTest = testing_support::UserMachine;

TEST_F(AsioUserModeTest, MutexNestingHoldsItUntilTheOutermostUnlock) {
    auto p = start({"mutex-nesting"});
    p->wait();
    testing_support::expectValues(*p, {
        {"no-handle", "1"},
        {"create", "1"},
        {"create-again", "0"},  // a handle is already held
        {"fail-if-exists", "0"},
        {"first", "0"},
        {"nested", "0"},
        {"other-while-nested", "2"},
        {"other-after-inner-unlock", "2"},  // the inner unlock released nothing
        {"other-after-outer-unlock", "0"},
        {"after-close", "1"},
    });
}

TEST_F(AsioUserModeTest, AsioRegistryTypesSizesAndReadsThatCreateNothing) {
    auto& store = plat::registry();
    const std::u16string key = u"\\REGISTRY\\Machine\\SOFTWARE\\ASIO\\Test";
    uint32_t d = 7;
    uint64_t q = 9;
    uint16_t w = 5;
    std::vector<uint8_t> big(3000, 'b'), limit(2048, 'l');
    store.setValue(key, u"D", REG_DWORD, &d, 4);
    store.setValue(key, u"Sz", REG_SZ, u"x", 4);
    store.setValue(key, u"Q", REG_DWORD, &q, 8);
    store.setValue(key, u"Short", REG_DWORD, &w, 2);
    store.setValue(key, u"Bin", REG_BINARY, "text", 5);
    store.setValue(key, u"NoZero", REG_BINARY, "abc", 3);
    store.setValue(key, u"Big", REG_BINARY, big.data(), big.size());
    store.setValue(key, u"Limit", REG_BINARY, limit.data(), limit.size());

    auto p = start({"asio-registry"});
    p->wait();
    struct Case {
        const char* key;
        std::string expected;
    } cases[] = {
        {"dword-D", "1 7"},
        {"dword-Sz", "0 99"},  // other type: the default
        {"dword-Q", "0 99"},   // 8 bytes
        {"dword-Short", "0 99"},
        {"dword-Missing", "0 99"},
        {"string-Bin", "1 text|4"},
        {"string-NoZero", "1 abc|3"},  // the length matches the text read
        {"string-Big", "0 keep|4"},    // over 2,048 bytes
        {"string-Limit", "1 " + std::string(2048, 'l') + "|2048"},
        {"string-Sz", "0 keep|4"},
        {"string-Missing", "0 keep|4"},
        {"set-dword", "1"},
        {"dword-Written", "1 305419896"},
        {"set-string", "1"},
        {"string-Text", "1 hello|5"},
        {"string-D", "0 keep|4"},  // a key that does not open leaves the text
        {"dword-D", "1 7"},
        {"sub-path", "software\\asio\\TEST\\Settings"},
        {"sub-set", "1"},
        {"dword-PerformanceMode", "1 3"},
        {"create-key", "1"},
    };
    for (const Case& c : cases) {
        auto values = p->values(c.key);
        EXPECT_NE(std::find(values.begin(), values.end(), c.expected), values.end())
            << c.key << " wants " << c.expected << "\n" << p->output();
    }
    // Missing key, empty path: the first read of each gives the default.
    auto missing = p->values("dword-D");
    EXPECT_EQ(missing, (std::vector<std::string>{"1 7", "0 99", "0 99"}));
    EXPECT_EQ(p->values("string-D"), (std::vector<std::string>{"0 keep|4", "0 default|7"}));
    EXPECT_FALSE(store.keyExists(u"\\REGISTRY\\Machine\\SOFTWARE\\ASIO\\Missing"));
    auto text = store.getValue(key, u"Text");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->type, REG_BINARY);
    EXPECT_EQ(text->data.size(), 6u);  // with its zero
    EXPECT_TRUE(store.keyExists(u"\\REGISTRY\\Machine\\SOFTWARE\\ASIO\\Created\\Deep"));
}

TEST_F(AsioUserModeTest, StopwatchMeasuresOnTheMachineClockAndOnlyANamedOneLogs) {
    auto p = start({"stopwatch"});
    p->wait();
    EXPECT_EQ(p->value("lap"), "5000") << p->output();
    EXPECT_EQ(p->value("since"), "2000");
    EXPECT_TRUE(log("stopwatch-test used 2000 us\n")) << plat::debugSink().text();
    EXPECT_EQ(plat::debugSink().count(" used "), 1u);  // neither the silent one nor one under its threshold
}

}  // namespace
