// The driver object's controlPanel, through the launcher, against the panel
// stand-in of a machine's Windows directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/machine/window_station.h"
#include "platform/win32/windows.h"
#include "tests/support/user_machine.h"

namespace {

struct RKAsioDriverPanelTest : testing_support::UserMachine {};

TEST_F(RKAsioDriverPanelTest, ARunningPanelIsToldAndAStartedOneIsWaitedFor) {
    const std::u16string title = u"Harlix Rotaline";
    auto running = startPanel(true);
    ASSERT_TRUE(running->waitForLine("ready")) << running->output();
    auto host = start({"asio-driver-panel"});
    // The host ends while the panel is still open, so a call that finds a running panel does not
    // wait for it to close.
    host->wait();
    EXPECT_EQ(host->value("result"), "0") << host->output();
    ASSERT_TRUE(running->waitForLine("activated"));
    ASSERT_TRUE(plat::windowStationPost(plat::windowStationFind(title)->window, WM_CLOSE, 0, 0));
    running->wait();
    // The first panel must be gone before the second half, or the next call would find it running
    // instead of starting one.
    ASSERT_TRUE(allRunDown());

    auto starter = start({"asio-driver-panel"});
    ASSERT_TRUE(starter->waitForLine("calling"));
    auto w = waitForWindow(title);
    ASSERT_TRUE(w.has_value()) << starter->output();
    // No result line may appear while the window is open; the WM_CLOSE posted next is what lets
    // the call return 0.
    EXPECT_FALSE(starter->waitForLine("result", false, 300)) << "returned while the panel runs";
    ASSERT_TRUE(plat::windowStationPost(w->window, WM_CLOSE, 0, 0));
    starter->wait();
    EXPECT_EQ(starter->value("result"), "0") << starter->output();
}

TEST_F(RKAsioDriverPanelTest, WithoutThePanelProgramTheAnswerIsAHardwareMalfunction) {
    // With no panel running and its program deleted, the call can neither activate nor start one,
    // and returns -999, ASIO's ASE_HWMalfunction.
    std::filesystem::remove(windowsDir + "/Harlix/CPLHarlix_QB17");
    auto host = start({"asio-driver-panel"});
    host->wait();
    EXPECT_EQ(host->value("result"), "-999") << host->output();
}

}  // namespace
