// A process's maps as the machine and a user process read them: a file
// mapping whose name is longer than a line of the reader is still one
// mapping, with its file and offset, and a range across it and the next
// mapping is owned as its permissions allow.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/ipc/process_maps.h"

namespace {

TEST(ProcessMapsTest, AFileWithAnOverlongNameIsOneMappingAndARangeAcrossItIsOwned) {
    // Nested folders: a path well past the reader's 512-byte line.
    char base[] = "/tmp/qb17-maps-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    std::string dir = base;
    std::vector<std::string> made;
    for (int i = 0; i < 4; ++i) {
        dir += "/" + std::string(200, static_cast<char>('a' + i));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        made.push_back(dir);
    }
    const std::string path = dir + "/file";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 3 * 4096), 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    // Three pages: the file's second page read-only, then anonymous pages.
    auto* area = static_cast<uint8_t*>(mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mmap(area, 4096, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 4096), area);
    const auto start = reinterpret_cast<uint64_t>(area);

    int seen = 0;
    for (const plat::ProcessMapping& m : plat::processMappings(getpid())) {
        if (m.end <= start || m.start >= start + 3 * 4096) continue;
        ++seen;
        if (m.start == start) {
            EXPECT_EQ(m.end, start + 4096);
            EXPECT_EQ(m.inode, st.st_ino);
            EXPECT_EQ(m.major, major(st.st_dev));
            EXPECT_EQ(m.minor, minor(st.st_dev));
            EXPECT_EQ(m.offset, 4096u);
            EXPECT_STREQ(m.perms, "r--s");
        } else {
            EXPECT_EQ(m.inode, 0u);
            EXPECT_EQ(m.perms[1], 'w');
        }
    }
    // The file page and the anonymous ones after it, nothing made of the
    // name's remainder.
    EXPECT_EQ(seen, 2);
    EXPECT_TRUE(plat::processOwnsRange(getpid(), start + 100, 2 * 4096, false));
    EXPECT_FALSE(plat::processOwnsRange(getpid(), start + 100, 2 * 4096, true));
    EXPECT_TRUE(plat::processOwnsRange(getpid(), start + 4096, 2 * 4096, true));

    munmap(area, 3 * 4096);
    close(fd);
    unlink(path.c_str());
    for (auto it = made.rbegin(); it != made.rend(); ++it) rmdir(it->c_str());
    rmdir(base);
}

}  // namespace
