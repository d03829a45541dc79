/*
 * Runs named scenarios about window classes and about messages between threads and processes, and
 * prints what each call and the window procedure saw. The windows made here all use receiverProc,
 * which numbers its messages through gSeen and compares the running thread with gCreator, so
 * gCreator has to be set before a window is created. The receiver and sender scenarios work as a
 * pair of processes: the sender finds the other's window by title, sends kDouble for an answer and
 * may then post kQuit to end its message loop. runWindowScenario picks the scenario from the table
 * at the end.
 */
#include "tests/clients/window_scenarios.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32/dbt.h"
#include "platform/win32/windows.h"
#include "tests/clients/client_output.h"

namespace {

using client_output::say;

constexpr UINT kDouble = WM_USER + 5;  // answers twice its wParam
constexpr UINT kQuit = WM_USER + 9;    // posted: the receiver ends

std::atomic<DWORD> gCreator{0};
std::atomic<int> gSeen{0};

// Says every message but creation, destruction and painting, numbered, and
// on which thread it ran.
LRESULT receiverProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // These are neither counted nor printed, so they leave the numbering alone. Returning 0 for
    // WM_CREATE lets the creation go on.
    if (message == WM_CREATE || message == WM_DESTROY || message == WM_PAINT) return 0;
    // WM_USER is 1024, so kDouble sent with 21 prints its number, then "1029 21" and the thread.
    say("got", std::to_string(++gSeen) + " " + std::to_string(message) + " " + std::to_string(wParam) + " " +
                   (GetCurrentThreadId() == gCreator.load() ? "owner" : "other"));
    if (message == kDouble) return static_cast<LRESULT>(wParam * 2);
    // PostQuitMessage makes a later GetMessageW on this thread return 0, which ends the pumping
    // loop.
    if (message == kQuit) PostQuitMessage(0);
    return DefWindowProcW(window, message, wParam, lParam);
}

// Gives 0 when registration fails and leaves the reason in the last error, which withError can
// pick up.
ATOM registerReceiver(const char16_t* name) {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = receiverProc;
    c.lpszClassName = name;
    return RegisterClassExW(&c);
}

// A result and the last error after it, in that order.
std::string withError(long long result) {
    // Read before the strings are built, since an allocation could change it. The argument has
    // been evaluated by then, so withError(call()) shows the error left by that call; after a
    // success it may be an older one.
    DWORD error = GetLastError();
    return std::to_string(result) + " " + std::to_string(error);
}

std::u16string wide(const char* s) {
    std::u16string out;
    for (; s && *s; ++s) out.push_back(static_cast<char16_t>(*s));
    return out;
}

// Registration, unregistration, user data and a plain call to an own window.
int classes(int, char**) {
    WNDCLASSEXW bad{};
    // One byte short of the real size, which RegisterClassExW must refuse. Neither this attempt
    // nor the one without a procedure may take the name, or the proper registration below would
    // fail.
    bad.cbSize = sizeof bad - 1;
    bad.lpfnWndProc = receiverProc;
    bad.lpszClassName = u"Receiver";
    say("bad-size", withError(RegisterClassExW(&bad)));
    WNDCLASSW noProcedure{};
    noProcedure.lpszClassName = u"Receiver";
    say("no-procedure", withError(RegisterClassW(&noProcedure)));
    say("registered", registerReceiver(u"Receiver") != 0 ? 1 : 0);
    // Class names ignore case, so this collides with the class just registered.
    say("again", withError(registerReceiver(u"RECEIVER")));
    say("unknown-class", withError(CreateWindowExW(0, u"Nobody", u"", 0, 0, 0, 0, 0, nullptr, nullptr,
                                                        nullptr, nullptr) != nullptr));
    // Set before the window exists because creation already sends messages to the procedure.
    gCreator = GetCurrentThreadId();
    HWND w = CreateWindowExW(0, u"receiver", u"classes", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    say("created", w ? 1 : 0);
    say("visible", IsWindowVisible(w) ? 1 : 0);
    // A class cannot be unregistered while one of its windows exists; after DestroyWindow below it
    // can.
    say("has-windows", withError(UnregisterClassW(u"Receiver", nullptr)));
    // Returns the previous value, which is 0 for a new window.
    say("user-data-old", SetWindowLongPtrW(w, GWLP_USERDATA, 1234));
    say("user-data", GetWindowLongPtrW(w, GWLP_USERDATA));
    // The class reserves no extra window bytes, so the positive index 77 points at nothing.
    say("bad-index", withError(SetWindowLongPtrW(w, 77, 1)));
    HWND notOurs = reinterpret_cast<HWND>(0x4);
    say("bad-window", withError(SetWindowLongPtrW(notOurs, GWLP_USERDATA, 1)));
    // A send to a window of the same thread calls the procedure directly, with no pumping, and the
    // answer is 42.
    say("send-own", SendMessageW(w, kDouble, 21, 0));
    // Goes straight to the default procedure, so receiverProc prints nothing for it.
    say("default-device-change", DefWindowProcW(w, WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE, 0));
    DestroyWindow(w);
    say("unregistered", UnregisterClassW(u"RECEIVER", nullptr) ? 1 : 0);
    say("unregistered-again",
        withError(UnregisterClassW(u"Receiver", nullptr)));
    say("registered-anew", registerReceiver(u"Receiver") != 0 ? 1 : 0);
    return 0;
}

// A top-level window titled argv[0] (visible when argv[1] is "visible"),
// pumped until the quit message arrives.
int receiver(int argc, char** argv) {
    if (argc < 1) return 2;
    registerReceiver(u"Receiver");
    gCreator = GetCurrentThreadId();
    DWORD style = argc > 1 && std::strcmp(argv[1], "visible") == 0 ? WS_VISIBLE : 0;
    std::u16string title = wide(argv[0]);
    HWND w = CreateWindowExW(0, u"Receiver", title.c_str(), style, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    say("ready", withError(w ? 1 : 0));
    // Sent messages from other threads are delivered inside GetMessageW; posted ones come back
    // from it and reach the procedure through DispatchMessageW.
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    DestroyWindow(w);
    say("done", 1);
    return 0;
}

// A window that is never pumped.
int deaf(int argc, char** argv) {
    if (argc < 1) return 2;
    registerReceiver(u"Receiver");
    std::u16string title = wide(argv[0]);
    HWND w = CreateWindowExW(0, u"Receiver", title.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    say("ready", withError(w ? 1 : 0));
    // The thread never looks at its queue again, so a plain SendMessageW from another thread stays
    // blocked.
    Sleep(INFINITE);
    return 0;
}

// Sends to the window titled argv[0] and says the answer; then posts the
// quit message unless argv[1] is "stay".
int sender(int argc, char** argv) {
    if (argc < 1) return 2;
    std::u16string title = wide(argv[0]);
    HWND w = FindWindowW(nullptr, title.c_str());
    say("found", w ? 1 : 0);
    // Printed before the send, which can block for as long as the receiver does not pump.
    say("sending", 1);
    // Cleared so that an error printed with the answer comes from the send and not from an earlier
    // call.
    SetLastError(0);
    LRESULT r = SendMessageW(w, kDouble, 21, 0);
    say("answer", withError(r));
    if (!(argc > 1 && std::strcmp(argv[1], "stay") == 0)) PostMessageW(w, kQuit, 0, 0);
    return 0;
}

// Lives on the stack of threads(): the worker fills in the answer, and the main thread reads it
// after waiting for the worker.
struct ThreadSend {
    HWND window;
    LRESULT answer;
};

DWORD sendFromThread(LPVOID p) {
    auto* t = static_cast<ThreadSend*>(p);
    t->answer = SendMessageW(t->window, kDouble, 50, 0);
    // Posted only once the answer is in; sooner, the main loop could end with the send still
    // undelivered and the worker blocked.
    PostMessageW(t->window, kQuit, 0, 0);
    return 0;
}

// Another thread of the process sends to the main thread's window: the
// procedure runs on the main thread while it pumps.
int threads(int, char**) {
    registerReceiver(u"Receiver");
    gCreator = GetCurrentThreadId();
    HWND w = CreateWindowExW(0, u"Receiver", u"threads", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ThreadSend t{w, 0};
    HANDLE h = CreateThread(nullptr, 0, sendFromThread, &t, 0, nullptr);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    // The quit message can arrive before the worker has returned, and t must outlive the worker.
    // The answer printed next is 100, twice the 50 sent.
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    say("thread-answer", t.answer);
    DestroyWindow(w);
    return 0;
}

struct Row {
    const char* name;
    int (*run)(int argc, char** argv);
};

const Row kScenarios[] = {
    {"window-classes", classes}, {"window-receiver", receiver}, {"window-deaf", deaf},
    {"window-sender", sender},   {"window-threads", threads},
};

}  // namespace

// Leaves the result untouched when no name matches.
bool runWindowScenario(const std::string& name, int argc, char** argv, int* result) {
    for (const Row& row : kScenarios)
        if (name == row.name) {
            *result = row.run(argc, argv);
            return true;
        }
    return false;
}
