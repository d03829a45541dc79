// The debug sink keeps the most recent output in bounded memory and the
// full output in a log file when one is set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/kernel/dbg.h"
#include "platform/kernel/debug_sink.h"

namespace {

// Floods the debug sink far past its memory limit and compares what it kept with what reached the
// log file, then checks that an unusable log path is refused with a message naming it. Both tests
// use the one global sink, so the first clears it before and after its load.
TEST(DebugSinkTest, KeepsTheRecentLinesInBoundedMemoryAndTheWholeLogInItsFile) {
    std::string path = "/tmp/qb17-log-" + std::to_string(getpid()) + ".txt";
    unlink(path.c_str());
    plat::debugSink().clear();
    ASSERT_TRUE(plat::debugSink().setLogFile(path));
    constexpr int kLines = 200000;  // some 10 MB of output
    for (int i = 0; i < kLines; ++i) DbgPrint("line %d of the load, padded to some length ........\n", i);
    ASSERT_TRUE(plat::debugSink().setLogFile(""));

    std::string kept = plat::debugSink().text();
    EXPECT_LE(kept.size(), plat::DebugSink::kKeptBytes);
    // The lower bound rules out a sink that meets the limit by throwing nearly everything away.
    EXPECT_GE(kept.size(), plat::DebugSink::kKeptBytes / 2);
    EXPECT_EQ(kept.rfind("line 0 of", 0), std::string::npos);
    EXPECT_EQ(kept.find("line "), 0u) << "the kept text starts at a whole line";
    EXPECT_TRUE(plat::debugSink().contains("line " + std::to_string(kLines - 1) + " of"));

    std::ifstream file(path);
    std::string line, first, last;
    int count = 0;
    while (std::getline(file, line)) {
        // The old value of count is compared, so first is set by the first line only.
        if (count++ == 0) first = line;
        last = line;
    }
    EXPECT_EQ(count, kLines);
    EXPECT_EQ(first.rfind("line 0 of", 0), 0u);
    EXPECT_EQ(last.rfind("line " + std::to_string(kLines - 1) + " of", 0), 0u);
    // The name carries the process id, so concurrent runs do not share a file.
    unlink(path.c_str());
    plat::debugSink().clear();
}

TEST(DebugSinkTest, ALogFileThatCannotBeOpenedIsReported) {
    std::string error;
    EXPECT_FALSE(plat::debugSink().setLogFile("/nonexistent-dir/qb17.log", &error));
    EXPECT_NE(error.find("/nonexistent-dir/qb17.log"), std::string::npos) << error;
}

}  // namespace
