// Moving a user range onto a shared file in place, as the machine asks when
// the driver locks it, while another thread of the process keeps writing to
// it: every write lands, none is lost to the move.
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

}  // namespace
