// Moving a user range onto a shared file in place, as the machine asks when
// the driver locks it, while another thread of the process keeps writing to
// it: every write lands, none is lost to the move. A range the process
// unmapped and mapped again is shared anew, not through its old file.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win32/machine_client.h"

namespace {

constexpr size_t kBytes = 64 * 1024;
constexpr size_t kWords = kBytes / sizeof(uint64_t);

TEST(ShareRangeTest, AWriteOfAnotherThreadDuringTheMoveIsKept) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the concurrent write is the point: ThreadSanitizer reports the copy racing with it";
#endif
    for (int round = 0; round < 20; ++round) {
        void* mem = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mem, MAP_FAILED);
        auto* words = static_cast<volatile uint64_t*>(mem);
        std::vector<uint64_t> written(kWords, 0);
        std::atomic<bool> stop{false};
        std::atomic<bool> started{false};
        std::thread writer([&] {
            for (uint64_t n = 1; !stop.load(std::memory_order_relaxed); ++n) {
                size_t i = (n * 7919) % kWords;
                words[i] = n;
                written[i] = n;
                if (n == 64) started = true;
            }
        });
        while (!started) std::this_thread::yield();
        int fd = -1;
        uint64_t offset = 99;
        ASSERT_EQ(win32::shareRange(reinterpret_cast<uintptr_t>(mem) + 100, 5000, &fd, &offset), 0);
        EXPECT_EQ(offset, 100u);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        stop = true;
        writer.join();
        size_t lost = 0;
        for (size_t i = 0; i < kWords; ++i) lost += words[i] != written[i];
        EXPECT_EQ(lost, 0u) << "round " << round;
        // The same pages through the file.
        uint64_t first = 0;
        ASSERT_EQ(pread(fd, &first, sizeof first, 0), static_cast<ssize_t>(sizeof first));
        EXPECT_EQ(first, written[0]);
        close(fd);
        if (lost) break;
    }
}

// A block freed and allocated again at the same address (as a large heap
// block is, or one the heap trimmed and grew back): the machine must get the
// pages the process now has there, not the file the old ones were moved to.
TEST(ShareRangeTest, ARangeUnmappedAndMappedAgainIsSharedAnew) {
    void* first = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(first, MAP_FAILED);
    const auto start = reinterpret_cast<uintptr_t>(first);
    static_cast<volatile uint64_t*>(first)[0] = 1;
    int fd = -1;
    uint64_t offset = 0;
    ASSERT_EQ(win32::shareRange(start, kBytes, &fd, &offset), 0);
    close(fd);
    ASSERT_EQ(munmap(first, kBytes), 0);
    void* again = mmap(first, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(again, first);
    static_cast<volatile uint64_t*>(again)[0] = 2;
    ASSERT_EQ(win32::shareRange(start + 64, 128, &fd, &offset), 0);
    EXPECT_EQ(offset, 64u);
    uint64_t seen = 0;
    ASSERT_EQ(pread(fd, &seen, sizeof seen, 0), static_cast<ssize_t>(sizeof seen));
    EXPECT_EQ(seen, 2u);
    // And the two views are one: a write through the file shows in memory.
    const uint64_t three = 3;
    ASSERT_EQ(pwrite(fd, &three, sizeof three, 0), static_cast<ssize_t>(sizeof three));
    EXPECT_EQ(static_cast<volatile uint64_t*>(again)[0], 3u);
    close(fd);
    munmap(again, kBytes);
}

}  // namespace
