// The module loader of a user process: a real shared object loaded through
// a path in the wrong case, its DllMain at attach and detach, its exports by
// name and by ordinal, its load count, the failures, the built-in system
// modules and the message box written to the machine's log.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/user_machine.h"

namespace {

using LoaderTest = testing_support::UserMachine;

TEST_F(LoaderTest, ASharedObjectLoadsRunsDllMainAndExportsByNameAndOrdinal) {
    std::string base = "/tmp/qb17-test-" + std::to_string(getpid()) + "/Modules";
    std::string path = base + "/Mixed/QB17_Test_Module.so";
    std::filesystem::create_directories(base + "/Mixed");
    std::filesystem::create_directories(base + "/Twins");
    std::filesystem::copy_file(QB17_TEST_MODULE, path);
    std::filesystem::copy_file(QB17_TEST_MODULE, base + "/Twins/Twin.so");
    std::filesystem::copy_file(QB17_TEST_MODULE, base + "/Twins/twin.so");
    std::ofstream(base + "/notes.dll") << "not an image\n";

    auto p = start({"loader", path, base + "/Twins", base + "/notes.dll"});
    p->wait();
    testing_support::expectValues(*p, {
        {"load-lower", "1 0"},
        {"by-module-name", "1"},  // the name the module's export directory gives
        {"by-name-no-extension", "1"},
        {"by-path", "1"},
        {"file-name", "real"},  // the path as it is on disk, not as asked
        {"file-name-short", "5 122 " + path.substr(0, 4)},
        {"file-name-wide", "1"},
        {"add", "1005"},  // 2 + 3, and DllMain attached once
        {"ordinal-1", "same"},
        {"ordinal-2", "0 127"},  // a gap in the ordinals
        {"module-set-error", "4321"},  // the module's SetLastError is the process's
        {"ordinal-4", "0"},
        {"imported", "0"},  // only the module's own exports
        {"libc", "0"},
        {"dllmain-handle", "1"},
        {"by-name-load", "same"},
        {"free-1", "1"},
        {"after-free-1", "loaded"},
        {"free-2", "1"},
        {"after-free-2", "gone"},
        {"proc-after-free", "0 126"},
        {"free-again", "0 126"},
        {"refused", "0 1114"},
        {"refused-gone", "gone"},
        {"missing", "0 126"},
        {"ambiguous", "0 126"},
        {"not-an-image", "0 193"},
        {"empty", "0 87"},
    });
    // DllMain saw its own handle by module name at attach; detach came with
    // the second free only; the refused load was attached and detached.
    std::string text = plat::debugSink().text();
    size_t second = text.find("second free follows\n");
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_EQ(text.find("test module detach\n"), text.find("test module detach\n", second - 1));
    EXPECT_EQ(plat::debugSink().count("test module attach 1 handle-matches 1\n"), 2u) << text;
    EXPECT_EQ(plat::debugSink().count("test module detach\n"), 2u) << text;
    std::filesystem::remove_all(base);
}

TEST_F(LoaderTest, SystemModulesAreAlwaysLoadedAndTakeRegisteredExports) {
    auto p = start({"system-modules"});
    p->wait();
    testing_support::expectValues(*p, {
        {"kernel32", "1"},
        {"load-kernel32", "same"},
        {"free-kernel32", "1 kept"},
        {"proc", "1"},
        {"unknown-proc", "0 127"},
        {"unregistered", "0"},
        {"registered", "7 7"},  // by name and by ordinal
        {"program", "1"},
    });
}

TEST_F(LoaderTest, AMessageBoxIsLoggedAndAnsweredWithItsDefaultButton) {
    auto p = start({"message-box"});
    p->wait();
    testing_support::expectValues(*p, {{"ok", "1"}, {"yes-no-second", "7"}, {"wide", "1"}});
    EXPECT_TRUE(log("MessageBox \"QB17 ASIO\": Register Server failed ! (-101) [OK]\n"));
    EXPECT_TRUE(log("MessageBox \"Question\": Replace? [No]\n"));
    EXPECT_TRUE(log("MessageBox \"Wide\": Wide text [OK]\n"));
}

}  // namespace
