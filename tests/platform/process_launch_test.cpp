// CreateProcess of programs the folder map leads to, process handles and
// their waits, the Windows directory and debugger output.
#include <gtest/gtest.h>

#include "tests/support/user_machine.h"

namespace {

using ProcessLaunchTest = testing_support::UserMachine;

TEST_F(ProcessLaunchTest, AStartedProgramIsWaitedForAndGivesItsExitCode) {
    // The two programs give one zero and one nonzero exit code, and the second path spells drive
    // and folder in lower case.
    for (auto [program, code] : {std::pair{"C:\\Windows\\True", "0"}, std::pair{"c:\\windows\\False", "1"}}) {
        auto p = start({"create-process", program});
        p->wait();
        EXPECT_EQ(p->value("created"), "yes") << p->output();
        EXPECT_EQ(p->value("wait"), "object");
        EXPECT_EQ(p->value("thread-wait"), "object");
        EXPECT_EQ(p->value("code"), code);
    }
}

TEST_F(ProcessLaunchTest, AProgramTheFolderMapDoesNotLeadToIsNotFound) {
    // The link gives the folder a Tool.exe, yet the request below for Tool without its extension
    // still has to answer 2.
    std::filesystem::create_symlink("/bin/true", windowsDir + "/Tool.exe");
    // The last path would name the existing True if its ".." were collapsed, so it shows that such
    // a path is refused.
    for (const char* program : {"C:\\Windows\\Missing", "C:\\Windows\\Tool", "D:\\Elsewhere\\True",
                                "C:\\Windows\\Harlix\\..\\True"}) {
        auto p = start({"create-process", program});
        p->wait();
        EXPECT_EQ(p->value("created"), "2") << program << "\n" << p->output();  // ERROR_FILE_NOT_FOUND
    }
}

TEST_F(ProcessLaunchTest, WindowsDirectoryAndDebuggerOutput) {
    auto p = start({"windows-directory"});
    p->wait();
    EXPECT_EQ(p->value("windows"), "C:\\Windows");
    // "C:\Windows" is 10 characters, and the terminator makes 11.
    EXPECT_EQ(p->value("short"), "11");  // the size needed, with the zero
    EXPECT_TRUE(log("user process says hello\n"));
}

}  // namespace
