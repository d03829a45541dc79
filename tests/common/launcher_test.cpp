// The single-instance guard and the launcher with the panel stand-in: a
// running panel is activated across processes, a missing one is started
// and waited for, and the guard's name lives as long as the panel.
#include <gtest/gtest.h>

#include "platform/machine/named_objects.h"
#include "platform/win32/windows.h"
#include "tests/support/user_machine.h"

namespace {

// Runs the panel and its callers as separate processes and follows them through the lines they
// print, the window station and the named objects. A test that needs a running panel waits for its
// "ready" line or its window before acting on it. Closing goes through a posted WM_CLOSE, as the
// panel ends by its own message handling. Where a test checks that names or windows have vanished,
// it first waits for the processes involved to finish.
struct LauncherTest : testing_support::UserMachine {
    // Serves both as the window title and as the name of the single-instance guard.
    const std::u16string kTitle = u"Harlix Rotaline";

    // A failed ASSERT in here leaves only this helper; the calling test carries on.
    void closePanel(testing_support::UserProcess& panel) {
        auto w = plat::windowStationFind(kTitle);
        ASSERT_TRUE(w.has_value());
        ASSERT_TRUE(plat::windowStationPost(w->window, WM_CLOSE, 0, 0));
        panel.wait();
        EXPECT_EQ(panel.value("exit"), "yes") << panel.output();
    }
};

TEST_F(LauncherTest, ARunningPanelIsRestoredAndRaisedAndTheCallReturnsAtOnce) {
    // Started minimised, as the iconic check below confirms, so that restoring and raising it can
    // be observed.
    auto panel = startPanel(true);
    ASSERT_TRUE(panel->waitForLine("ready")) << panel->output();
    auto before = plat::windowStationFind(kTitle);
    ASSERT_TRUE(before.has_value());
    EXPECT_TRUE(before->iconic);
    EXPECT_FALSE(before->foreground);

    auto host = start({"open-panel", "host"});
    // The panel is still open at this point, so the wait ends only if the call does not wait for a
    // panel it merely activated.
    host->wait();
    EXPECT_EQ(host->value("result"), "1") << host->output();
    ASSERT_TRUE(panel->waitForLine("activated")) << panel->output();
    auto after = plat::windowStationFind(kTitle);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->pid, before->pid);  // the same panel, nothing new started
    EXPECT_TRUE(after->visible);
    EXPECT_FALSE(after->iconic);
    EXPECT_TRUE(after->foreground);
    EXPECT_EQ(after->zIndex, 0);

    // wParam other than 1 minimises it.
    auto other = start({"activate", "0"});
    other->wait();
    EXPECT_EQ(other->value("posted"), "yes");
    {
        plat::IdleScope idle;
        // No line "never" is expected, so each call serves as a short pause between looks at the
        // list. The loop ends once the second activation is recorded, or after 3000 rounds.
        for (int i = 0; i < 3000 && panel->values("activated").size() < 2; ++i) panel->waitForLine("never", false, 10);
    }
    // The order matters: 1 came from open-panel, 0 from the direct activation.
    EXPECT_EQ(panel->values("activated"), (std::vector<std::string>{"1", "0"}));
    EXPECT_TRUE(plat::windowStationFind(kTitle)->iconic);
    closePanel(*panel);
}

TEST_F(LauncherTest, ASecondPanelGivesWayToTheFirstAndTheGuardGoesWithThePanel) {
    auto first = startPanel();
    ASSERT_TRUE(first->waitForLine("ready"));
    EXPECT_TRUE(plat::namedObjectExists(kTitle));
    auto second = startPanel();
    // No "ready" is awaited here, because the second panel must find the guard and exit by itself.
    second->wait();
    EXPECT_EQ(second->value("gave-way"), "yes") << second->output();
    ASSERT_TRUE(first->waitForLine("activated"));
    EXPECT_EQ(first->value("activated"), "1");
    closePanel(*first);
    // The guard's name goes with its last handle, so the check below has to wait until the
    // processes have run down.
    ASSERT_TRUE(allRunDown());
    // Created, not owned: only the name's vanishing with its last handle
    // lets the next panel start.
    EXPECT_FALSE(plat::namedObjectExists(kTitle));
    auto third = startPanel();
    ASSERT_TRUE(third->waitForLine("ready")) << third->output();
    closePanel(*third);
}

TEST_F(LauncherTest, WithoutAPanelTheCallStartsOneAndReturnsOnlyWhenItHasExited) {
    auto host = start({"open-panel", "host"});
    ASSERT_TRUE(host->waitForLine("calling"));
    // The host launches the panel, so the test has no process object for it and has to look for
    // its window.
    auto w = waitForWindow(kTitle);
    ASSERT_TRUE(w.has_value()) << host->output();
    EXPECT_TRUE(w->visible);
    // The wait for "result" has to time out here, which shows that the call is still blocked while
    // the panel is open.
    EXPECT_FALSE(host->waitForLine("result", false, 300)) << "returned while the panel runs";
    ASSERT_TRUE(plat::windowStationPost(w->window, WM_CLOSE, 0, 0));
    host->wait();
    EXPECT_EQ(host->value("result"), "1") << host->output();
    // The launched panel's rundown came before the wait ended.
    EXPECT_FALSE(plat::windowStationFind(kTitle).has_value());
    EXPECT_FALSE(plat::namedObjectExists(kTitle));
}

TEST_F(LauncherTest, AKilledPanelLeavesNeitherGuardNorWindow) {
    auto panel = startPanel();
    ASSERT_TRUE(panel->waitForLine("ready"));
    panel->kill();  // while it waits in its message queue
    panel->wait();
    // A killed panel runs no cleanup of its own; its window and guard disappear only through the
    // rundown of the process.
    ASSERT_TRUE(allRunDown());
    EXPECT_FALSE(plat::windowStationFind(kTitle).has_value());
    EXPECT_FALSE(plat::namedObjectExists(kTitle));
    auto next = start({"open-panel"});
    auto w = waitForWindow(kTitle);  // started anew, not activated
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(plat::windowStationPost(w->window, WM_CLOSE, 0, 0));
    next->wait();
    // The result arrives only after the window has closed, as for a first launch, so nothing of
    // the killed panel was taken for a running one.
    EXPECT_EQ(next->value("result"), "1") << next->output();
}

TEST_F(LauncherTest, AMissingPanelProgramFails) {
    // Takes the panel program out of this test's Windows directory, so the launch itself has to
    // fail.
    std::filesystem::remove(windowsDir + "/Harlix/CPLHarlix_QB17");
    auto host = start({"open-panel"});
    host->wait();
    EXPECT_EQ(host->value("result"), "0") << host->output();
    // Error 2 is ERROR_FILE_NOT_FOUND in Win32.
    EXPECT_EQ(host->value("error"), "2");
    EXPECT_FALSE(plat::namedObjectExists(kTitle));
}

TEST_F(LauncherTest, LaunchWithThePaintPumpWaitsForTheProgram) {
    auto p = start({"launch", "C:\\Windows\\False", "pump"});
    p->wait();
    EXPECT_EQ(p->value("result"), "1") << p->output();
    // A program that does not exist gives 0 at once, here without the pump argument.
    auto missing = start({"launch", "C:\\Windows\\Nothing"});
    missing->wait();
    EXPECT_EQ(missing->value("result"), "0");
}

}  // namespace
