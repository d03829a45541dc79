// Windows and message queues of a user process. The machine keeps the
// windows and queues; the process keeps its window classes and each
// window's procedure, which DispatchMessage calls on the calling thread.
#include <map>
#include <mutex>

#include "platform/win32/machine_client.h"
#include "platform/win32/text.h"
#include "platform/win32/windows.h"

using plat::ipc::Msg;
using plat::ipc::Reader;
using plat::ipc::Writer;

namespace {

struct Classes {
    std::mutex lock;
    std::map<std::u16string, WNDPROC> procedures;  // class name folded to upper case
    std::map<uint64_t, WNDPROC> windows;
    ATOM nextAtom = 0xC000;
};

Classes& C() {
    static auto* c = new Classes;
    return *c;
}

std::u16string fold(std::u16string s) {
    for (auto& c : s)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    return s;
}

uint64_t raw(HWND window) { return reinterpret_cast<uint64_t>(window); }

BOOL failWith(NTSTATUS s) {
    SetLastError(s == STATUS_INVALID_HANDLE ? ERROR_INVALID_WINDOW_HANDLE
                 : s == STATUS_INSUFFICIENT_RESOURCES ? ERROR_NOT_ENOUGH_QUOTA
                                                      : RtlNtStatusToDosError(s));
    return FALSE;
}

bool request(Msg type, const Writer& w, std::vector<uint8_t>* reply) {
    NTSTATUS s;
    if (win32::machineRequest(type, w, reply, &s) && NT_SUCCESS(s)) return true;
    failWith(s);
    return false;
}

WNDPROC procedureOf(HWND window) {
    std::lock_guard<std::mutex> g(C().lock);
    auto it = C().windows.find(raw(window));
    return it == C().windows.end() ? nullptr : it->second;
}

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
    std::vector<uint8_t> reply;
    NTSTATUS s;
    if (!win32::machineRequest(Msg::GetMessage, w, &reply, &s)) {
        failWith(s);
        return -1;
    }
    if (s == STATUS_TIMEOUT) return 0;
    if (!NT_SUCCESS(s)) {
        failWith(s);
        return -1;
    }
    Reader r(reply);
    r.get<int32_t>();
    *message = MSG{};
    message->hwnd = reinterpret_cast<HWND>(r.get<uint64_t>());
    message->message = r.get<uint32_t>();
    message->wParam = r.get<uint64_t>();
    message->lParam = r.get<int64_t>();
    message->time = GetTickCount();
    return 1;
}

}  // namespace

ATOM RegisterClassW(const WNDCLASSW* windowClass) {
    if (!windowClass || !windowClass->lpszClassName || !windowClass->lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> g(C().lock);
    auto key = fold(windowClass->lpszClassName);
    if (C().procedures.count(key)) {
        SetLastError(1410);  // ERROR_CLASS_ALREADY_EXISTS
        return 0;
    }
    C().procedures[key] = windowClass->lpfnWndProc;
    return C().nextAtom++;
}

HWND CreateWindowExW(DWORD, LPCWSTR className, LPCWSTR title, DWORD style, int, int, int, int, HWND, void*,
                     HINSTANCE, LPVOID) {
    if (!className) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    WNDPROC procedure;
    {
        std::lock_guard<std::mutex> g(C().lock);
        auto it = C().procedures.find(fold(className));
        if (it == C().procedures.end()) {
            SetLastError(1407);  // ERROR_CANNOT_FIND_WND_CLASS
            return nullptr;
        }
        procedure = it->second;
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
        C().windows[raw(window)] = procedure;
    }
    if (procedure(window, WM_CREATE, 0, 0) == -1) {
        DestroyWindow(window);
        return nullptr;
    }
    return window;
}

BOOL DestroyWindow(HWND window) {
    WNDPROC procedure = procedureOf(window);
    if (!procedure) return failWith(STATUS_INVALID_HANDLE);  // not a window of this process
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
    w.put<uint8_t>(className ? 1 : 0).text(win32::text(className)).put<uint8_t>(title ? 1 : 0).text(win32::text(title));
    std::vector<uint8_t> reply;
    NTSTATUS s;
    if (!win32::machineRequest(Msg::FindWindow, w, &reply, &s) || !NT_SUCCESS(s)) {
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

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Writer w;
    w.put<uint64_t>(raw(window)).put<uint32_t>(message).put<uint64_t>(wParam).put<int64_t>(lParam);
    std::vector<uint8_t> reply;
    return request(Msg::PostMessage, w, &reply) ? TRUE : FALSE;
}

void PostQuitMessage(int exitCode) { PostMessageW(nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0); }

BOOL GetMessageW(LPMSG message, HWND window, UINT first, UINT last) {
    int n = takeMessage(message, window, first, last, true, true);
    if (n <= 0) return -1;
    return message->message == WM_QUIT ? 0 : 1;
}

BOOL PeekMessageW(LPMSG message, HWND window, UINT first, UINT last, UINT remove) {
    return takeMessage(message, window, first, last, (remove & PM_REMOVE) != 0, false) > 0 ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }  // no keyboard: nothing to translate

LRESULT DispatchMessageW(const MSG* message) {
    if (!message || !message->hwnd) return 0;
    WNDPROC procedure = procedureOf(message->hwnd);
    return procedure ? procedure(message->hwnd, message->message, message->wParam, message->lParam) : 0;
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
    if (message == WM_CLOSE) DestroyWindow(window);
    return 0;
}

BOOL ShowWindow(HWND window, int command) {
    Writer w;
    w.put<uint64_t>(raw(window)).put<int32_t>(command);
    std::vector<uint8_t> reply;
    if (!request(Msg::ShowWindow, w, &reply)) return FALSE;
    Reader r(reply);
    r.get<int32_t>();
    return r.get<uint8_t>() != 0;
}

BOOL SetWindowPos(HWND window, HWND insertAfter, int, int, int, int, UINT flags) {
    Writer w;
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

BOOL IsWindow(HWND window) { return window && stateOf(window).ok; }
BOOL IsWindowVisible(HWND window) { return window && stateOf(window).visible; }
BOOL IsIconic(HWND window) { return window && stateOf(window).iconic; }
BOOL IsZoomed(HWND window) { return window && stateOf(window).zoomed; }
