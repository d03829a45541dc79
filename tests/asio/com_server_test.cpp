// The ASIO library as a COM in-process server, loaded as the real shared
// object into a user process: its exports by name and ordinal, its class
// objects and unload query, its registration in the registry, and a host's
// way to the object through COM.
#include <gtest/gtest.h>

#include <string>

#include "common/asio_driver_name.h"
#include "platform/kernel/registry_store.h"
#include "tests/support/user_machine.h"

namespace {

using testing_support::expectValues;

// Widens byte by byte, which is right for ASCII text only.
std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Serves as part of the key path and as the expected CLSID value, so its spelling must match what
// registration writes, letter case included.
const std::string kClassText = "{8C0A6E3D-51F4-4B9A-9E27-3D61B0C4A7F2}";
const std::u16string kClassKey = u"\\REGISTRY\\Machine\\SOFTWARE\\Classes\\CLSID\\" + widen(kClassText);
const std::u16string kServerKey = kClassKey + u"\\InprocServer32";
const std::u16string kDriverKey = u"\\REGISTRY\\Machine\\SOFTWARE\\ASIO\\" + widen(kBuiltInAsioDriverName);

// A REG_SZ value as text, "(none)" when missing or of another type; the
// size must count the terminating zero.
std::string text(const std::u16string& key, const std::u16string& name) {
    auto v = plat::registry().getValue(key, name);
    if (!v || v->type != REG_SZ) return "(none)";
    // Needs an even size of at least 2 whose last two bytes are zero. The text "0" is stored as 30
    // 00 00 00, 4 bytes, and passes.
    if (v->data.size() < 2 || v->data.size() % 2 || v->data[v->data.size() - 1] || v->data[v->data.size() - 2])
        return "(no terminating zero)";
    std::string out;
    // Keeps the low byte of each UTF-16 unit, enough for ASCII. The loop bound leaves out the
    // terminator: with 4 bytes only i = 0 is taken.
    for (size_t i = 0; i + 2 < v->data.size(); i += 2) out += static_cast<char>(v->data[i]);
    return out;
}

// Changes ASCII letters only and so does not depend on the locale.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

struct ComServerTest : testing_support::UserMachine {
    std::string base, library;
    void SetUp() override {
        UserMachine::SetUp();
        // A copy in a folder with capitals: the registry keeps its path in
        // lower case, and loading it must still find it.
        base = "/tmp/qb17-test-" + std::to_string(getpid()) + "/Program Files/Harlix";
        // The process id in the path keeps test processes running side by side out of each other's
        // folders.
        std::filesystem::create_directories(base);
        library = base + "/QB17ASIO_X64.so";
        // Overwriting lets a run succeed where an aborted one with the same process id left its
        // copy.
        std::filesystem::copy_file(QB17_ASIO_LIBRARY, library, std::filesystem::copy_options::overwrite_existing);
    }
    void TearDown() override {
        std::filesystem::remove_all("/tmp/qb17-test-" + std::to_string(getpid()) + "/Program Files");
        UserMachine::TearDown();
    }
    // Runs the steps in order in one child process that is given the library path, and returns
    // their codes separated by spaces, such as "0 0" for two successes. The wait comes first so
    // that the results are complete when read.
    std::string run(std::vector<std::string> steps) {
        steps.insert(steps.begin(), {"com-register", library});
        auto p = start(steps);
        p->wait();
        return p->value("results");
    }
};

TEST_F(ComServerTest, ExportsClassObjectsAndTheUnloadQuery) {
    auto p = start({"com-server", library});
    p->wait();
    // The unload answers follow COM: 00000000 is S_OK, may unload, and 00000001 is S_FALSE, still
    // in use. A server lock or a living object each gives the second, and the answer returns to 0
    // when the last of them is gone.
    expectValues(*p, {
        {"load", "1"},
        {"ordinals", "11111"},  // ordinals 1 to 5 are the five exports by name
        {"version", "02094000"},
        {"get-factory", "00000000 2"},
        {"get-unknown", "00000000 2"},
        {"get-other-class", "80040111 null"},      // CLASS_E_CLASSNOTAVAILABLE
        {"get-other-interface", "80004002 null"},  // E_NOINTERFACE
        {"get-null-out", "80004003"},
        {"unload-idle", "00000000"},
        {"unload-locked", "00000001"},
        {"unload-unlocked", "00000000"},
        {"create", "00000000"},
        {"unload-object", "00000001"},
        {"create-unknown-interface", "80004002 null"},
        {"unload-after-failed", "00000001"},  // only the first object is left
        {"driver-name", kBuiltInAsioDriverName},
        {"unload-released", "00000000"},
    });
}

// The values are read in the test process although a child wrote them, so they must have reached
// the shared registry store.
TEST_F(ComServerTest, RegistrationWritesTheClassAndTheDriverKey) {
    EXPECT_EQ(run({"register"}), "0");
    EXPECT_EQ(text(kClassKey, u""), kBuiltInAsioDriverName);
    EXPECT_EQ(text(kServerKey, u""), lower(library));
    EXPECT_EQ(text(kServerKey, u"ThreadingModel"), "Apartment");
    EXPECT_EQ(text(kDriverKey, u"CLSID"), kClassText);
    EXPECT_EQ(text(kDriverKey, u"Description"), kBuiltInAsioDriverName);
    EXPECT_FALSE(log("MessageBox"));
}

TEST_F(ComServerTest, RegisteringAgainKeepsTheClassKeyAndReplacesTheDriverKey) {
    auto& store = plat::registry();
    ASSERT_EQ(run({"register"}), "0");
    // A value that registration does not write itself. Its survival or loss tells whether the
    // class key was kept or deleted and built anew.
    store.setValue(kClassKey, u"Marker", REG_DWORD, "\1\0\0\0", 4);
    store.setDword(kDriverKey + u"\\Settings", u"Last_0", 5);
    ASSERT_EQ(run({"register"}), "0");
    EXPECT_TRUE(store.getValue(kClassKey, u"Marker"));  // same path: untouched
    EXPECT_FALSE(store.keyExists(kDriverKey + u"\\Settings"));
    EXPECT_EQ(text(kDriverKey, u"CLSID"), kClassText);

    // A class key that leads to another copy is replaced whole.
    store.setValue(kServerKey, u"", REG_SZ, u"/elsewhere/qb17asio_x64.so", 54);
    // Two levels of subkeys, so removing the old class key has to work recursively.
    store.setDword(kServerKey + u"\\Deeper\\Deepest", u"x", 1);
    ASSERT_EQ(run({"register"}), "0");
    EXPECT_FALSE(store.getValue(kClassKey, u"Marker"));
    EXPECT_FALSE(store.keyExists(kServerKey + u"\\Deeper"));
    EXPECT_EQ(text(kServerKey, u""), lower(library));
}

TEST_F(ComServerTest, UnregisteringRemovesBothTreesAndIsQuietWhenNothingIsRegistered) {
    auto& store = plat::registry();
    // Unregistering with nothing there counts as success, not as an error.
    EXPECT_EQ(run({"unregister"}), "0");
    EXPECT_EQ(run({"register", "unregister"}), "0 0");
    EXPECT_FALSE(store.keyExists(kClassKey));
    EXPECT_FALSE(store.keyExists(kDriverKey));
    // The parent key is common to the ASIO drivers of the machine, so only this driver's own key
    // below it may go.
    EXPECT_TRUE(store.keyExists(u"\\REGISTRY\\Machine\\SOFTWARE\\ASIO"));
    EXPECT_FALSE(log("MessageBox"));
}

// Both directions return the same code, and the failed registration must not leave a class key
// behind.
TEST_F(ComServerTest, RegistrationWithoutTheLoadedLibraryFailsWithItsCode) {
    auto p = start({"register-unloaded"});
    p->wait();
    expectValues(*p, {{"register", "-101"}, {"unregister", "-101"}});
    EXPECT_FALSE(plat::registry().keyExists(kClassKey));
}

TEST_F(ComServerTest, AHostCreatesTheObjectThroughComAndTheRuntimeUnloadsIt) {
    // Registration happens in an earlier process; the host below finds the class only through the
    // registry.
    ASSERT_EQ(run({"register"}), "0");
    auto p = start({"com-create"});
    p->wait();
    // A nested initialisation returns S_FALSE, 00000001, which still counts as success. The
    // library has to be gone twice: once when unused libraries are freed after the first object,
    // and again when COM is shut down after the second.
    expectValues(*p, {
        {"uninitialised", "800401F0"},  // CO_E_NOTINITIALIZED
        {"init", "00000000"},
        {"init-nested", "00000001"},
        {"init-other-mode", "80010106"},  // RPC_E_CHANGED_MODE
        {"other-class", "80040154"},      // REGDB_E_CLASSNOTREG
        {"local-only", "80040154"},
        {"create", "00000000"},
        {"loaded", "1"},
        {"driver-name", kBuiltInAsioDriverName},
        {"version", "02094000"},
        {"after-free-unused", "gone"},
        {"create-again", "00000000"},
        {"after-uninit", "gone"},
    });
}

TEST_F(ComServerTest, AServerThatIsNotThereIsReportedAsTheLoaderSaysIt) {
    // Writes the server path alone, 24 characters and the terminator in 50 bytes. The class is
    // therefore found and the failure comes from loading, unlike 80040154 for a class that is not
    // registered.
    plat::registry().setValue(kServerKey, u"", REG_SZ, u"/nowhere/qb17asio_x64.so", 50);
    auto p = start({"com-create"});
    p->wait();
    EXPECT_EQ(p->value("create"), "8007007E");  // HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)
}

TEST_F(ComServerTest, ClassIdTextBothWays) {
    auto p = start({"guid-text"});
    p->wait();
    // The length of 39 is the 38 characters of the braced text plus the terminator. A buffer too
    // short for that yields 0.
    expectValues(*p, {{"length", "39"}, {"text", kClassText}, {"short-buffer", "0"}, {"round-trip", "00000000 same"},
                      {"iid-bad", "80070057"}});
    // Six malformed texts must each give CO_E_CLASSSTRING and clear the output, so a caller cannot
    // go on with an old id.
    EXPECT_EQ(p->values("bad"), std::vector<std::string>(6, "800401F3 cleared")) << p->output();
}

}  // namespace
