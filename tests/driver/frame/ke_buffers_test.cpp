// The physically contiguous buffer that grows on demand, and the locked
// mapping of a client's block with its use count and release wait.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "driver/frame/ke_client_buffer.h"
#include "driver/frame/ke_contiguous_buffer.h"
#include "driver/frame/ke_pool.h"
#include "tests/driver/frame/ke_test_kernel.h"

namespace {

using ke_test::IrqlScope;
using ke_test::SystemThread;

constexpr ULONG64 kBelow4G = 0xFFFFFFFF;

bool allBytes(const void* p, size_t n, uint8_t value) {
    auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != value) return false;
    return true;
}

using ContiguousBufferTest = ke_test::KernelTest;

TEST_F(ContiguousBufferTest, ObtainZeroesKeepsAndGrows) {
    KeContiguousBuffer buffer;
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.address(), nullptr);

    void* p = buffer.obtain(kBelow4G, 1000);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(allBytes(p, 1000, 0));  // fresh contiguous memory is not zero by itself
    EXPECT_EQ(buffer.size(), 1000u);
    EXPECT_LE(static_cast<ULONG64>(MmGetPhysicalAddress(p).QuadPart) + 999, kBelow4G);
    EXPECT_EQ(tagCount("Cont"), 1u);

    // Large enough: the held buffer comes back unchanged, not cleared.
    memset(p, 0xAB, 1000);
    EXPECT_EQ(buffer.obtain(kBelow4G, 500), p);
    EXPECT_EQ(buffer.obtain(kBelow4G, 1000), p);
    EXPECT_EQ(buffer.size(), 1000u);
    EXPECT_TRUE(allBytes(p, 1000, 0xAB));
    EXPECT_EQ(tagCount("Cont"), 1u);

    // Too small: replaced by a new zeroed buffer of the new size.
    void* q = buffer.obtain(kBelow4G, 5000);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(buffer.address(), q);
    EXPECT_EQ(buffer.size(), 5000u);
    EXPECT_TRUE(allBytes(q, 5000, 0));
    EXPECT_EQ(tagCount("Cont"), 1u);

    buffer.free();
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.address(), nullptr);
    EXPECT_EQ(tagCount("Cont"), 0u);
    buffer.free();
    EXPECT_EQ(plat::debugSink().text(), "");
}

TEST_F(ContiguousBufferTest, FailedGrowthLogsAndLeavesAnEmptyRecord) {
    KeContiguousBuffer buffer;
    ASSERT_NE(buffer.obtain(kBelow4G, 4096), nullptr);
    // Nothing fits below physical address 0xFFF: the held buffer is gone too.
    EXPECT_EQ(buffer.obtain(0xFFF, 8192), nullptr);
    EXPECT_EQ(plat::debugSink().text(), "ALERT MmAllocateContiguousMemory failed\n");
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.address(), nullptr);
    EXPECT_EQ(tagCount("Cont"), 0u);
    // The record is usable again.
    ASSERT_NE(buffer.obtain(kBelow4G, 64), nullptr);
    buffer.free();
}

struct ClientBufferTest : ke_test::KernelTest {
    static constexpr ULONG kLength = 4096;
    void* block = nullptr;
    KeClientBuffer client;

    void SetUp() override {
        KernelTest::SetUp();
        block = poolAllocZeroed(kLength);
        client.init();
    }
    void TearDown() override {
        client.unmap();
        poolFree(block, kLength);
        EXPECT_FALSE(logged("ALERT")) << plat::debugSink().text();
        KernelTest::TearDown();
    }
};

TEST_F(ClientBufferTest, KernelBlockMapsToItsOwnAddressAndCountsItsUsers) {
    EXPECT_EQ(client.acquire(), nullptr);  // nothing mapped yet
    ASSERT_EQ(client.map(block, kLength, KernelMode), block);
    EXPECT_TRUE(client.mapped());
    EXPECT_EQ(tagCount("Mdl "), 1u);
    EXPECT_EQ(client.acquire(), block);
    EXPECT_EQ(client.acquire(), block);
    client.release();
    client.release();
    int64_t before = plat::clockNow();
    client.unmap();  // every user has released: no wait
    EXPECT_EQ(plat::clockNow(), before);
    EXPECT_FALSE(client.mapped());
    EXPECT_EQ(tagCount("Mdl "), 0u);
    EXPECT_EQ(client.acquire(), nullptr);
    EXPECT_EQ(client.acquire(), nullptr);
    client.release();  // without a mapping: nothing
    client.unmap();
    // A new cycle starts with a cleared release event.
    ASSERT_EQ(client.map(block, kLength, KernelMode), block);
    EXPECT_EQ(client.acquire(), block);
    client.release();
    client.unmap();
    EXPECT_EQ(client.acquire(), nullptr);
}

TEST_F(ClientBufferTest, AcquireAndReleaseWorkAtDispatchLevel) {
    ASSERT_EQ(client.map(block, kLength, KernelMode), block);
    {
        IrqlScope raised(DISPATCH_LEVEL);
        EXPECT_EQ(client.acquire(), block);
        client.release();
    }
    client.unmap();
    EXPECT_FALSE(client.mapped());
}

TEST_F(ClientBufferTest, NullAddressOrUserModeProbeOfAKernelBlockMapsNothing) {
    EXPECT_EQ(client.map(nullptr, kLength, KernelMode), nullptr);
    // The probe raises for an address outside the requester's user space.
    EXPECT_EQ(client.map(block, kLength, UserMode), nullptr);
    EXPECT_FALSE(client.mapped());
    EXPECT_EQ(tagCount("Mdl "), 0u);
    EXPECT_EQ(client.acquire(), nullptr);
    client.unmap();
}

TEST_F(ClientBufferTest, UnmapReturnsOnlyAfterTheHoldersRelease) {
    // A finished cycle first, so the release event has been set once.
    ASSERT_EQ(client.map(block, kLength, KernelMode), block);
    client.unmap();
    ASSERT_EQ(client.map(block, kLength, KernelMode), block);
    KEVENT acquired;
    KeInitializeEvent(&acquired, NotificationEvent, FALSE);
    std::atomic<bool> released{false};
    std::atomic<int64_t> releasedAt{0};
    SystemThread realTime([&] {
        void* p;
        {
            IrqlScope raised(DISPATCH_LEVEL);
            p = client.acquire();
            KeSetEvent(&acquired, IO_NO_INCREMENT, FALSE);
        }
        EXPECT_EQ(p, block);
        LARGE_INTEGER pass;
        pass.QuadPart = -50 * plat::kTicksPerMs;  // one long service pass
        KeDelayExecutionThread(KernelMode, FALSE, &pass);
        releasedAt = plat::clockNow();
        released = true;
        IrqlScope raised(DISPATCH_LEVEL);
        client.release();
    });
    KeWaitForSingleObject(&acquired, Executive, KernelMode, FALSE, nullptr);
    int64_t before = plat::clockNow();
    client.unmap();
    int64_t after = plat::clockNow();
    EXPECT_TRUE(released);
    EXPECT_EQ(after - before, 50 * plat::kTicksPerMs);
    EXPECT_GE(after, releasedAt.load());
    EXPECT_FALSE(client.mapped());
    EXPECT_EQ(tagCount("Mdl "), 0u);
    realTime.join();
    EXPECT_EQ(client.acquire(), nullptr);
}

}  // namespace
