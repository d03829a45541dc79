// The window station: top-level windows of every user process, their
// titles, show state and z-order, the foreground window, and one message
// queue per user thread. A window belongs to the thread that created it;
// posted messages go to that thread's queue. A message sent to a window of
// another thread waits in that thread's queue ahead of the posted ones until
// its GetMessage or PeekMessage hands it over, and the sender waits for the
// answer (or for the receiver's process to go). A process's rundown destroys
// its windows and ends its queues (a thread waiting in GetMessage then gets
// a failure, a sender waiting on it an invalid handle).
//
// Device changes are broadcast as WM_DEVICECHANGE with DBT_DEVNODES_CHANGED
// to every top-level window of every process, from the station's own
// thread (never from inside the kernel operation that reported them) once
// the PnP manager has settled, and the broadcast waits for no answer.
//
// Window handles are machine-wide values, not entries of a handle table, as
// on Windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ipc/ipc.h"

namespace plat {

struct Process;

void onCreateWindow(ipc::Reader& request, ipc::Writer& reply);
void onDestroyWindow(ipc::Reader& request, ipc::Writer& reply);
void onFindWindow(ipc::Reader& request, ipc::Writer& reply);
void onPostMessage(ipc::Reader& request, ipc::Writer& reply);
void onGetMessage(ipc::Reader& request, ipc::Writer& reply);
void onSendMessage(ipc::Reader& request, ipc::Writer& reply);
void onReplyMessage(ipc::Reader& request, ipc::Writer& reply);
void onShowWindow(ipc::Reader& request, ipc::Writer& reply);
void onSetWindowPos(ipc::Reader& request, ipc::Writer& reply);
void onSetForegroundWindow(ipc::Reader& request, ipc::Writer& reply);
void onWindowState(ipc::Reader& request, ipc::Writer& reply);
void onSetWindowText(ipc::Reader& request, ipc::Writer& reply);

void windowStationRunDown(Process* process);
// Starts and stops the broadcaster with the service of user processes.
void windowStationStart();
void windowStationStop();
// A device interface came or went: queues one broadcast. Called from any
// thread at PASSIVE_LEVEL; nothing when no process is served.
void windowStationDeviceChange();

// The machine's own view, for its broadcasts and for tests.
struct WindowInfo {
    uint64_t window = 0;
    std::u16string className;
    std::u16string title;
    uint32_t pid = 0;
    bool visible = false;
    bool iconic = false;
    bool zoomed = false;
    bool topmost = false;
    bool foreground = false;
    int zIndex = 0;  // 0: above every other window
};
// The first top-level window with exactly that title.
std::optional<WindowInfo> windowStationFind(const std::u16string& title);
// Posts a message as PostMessage would, from the machine.
bool windowStationPost(uint64_t window, uint32_t message, uint64_t wParam, int64_t lParam);

}  // namespace plat
