// Pool helpers: zeroed object memory, the IRQL rule of paged memory, and the
// ANSI copy of a UTF-16 text.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/frame/ke_pool.h"
#include "tests/driver/frame/ke_test_kernel.h"

namespace {

using ke_test::IrqlScope;

using PoolHelperTest = ke_test::KernelTest;

// Checks the pool helpers by comparing the pool's outstanding blocks and bytes around each call,
// and by looking at the memory and sizes they return. The byte total here is summed over all tags,
// so a test need not know which tag a helper uses. Blocks are given back with the size they were
// allocated with.
size_t poolBytes() {
    size_t bytes = 0;
    for (const auto& [tag, count] : plat::poolOutstandingByTag()) bytes += count.bytes;
    return bytes;
}

TEST_F(PoolHelperTest, ZeroedAllocationTakesZeroAsOne) {
    size_t before = plat::poolOutstanding();
    size_t bytesBefore = poolBytes();
    auto* one = static_cast<unsigned char*>(poolAllocZeroed(0));
    ASSERT_NE(one, nullptr);
    // A request for 0 bytes still yields a real block, counted as 1 byte, and it is freed as 1
    // byte below.
    EXPECT_EQ(poolBytes(), bytesBefore + 1);
    EXPECT_EQ(one[0], 0);
    auto* block = static_cast<unsigned char*>(poolAllocZeroed(300));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(block[i], 0) << i;  // fresh pool is not zero by itself
    EXPECT_EQ(plat::poolOutstanding(), before + 2);
    poolFree(one, 1);
    poolFree(block, 300);
    // Freeing null changes nothing, as the balance on the next line shows.
    poolFree(nullptr, 16);
    EXPECT_EQ(plat::poolOutstanding(), before);
}

TEST_F(PoolHelperTest, PagedMemoryOnlyBelowDispatchLevel) {
    void* p = pagedAlloc(64);
    EXPECT_NE(p, nullptr);
    poolFree(p, 64);
    {
        IrqlScope raised(APC_LEVEL);
        p = pagedAlloc(64);
        EXPECT_NE(p, nullptr);
        poolFree(p, 64);
    }
    // Lasts to the end of the test body, so the level is lowered again before TearDown runs.
    IrqlScope raised(DISPATCH_LEVEL);
    EXPECT_EQ(pagedAlloc(64), nullptr);
}

TEST_F(PoolHelperTest, AnsiCopyHasTheByteSizeOfTheWideText) {
    // Starting at 99 shows that the helper writes both results, also on the null path, where they
    // become 0.
    USHORT length = 99;
    ULONG size = 99;
    char* copy = wideToAnsiCopy(u"Check", &length, &size);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "Check");
    EXPECT_EQ(size, 12u);  // five characters and the terminator, two bytes each
    EXPECT_EQ(length, 12);
    for (ULONG i = 5; i < size; ++i) EXPECT_EQ(copy[i], 0) << i;
    poolFree(copy, size);

    length = 99;
    size = 99;
    EXPECT_EQ(wideToAnsiCopy(nullptr, &length, &size), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(size, 0u);
}

}  // namespace
