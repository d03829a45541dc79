// Windows and message queues of a user process. The machine keeps the
// windows and queues; the process keeps its window classes and each
// window's procedure, which DispatchMessage calls on the calling thread.
#include <map>
#include <mutex>

#include "platform/ipc/ascii_case.h"
#include "platform/win32/machine_client.h"
#include "platform/win32/text.h"
#include "platform/win32/windows.h"

using plat::ipc::Msg;
using plat::ipc::Reader;
using plat::ipc::Writer;

namespace {

// Splits window work between the process and the machine. Window procedures are addresses in this
// process, so classes and procedures stay here in one table, while creation, queues, visibility
// and order are requests to the machine. A message comes back through takeMessage: a posted one is
// returned to the caller, who passes it to DispatchMessageW, and one sent by another thread is run
// at once by deliverSent, which replies to a waiting sender. A thread that owns windows therefore
// has to keep calling GetMessageW or PeekMessageW, or senders on other threads get no result from
// it.
struct WindowClass {
    WNDPROC procedure = nullptr;
    ATOM atom = 0;
};

// A window of this process: its procedure, the thread that owns it and
// what SetWindowLongPtr keeps.
struct OwnWindow {
    WNDPROC procedure = nullptr;
    // SendMessageW compares this with the calling thread to choose between a plain call and a
    // request.
    DWORD thread = 0;
    // The folded name, the same key as in the class map; UnregisterClassW looks for it to find
    // windows still using the class.
    std::u16string classKey;
    LONG_PTR userData = 0;
};

// One lock guards both maps and the atom counter. It is not recursive, and a window procedure may
// call back into functions that take it, so it must be released before any procedure is called.
struct Classes {
    std::mutex lock;
    std::map<std::u16string, WindowClass> classes;  // class name folded to upper case
    std::map<uint64_t, OwnWindow> windows;
    // Atoms run from 0xC000 to 0xFFFF; the next step wraps to 0, which registerClass reads as
    // full. An unregistered class does not give its atom back.
    ATOM nextAtom = 0xC000;
};

// Built on first use and never deleted, so threads still running while the process exits find it
// intact.
Classes& C() {
    static auto* c = new Classes;
    return *c;
}

uint64_t raw(HWND window) { return reinterpret_cast<uint64_t>(window); }

// Sets the last error and returns FALSE, so a caller can fail with a single return statement.
BOOL failWith(NTSTATUS s) {
    SetLastError(s == STATUS_INVALID_HANDLE ? ERROR_INVALID_WINDOW_HANDLE
                 : s == STATUS_INSUFFICIENT_RESOURCES ? ERROR_NOT_ENOUGH_QUOTA
                                                      : RtlNtStatusToDosError(s));
    return FALSE;
}

// True only when the machine was reached and the status is a success; otherwise the last error is
// already set. Callers that must tell one status from another, such as takeMessage and
// FindWindowW, use machineRequest directly.
bool request(Msg type, const Writer& w, std::vector<uint8_t>* reply) {
    NTSTATUS s;
    if (win32::machineRequest(type, w, reply, &s) && NT_SUCCESS(s)) return true;
    failWith(s);
    return false;
}

// Hands out a copy of the pointer and releases the lock on return, so the caller can run the
// procedure unlocked. Null means the window is not in this process's table.
WNDPROC procedureOf(HWND window) {
    std::lock_guard<std::mutex> g(C().lock);
    auto it = C().windows.find(raw(window));
    return it == C().windows.end() ? nullptr : it->second.procedure;
}

// A message sent to one of our windows by another thread, handed over by
// GetMessage or PeekMessage: the procedure runs here and the sender, when
// it waits, gets the result.
void deliverSent(const MSG& m, uint64_t token) {
    WNDPROC procedure = procedureOf(m.hwnd);
    LRESULT result = procedure ? procedure(m.hwnd, m.message, m.wParam, m.lParam) : 0;
    // A zero token means that nobody waits for the result. With a token the reply goes out even if
    // the window had no procedure, with result 0, so the sender is released.
    if (!token) return;
    Writer w;
    w.put<uint64_t>(token).put<int64_t>(result);
    std::vector<uint8_t> reply;
    NTSTATUS s;
    win32::machineRequest(Msg::ReplyMessage, w, &reply, &s);  // a sender that gave up is no fault of ours
}

// The defaults describe a failed query, so stateOf can return the structure untouched when the
// request fails.
struct State {
    bool ok = false;
    uint64_t window = 0;
    bool visible = false, iconic = false, zoomed = false, topmost = false;
};

State stateOf(HWND window) {
    Writer w;
    w.put<uint64_t>(raw(window));
    std::vector<uint8_t> reply;
    State st;
    if (!request(Msg::WindowState, w, &reply)) return st;
    Reader r(reply);
    r.get<int32_t>();
    st.window = r.get<uint64_t>();
    st.visible = r.get<uint8_t>() != 0;
    st.iconic = r.get<uint8_t>() != 0;
    st.zoomed = r.get<uint8_t>() != 0;
    st.topmost = r.get<uint8_t>() != 0;
    // Set last, because the reader shows only after the final field whether the reply was long
    // enough.
    st.ok = !r.failed();
    return st;
}

// GetMessage and PeekMessage: one request, waiting or not.
int takeMessage(LPMSG message, HWND window, UINT first, UINT last, bool remove, bool wait) {
    if (!message) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    Writer w;
    w.put<uint64_t>(raw(window)).put<uint32_t>(first).put<uint32_t>(last).put<uint8_t>(remove ? 1 : 0).put<uint8_t>(wait ? 1 : 0);
    // Each sent message is delivered here and the same request is made again, so one call may run
    // several procedures before it returns.
    for (;;) {
        std::vector<uint8_t> reply;
        NTSTATUS s;
        if (!win32::machineRequest(Msg::GetMessage, w, &reply, &s)) {
            failWith(s);
            return -1;
        }
        // STATUS_TIMEOUT counts as a success for NT_SUCCESS, so it has to be tested first; it
        // means there was no message to take.
        if (s == STATUS_TIMEOUT) return 0;
        if (!NT_SUCCESS(s)) {
            failWith(s);
            return -1;
        }
        Reader r(reply);
        r.get<int32_t>();
        MSG m{};
        m.hwnd = reinterpret_cast<HWND>(r.get<uint64_t>());
        m.message = r.get<uint32_t>();
        m.wParam = r.get<uint64_t>();
        m.lParam = r.get<int64_t>();
        // The time is this process's clock when the message is taken; the reply carries none.
        m.time = GetTickCount();
        bool sent = r.get<uint8_t>() != 0;
        uint64_t token = r.get<uint64_t>();
        // Checked before the message is used, so a reply cut short neither runs a procedure nor
        // reaches the caller.
        if (r.failed()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return -1;
        }
        if (!sent) {
            *message = m;
            return 1;
        }
        deliverSent(m, token);  // then on to what the caller asked for
    }
}

}  // namespace

namespace {

ATOM registerClass(LPCWSTR name, WNDPROC procedure) {
    if (!name || !procedure) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Held from the duplicate test to the insertion, so two threads cannot both register one name.
    // Names are folded first: "Viewer" and "VIEWER" are the same class.
    std::lock_guard<std::mutex> g(C().lock);
    auto key = plat::asciiUpper(name);
    if (C().classes.count(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    if (C().nextAtom == 0) {  // every atom of the range is taken
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    ATOM atom = C().nextAtom++;
    C().classes[key] = {procedure, atom};
    return atom;
}

}  // namespace

ATOM RegisterClassW(const WNDCLASSW* windowClass) {
    if (!windowClass) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return registerClass(windowClass->lpszClassName, windowClass->lpfnWndProc);
}

ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) {
    if (!windowClass || windowClass->cbSize != sizeof(WNDCLASSEXW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return registerClass(windowClass->lpszClassName, windowClass->lpfnWndProc);
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
    if (!className) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(C().lock);
    auto key = plat::asciiUpper(className);
    auto it = C().classes.find(key);
    if (it == C().classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // The windows are searched under the same lock as the class, and a class with a window left
    // stays registered.
    for (auto& [h, win] : C().windows)
        if (win.classKey == key) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
    C().classes.erase(it);
    return TRUE;
}

HWND CreateWindowExW(DWORD, LPCWSTR className, LPCWSTR title, DWORD style, int, int, int, int, HWND, void*,
                     HINSTANCE, LPVOID) {
    if (!className) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    WNDPROC procedure;
    std::u16string key = plat::asciiUpper(className);
    {
        std::lock_guard<std::mutex> g(C().lock);
        auto it = C().classes.find(key);
        if (it == C().classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        // The procedure is copied out so that the lock is not held during the request or the
        // WM_CREATE call.
        procedure = it->second.procedure;
    }
    Writer w;
    w.text(className).text(win32::text(title)).put<uint32_t>(style);
    std::vector<uint8_t> reply;
    if (!request(Msg::CreateWindow, w, &reply)) return nullptr;
    Reader r(reply);
    r.get<int32_t>();
    auto window = reinterpret_cast<HWND>(r.get<uint64_t>());
    {
        std::lock_guard<std::mutex> g(C().lock);
        // The window must be in the table before WM_CREATE runs, so that the procedure can already
        // call SetWindowLongPtrW or SendMessageW on it.
        C().windows[raw(window)] = {procedure, GetCurrentThreadId(), key, 0};
    }
    // A procedure that answers -1 refuses the window. DestroyWindow then sends it WM_DESTROY and
    // removes the window from the machine and the table.
    if (procedure(window, WM_CREATE, 0, 0) == -1) {
        DestroyWindow(window);
        return nullptr;
    }
    return window;
}

BOOL DestroyWindow(HWND window) {
    WNDPROC procedure = procedureOf(window);
    if (!procedure) return failWith(STATUS_INVALID_HANDLE);  // not a window of this process
    // WM_DESTROY runs while the window still exists on both sides, so the procedure can still read
    // its user data. The table entry goes only after the machine has agreed; if the request fails,
    // it stays.
    procedure(window, WM_DESTROY, 0, 0);
    Writer w;
    w.put<uint64_t>(raw(window));
    std::vector<uint8_t> reply;
    if (!request(Msg::DestroyWindow, w, &reply)) return FALSE;
    std::lock_guard<std::mutex> g(C().lock);
    C().windows.erase(raw(window));
    return TRUE;
}

HWND FindWindowW(LPCWSTR className, LPCWSTR title) {
    Writer w;
    // Null and empty names both become empty text, so a flag byte ahead of each tells the machine
    // which one was given.
    w.put<uint8_t>(className ? 1 : 0).text(win32::text(className)).put<uint8_t>(title ? 1 : 0).text(win32::text(title));
    std::vector<uint8_t> reply;
    NTSTATUS s;
    if (!win32::machineRequest(Msg::FindWindow, w, &reply, &s) || !NT_SUCCESS(s)) {
        // No match is not an error: the caller gets null with ERROR_SUCCESS, which sets it apart
        // from a request that failed.
        SetLastError(s == STATUS_NOT_FOUND ? ERROR_SUCCESS : RtlNtStatusToDosError(s));
        return nullptr;
    }
    Reader r(reply);
    r.get<int32_t>();
    return reinterpret_cast<HWND>(r.get<uint64_t>());
}

HWND FindWindowA(LPCSTR className, LPCSTR title) {
    std::u16string c = win32::widen(className), t = win32::widen(title);
    return FindWindowW(className ? c.c_str() : nullptr, title ? t.c_str() : nullptr);
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC procedure = nullptr;
    {
        std::lock_guard<std::mutex> g(C().lock);
        auto it = C().windows.find(raw(window));
        // A window of another thread in this process is left to the machine as well, so its
        // procedure runs on the thread that owns it.
        if (it != C().windows.end() && it->second.thread == GetCurrentThreadId()) procedure = it->second.procedure;
    }
    if (procedure) return procedure(window, message, wParam, lParam);  // our own thread's window: a plain call
    Writer w;
    w.put<uint64_t>(raw(window)).put<uint32_t>(message).put<uint64_t>(wParam).put<int64_t>(lParam);
    std::vector<uint8_t> reply;
    if (!request(Msg::SendMessage, w, &reply)) return 0;
    Reader r(reply);
    r.get<int32_t>();
    return static_cast<LRESULT>(r.get<int64_t>());
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    std::lock_guard<std::mutex> g(C().lock);
    auto it = C().windows.find(raw(window));
    if (it == C().windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);  // not a window of this process
        return 0;
    }
    LONG_PTR old;
    if (index == GWLP_USERDATA) {
        old = it->second.userData;
        it->second.userData = value;
    } else if (index == GWLP_WNDPROC && value) {
        old = reinterpret_cast<LONG_PTR>(it->second.procedure);
        // Only this window changes; the class keeps its procedure for windows created later. The
        // old one is returned so that the new one can call it.
        it->second.procedure = reinterpret_cast<WNDPROC>(value);
    } else {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    // The old value may itself be 0, so the error is cleared to let the caller tell that from a
    // failure.
    SetLastError(ERROR_SUCCESS);
    return old;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
    std::lock_guard<std::mutex> g(C().lock);
    auto it = C().windows.find(raw(window));
    if (it == C().windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (index == GWLP_USERDATA) return it->second.userData;
    if (index == GWLP_WNDPROC) return reinterpret_cast<LONG_PTR>(it->second.procedure);
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Writer w;
    w.put<uint64_t>(raw(window)).put<uint32_t>(message).put<uint64_t>(wParam).put<int64_t>(lParam);
    std::vector<uint8_t> reply;
    return request(Msg::PostMessage, w, &reply) ? TRUE : FALSE;
}

// The quit message travels through the queue with a null window and the exit code in wParam.
void PostQuitMessage(int exitCode) { PostMessageW(nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0); }

BOOL GetMessageW(LPMSG message, HWND window, UINT first, UINT last) {
    int n = takeMessage(message, window, first, last, true, true);
    // No message and an error both become -1, which leaves 0 to mean WM_QUIT alone. A loop must
    // test for -1, since it counts as true.
    if (n <= 0) return -1;
    return message->message == WM_QUIT ? 0 : 1;
}

BOOL PeekMessageW(LPMSG message, HWND window, UINT first, UINT last, UINT remove) {
    // An empty queue (0) and an error (-1) both give FALSE; of the remove flags only PM_REMOVE is
    // looked at.
    return takeMessage(message, window, first, last, (remove & PM_REMOVE) != 0, false) > 0 ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }  // no keyboard: nothing to translate

LRESULT DispatchMessageW(const MSG* message) {
    // Messages without a window, such as the one from PostQuitMessage, have no procedure to run.
    if (!message || !message->hwnd) return 0;
    WNDPROC procedure = procedureOf(message->hwnd);
    return procedure ? procedure(message->hwnd, message->message, message->wParam, message->lParam) : 0;
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
    // The default answer to WM_CLOSE destroys the window, which brings the procedure a WM_DESTROY
    // before this returns.
    if (message == WM_CLOSE) DestroyWindow(window);
    if (message == WM_DEVICECHANGE) return TRUE;  // a window that does not object grants a query
    return 0;
}

BOOL ShowWindow(HWND window, int command) {
    Writer w;
    w.put<uint64_t>(raw(window)).put<int32_t>(command);
    std::vector<uint8_t> reply;
    if (!request(Msg::ShowWindow, w, &reply)) return FALSE;
    Reader r(reply);
    r.get<int32_t>();
    // This is the byte from the reply and not the success of the call, so FALSE can also follow a
    // request that worked.
    return r.get<uint8_t>() != 0;
}

BOOL SetWindowPos(HWND window, HWND insertAfter, int, int, int, int, UINT flags) {
    Writer w;
    // The handle is sent as a signed number, so special values such as HWND_TOPMOST, which is -1,
    // arrive unchanged. Position and size are not sent.
    w.put<uint64_t>(raw(window)).put<int64_t>(reinterpret_cast<int64_t>(insertAfter)).put<uint32_t>(flags);
    std::vector<uint8_t> reply;
    return request(Msg::SetWindowPos, w, &reply) ? TRUE : FALSE;
}

BOOL SetForegroundWindow(HWND window) {
    Writer w;
    w.put<uint64_t>(raw(window));
    std::vector<uint8_t> reply;
    return request(Msg::SetForegroundWindow, w, &reply) ? TRUE : FALSE;
}

HWND GetForegroundWindow() {
    Writer w;
    // Window 0 asks about the foreground window, whose handle is the first field after the status.
    w.put<uint64_t>(0);
    std::vector<uint8_t> reply;
    NTSTATUS s;
    if (!win32::machineRequest(Msg::WindowState, w, &reply, &s) || !NT_SUCCESS(s)) return nullptr;
    Reader r(reply);
    r.get<int32_t>();
    return reinterpret_cast<HWND>(r.get<uint64_t>());
}

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
    Writer w;
    w.put<uint64_t>(raw(window)).text(win32::text(text));
    std::vector<uint8_t> reply;
    return request(Msg::SetWindowText, w, &reply) ? TRUE : FALSE;
}

// The null test matters in these four: a null window would be sent as 0 and answered for the
// foreground window.
BOOL IsWindow(HWND window) { return window && stateOf(window).ok; }
BOOL IsWindowVisible(HWND window) { return window && stateOf(window).visible; }
BOOL IsIconic(HWND window) { return window && stateOf(window).iconic; }
BOOL IsZoomed(HWND window) { return window && stateOf(window).zoomed; }
