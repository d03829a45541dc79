/*
 * Keeps the machine's one table of top-level windows and a message queue per user thread, and
 * answers user processes' window requests from it. A request handler reads its arguments, takes
 * the station lock, works through the helpers ending in Locked and writes one reply. Posting and
 * sending set the target queue's event, which wakes a thread blocked in onGetMessage; a sender
 * then blocks on its own event until onReplyMessage finds its token. The station lock guards all
 * of this state and is released before a kernel wait. Device changes are counted under it and sent
 * by a separate thread that windowStationStart creates and windowStationStop joins.
 */
#include "platform/machine/window_station.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ipc/ascii_case.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/process.h"

namespace plat {
namespace {

// Paint messages are made up by takeLocked from a window's needsPaint flag, so any number of
// reasons to paint gives one message.
constexpr uint32_t kWmPaint = 0x000F;
constexpr size_t kQueueLimit = 10000;  // posted messages per queue, as Windows caps them
constexpr size_t kMaxTextChars = 4096;
// The one style bit onCreateWindow looks at: it decides whether a new window starts visible, wants
// painting and takes the foreground.
constexpr uint32_t kWsVisible = 0x10000000;

// The values arrive from the client as a plain int32_t, so a number outside this list can reach
// onShowWindow and ends in its default case.
enum ShowCommand : int32_t {
    kSwHide = 0,
    kSwShowNormal = 1,
    kSwShowMinimized = 2,
    kSwMaximize = 3,
    kSwShowNoActivate = 4,
    kSwShow = 5,
    kSwMinimize = 6,
    kSwShowMinNoActive = 7,
    kSwShowNa = 8,
    kSwRestore = 9,
};

// Special values of the insert-after argument in onSetWindowPos. They cannot be mistaken for a
// window, because handles start at 0x10010; the two negative ones are why that argument is read as
// signed.
constexpr int64_t kHwndTop = 0, kHwndBottom = 1, kHwndTopmost = -1, kHwndNoTopmost = -2;
constexpr uint32_t kSwpNoZOrder = 0x0004, kSwpNoActivate = 0x0010, kSwpShowWindow = 0x0040,
                   kSwpHideWindow = 0x0080;

constexpr uint32_t kWmDeviceChange = 0x0219;
constexpr uint64_t kDbtDevNodesChanged = 0x0007;

struct Message {
    uint64_t window;
    uint32_t message;
    uint64_t wParam;
    int64_t lParam;
};

// A message sent to a window of another thread. The sender (when it waits)
// and the station share it: the sender may give up (its thread ends) while
// the receiver still answers, and the receiver's process may go while the
// sender waits. `token` 0: nobody waits (a broadcast).
struct Sent {
    // A copy, so the message stays valid for the receiver whatever becomes of the sender's
    // request.
    Message m{};
    uint64_t token = 0;
    // Only compared with other process pointers: onReplyMessage accepts an answer from this
    // process alone, and windowStationRunDown uses it to find the senders left without an answer.
    Process* target = nullptr;
    bool done = false;  // answered or failed; under the station lock
    // Separates the two ways of being done: after a reply both flags are true and result counts,
    // after failSentLocked only done is true and the sender reports a failure.
    bool answered = false;
    int64_t result = 0;
    KEVENT replied;  // notification
};

// A user thread's queue. Lives until its process runs down and no thread
// waits in it any more.
struct Queue {
    KTHREAD* thread = nullptr;
    Process* process = nullptr;
    std::deque<Message> posted;
    std::deque<std::shared_ptr<Sent>> sent;  // delivered before posted messages
    KEVENT ready;  // notification: set while something may be there
    // Set by the rundown. A closed queue is no longer found by queueOfLocked, so nothing new
    // reaches it while its last waiter leaves.
    bool closed = false;
    // Threads inside onGetMessage's wait, which hold a raw pointer to this queue without the lock.
    // The rundown leaves a queue with waiters in place, and the last waiter drops it.
    int waiters = 0;
};

// One top-level window, kept by value in the station's map. Map nodes do not move, so a Window
// pointer holds until that window is destroyed, but only while the lock is held.
struct Window {
    uint64_t handle = 0;
    std::u16string className;
    std::u16string title;
    Process* process = nullptr;
    uint32_t pid = 0;
    KTHREAD* thread = nullptr;
    bool visible = false;
    bool iconic = false;
    bool zoomed = false;
    bool topmost = false;
    // Set when the window becomes visible or changes to or from minimised; cleared when its paint
    // message is taken with removal.
    bool needsPaint = false;
};

// All shared state of the window station. Each handle in zOrder has an entry in windows and the
// reverse, which is why code walking zOrder uses the result of windowLocked without a null check.
struct Station {
    std::mutex lock;
    std::map<uint64_t, Window> windows;
    std::vector<uint64_t> zOrder;  // top first; topmost windows before the others
    uint64_t foreground = 0;
    // Grows by 4 per window (0x10010, 0x10014, ...) and is not reset by windowStationStop, so a
    // stale handle does not come to name a newer window.
    uint64_t nextHandle = 0x10010;
    // Held by pointer because waiters keep a Queue address, and its event's address, while the
    // lock is free and this vector may grow.
    std::vector<std::unique_ptr<Queue>> queues;
    // Sent messages taken by their receiver and not answered yet, by token.
    std::map<uint64_t, std::shared_ptr<Sent>> awaiting;
    // Starts at 1 because token 0 marks a message nobody waits for.
    uint64_t nextToken = 1;
    // The broadcaster: device changes wait here for the machine's own
    // thread, which sends them to every top-level window.
    std::thread broadcaster;
    KEVENT broadcastPending;  // synchronisation
    // The event remembers only that it was set, not how often, so the number of changes is counted
    // here.
    int pendingDeviceChanges = 0;
    bool broadcasting = false;
    bool stopBroadcasting = false;
};

// Allocated on first use and never deleted, so static destruction at exit does not take the lock
// or the events from a thread still using them.
Station& W() {
    static auto* s = new Station;
    return *s;
}

// Finds the thread's open queue. With `create` set, the caller must be that thread itself, since a
// new queue is booked to currentProcess(); code acting on another thread's queue passes false and
// handles null.
Queue* queueOfLocked(KTHREAD* thread, bool create) {
    for (auto& q : W().queues)
        if (q->thread == thread && !q->closed) return q.get();
    if (!create) return nullptr;
    auto q = std::make_unique<Queue>();
    q->thread = thread;
    q->process = currentProcess();
    KeInitializeEvent(&q->ready, NotificationEvent, FALSE);
    W().queues.push_back(std::move(q));
    return W().queues.back().get();
}

// The sender learns that no answer will come.
void failSentLocked(const std::shared_ptr<Sent>& sent) {
    // Makes a second call harmless, and keeps an answer that has already arrived from being turned
    // into a failure.
    if (sent->done) return;
    sent->done = true;
    if (sent->token) {
        // Taking the token out means a late onReplyMessage finds nothing and is refused. If the
        // message was still queued and never taken, there is no entry and the erase does nothing.
        W().awaiting.erase(sent->token);
        KeSetEvent(&sent->replied, 0, FALSE);
    }
}

// Fails the senders still queued here before the queue goes, otherwise they would wait for an
// answer nobody can give. The erase frees the queue, so `q` must not be used afterwards.
void dropQueueLocked(Queue* q) {
    for (auto& sent : q->sent) failSentLocked(sent);
    q->sent.clear();
    auto& v = W().queues;
    v.erase(std::remove_if(v.begin(), v.end(), [q](const std::unique_ptr<Queue>& p) { return p.get() == q; }), v.end());
}

Window* windowLocked(uint64_t handle) {
    auto it = W().windows.find(handle);
    return it == W().windows.end() ? nullptr : &it->second;
}

// Places the window at the top of its band (topmost or not).
void raiseLocked(Window& w) {
    // With T1 and T2 topmost and the order T1, T2, N1, N2, raising N2 gives T1, T2, N2, N1, while
    // raising T2 gives T2, T1, N1, N2. The window must already be in the map, as its neighbours
    // are looked up there.
    auto& z = W().zOrder;
    z.erase(std::remove(z.begin(), z.end(), w.handle), z.end());
    auto at = z.begin();
    if (!w.topmost)
        while (at != z.end() && windowLocked(*at)->topmost) ++at;
    z.insert(at, w.handle);
}

// With the order A, B, C, placing C below A gives A, C, B. The caller first gives the window the
// topmost flag of the one above it, so that the bands stay apart.
void placeBelowLocked(Window& w, uint64_t above) {
    auto& z = W().zOrder;
    z.erase(std::remove(z.begin(), z.end(), w.handle), z.end());
    auto it = std::find(z.begin(), z.end(), above);
    z.insert(it == z.end() ? z.end() : it + 1, w.handle);
}

void activateLocked(Window& w) {
    W().foreground = w.handle;
    raiseLocked(w);
}

// The foreground window lost its place: the next visible, not minimised
// window in z-order takes it, or none.
void deactivateLocked(const Window& w) {
    // Hiding or minimising a background window must leave the foreground alone. Otherwise, with
    // the order A, B, C, D, where A loses its place, B is hidden and C is minimised, D becomes the
    // foreground window.
    if (W().foreground != w.handle) return;
    W().foreground = 0;
    for (uint64_t h : W().zOrder) {
        Window* o = windowLocked(h);
        if (h != w.handle && o->visible && !o->iconic) {
            W().foreground = h;
            break;
        }
    }
}

void destroyLocked(uint64_t handle) {
    Window* w = windowLocked(handle);
    if (!w) return;
    // Must come before the erasures: it reads the window's record, and looks up every handle it
    // passes in zOrder.
    deactivateLocked(*w);
    auto& z = W().zOrder;
    z.erase(std::remove(z.begin(), z.end(), handle), z.end());
    W().windows.erase(handle);
}

NTSTATUS postLocked(KTHREAD* thread, const Message& m) {
    Queue* q = queueOfLocked(thread, false);
    if (!q) return STATUS_INVALID_HANDLE;
    // Only posted messages count towards the limit; sent ones wait in their own list and are not
    // refused here.
    if (q->posted.size() >= kQueueLimit) return STATUS_INSUFFICIENT_RESOURCES;
    q->posted.push_back(m);
    KeSetEvent(&q->ready, 0, FALSE);
    return STATUS_SUCCESS;
}

// Takes the lock itself, so it must not be called with the lock held. Window 0 means the calling
// thread's own queue, created if need be; `self` is null when the machine posts, and then a window
// is required.
NTSTATUS post(uint64_t window, uint32_t message, uint64_t wParam, int64_t lParam, KTHREAD* self) {
    std::lock_guard<std::mutex> g(W().lock);
    KTHREAD* target = self;
    if (window) {
        Window* w = windowLocked(window);
        if (!w) return STATUS_INVALID_HANDLE;
        target = w->thread;
    } else if (!self) {
        return STATUS_INVALID_HANDLE;
    } else {
        queueOfLocked(self, true);
    }
    return postLocked(target, {window, message, wParam, lParam});
}

bool matches(const Message& m, uint64_t filter, uint32_t first, uint32_t last) {
    if (filter && m.window != filter) return false;
    // A range of 0 to 0 means no range at all; any other range includes both ends, so 0x0F to 0x0F
    // passes only paint messages.
    return (first == 0 && last == 0) || (m.message >= first && m.message <= last);
}

// A sent message, whatever the filter, as Windows delivers them inside
// GetMessage and PeekMessage: the caller runs the window procedure and
// answers (when someone waits) before it looks at the queue again.
bool takeSentLocked(Queue* q, Message* out, uint64_t* token) {
    while (!q->sent.empty()) {
        std::shared_ptr<Sent> sent = q->sent.front();
        q->sent.pop_front();
        if (sent->done) continue;  // the sender gave up
        *out = sent->m;
        *token = sent->token;
        // A message with a waiting sender moves to the awaiting table, where onReplyMessage finds
        // it by token; a broadcast is finished as soon as it is handed over.
        if (sent->token)
            W().awaiting[sent->token] = sent;
        else
            sent->done = true;
        return true;
    }
    return false;
}

// Takes (or looks at) the first message that passes the filter: posted
// messages in order, then a paint message of a window that needs one.
bool takeLocked(Queue* q, uint64_t filter, uint32_t first, uint32_t last, bool remove, Message* out) {
    for (auto it = q->posted.begin(); it != q->posted.end(); ++it)
        if (matches(*it, filter, first, last)) {
            *out = *it;
            if (remove) q->posted.erase(it);
            return true;
        }
    // Reached only when no posted message matched, so painting comes last. Windows are tried in
    // handle order, the oldest first, and without removal the flag stays set, so the next look
    // returns the same paint message.
    for (auto& [h, w] : W().windows) {
        if (w.thread != q->thread || !w.needsPaint || !w.visible) continue;
        Message paint{h, kWmPaint, 0, 0};
        if (!matches(paint, filter, first, last)) continue;
        *out = paint;
        if (remove) w.needsPaint = false;  // nothing is drawn: the update region is empty once handled
        return true;
    }
    return false;
}

// Writes the same fields in the same order as putMessage, so a client can read one layout whatever
// the status.
void putNone(ipc::Writer& w, NTSTATUS s) {
    w.put<int32_t>(s).put<uint64_t>(0).put<uint32_t>(0).put<uint64_t>(0).put<int64_t>(0).put<uint8_t>(0).put<uint64_t>(0);
}

void putMessage(ipc::Writer& w, const Message& m, bool sent, uint64_t token) {
    w.put<int32_t>(STATUS_SUCCESS)
        .put<uint64_t>(m.window)
        .put<uint32_t>(m.message)
        .put<uint64_t>(m.wParam)
        .put<int64_t>(m.lParam)
        .put<uint8_t>(sent ? 1 : 0)
        .put<uint64_t>(token);
}

// Queues `m` as sent to the thread of its window; false when the window or
// its queue is gone.
std::shared_ptr<Sent> sendLocked(const Message& m, bool wantsAnswer) {
    Window* win = windowLocked(m.window);
    Queue* q = win ? queueOfLocked(win->thread, false) : nullptr;
    if (!q) return nullptr;
    auto sent = std::make_shared<Sent>();
    sent->m = m;
    // Recorded now because the window may be destroyed before the answer comes, while the reply
    // must still be matched to the process.
    sent->target = win->process;
    if (wantsAnswer) sent->token = W().nextToken++;
    KeInitializeEvent(&sent->replied, NotificationEvent, FALSE);
    q->sent.push_back(sent);
    KeSetEvent(&q->ready, 0, FALSE);
    return sent;
}

// Sends `message` to every top-level window, visible or not, answered by
// nobody: a window that does not pump holds up no other.
void broadcastLocked(uint32_t message, uint64_t wParam, int64_t lParam) {
    // Each window gets its own Sent with token 0. Sending changes only queues, not zOrder, so the
    // loop may run over the live list.
    for (uint64_t h : W().zOrder) sendLocked({h, message, wParam, lParam}, false);
}

void broadcasterLoop() {
    for (;;) {
        KeWaitForSingleObject(&W().broadcastPending, Executive, KernelMode, FALSE, nullptr);
        // The change is told once the PnP manager has finished with it: an
        // interface enabled during a start is listed only when the start is
        // done, so a window that rescans at once finds the device.
        pnpSettle();
        std::lock_guard<std::mutex> g(W().lock);
        if (W().stopBroadcasting) return;
        // If three changes arrive while pnpSettle runs, all three are sent here in one pass. The
        // event is then still set, so the loop wakes once more, finds a count of 0 and goes back
        // to waiting.
        for (; W().pendingDeviceChanges > 0; --W().pendingDeviceChanges)
            broadcastLocked(kWmDeviceChange, kDbtDevNodesChanged, 0);
    }
}

}  // namespace

void onCreateWindow(ipc::Reader& r, ipc::Writer& w) {
    std::u16string cls = r.text();
    std::u16string title = r.text();
    uint32_t style = r.get<uint32_t>();
    if (r.failed() || cls.empty() || cls.size() > kMaxTextChars || title.size() > kMaxTextChars) {
        w.put<int32_t>(STATUS_INVALID_PARAMETER).put<uint64_t>(0);
        return;
    }
    KTHREAD* self = KeGetCurrentThread();
    Process* process = currentProcess();
    std::lock_guard<std::mutex> g(W().lock);
    // The queue must exist from the window's creation: other threads post and send without
    // creating one, and would be refused until the owner first asked for a message.
    queueOfLocked(self, true);
    Window win;
    win.handle = W().nextHandle;
    W().nextHandle += 4;
    win.className = cls;
    win.title = title;
    win.process = process;
    win.pid = process->id;
    win.thread = self;
    win.visible = (style & kWsVisible) != 0;
    win.needsPaint = win.visible;
    // Stored before raiseLocked, which relies on every window in zOrder being in the map.
    Window& stored = W().windows[win.handle] = win;
    raiseLocked(stored);
    if (stored.visible) W().foreground = stored.handle;
    w.put<int32_t>(STATUS_SUCCESS).put<uint64_t>(stored.handle);
}

void onDestroyWindow(ipc::Reader& r, ipc::Writer& w) {
    uint64_t handle = r.get<uint64_t>();
    std::lock_guard<std::mutex> g(W().lock);
    Window* win = r.failed() ? nullptr : windowLocked(handle);
    NTSTATUS s = STATUS_SUCCESS;
    if (!win)
        s = STATUS_INVALID_HANDLE;
    else if (win->thread != KeGetCurrentThread())
        s = STATUS_ACCESS_DENIED;  // only the creating thread destroys a window
    else
        destroyLocked(handle);
    w.put<int32_t>(s);
}

void onFindWindow(ipc::Reader& r, ipc::Writer& w) {
    bool byClass = r.get<uint8_t>() != 0;
    std::u16string cls = r.text();
    bool byTitle = r.get<uint8_t>() != 0;
    std::u16string title = r.text();
    if (r.failed()) {
        w.put<int32_t>(STATUS_INVALID_PARAMETER).put<uint64_t>(0);
        return;
    }
    std::lock_guard<std::mutex> g(W().lock);
    // In z-order, as Windows searches the top-level windows.
    for (uint64_t h : W().zOrder) {
        const Window* win = windowLocked(h);
        // The class goes through asciiSameText, but the title must match exactly. A test whose
        // flag is 0 is skipped, so with both flags 0 the top window is the answer.
        if (byClass && !asciiSameText(win->className, cls)) continue;
        if (byTitle && win->title != title) continue;
        w.put<int32_t>(STATUS_SUCCESS).put<uint64_t>(h);
        return;
    }
    w.put<int32_t>(STATUS_NOT_FOUND).put<uint64_t>(0);
}

void onPostMessage(ipc::Reader& r, ipc::Writer& w) {
    uint64_t window = r.get<uint64_t>();
    uint32_t message = r.get<uint32_t>();
    uint64_t wParam = r.get<uint64_t>();
    int64_t lParam = r.get<int64_t>();
    w.put<int32_t>(r.failed() ? STATUS_INVALID_PARAMETER : post(window, message, wParam, lParam, KeGetCurrentThread()));
}

void onSendMessage(ipc::Reader& r, ipc::Writer& w) {
    Message m;
    m.window = r.get<uint64_t>();
    m.message = r.get<uint32_t>();
    m.wParam = r.get<uint64_t>();
    m.lParam = r.get<int64_t>();
    if (r.failed()) {
        w.put<int32_t>(STATUS_INVALID_PARAMETER).put<int64_t>(0);
        return;
    }
    std::shared_ptr<Sent> sent;
    {
        std::lock_guard<std::mutex> g(W().lock);
        Window* win = windowLocked(m.window);
        // The sender's own windows are the sender's to call; waiting on
        // ourselves would never end.
        if (!win || win->thread == KeGetCurrentThread()) {
            w.put<int32_t>(win ? STATUS_INVALID_PARAMETER : STATUS_INVALID_HANDLE).put<int64_t>(0);
            return;
        }
        // Queued in the same locked section as the checks, so the window cannot go in between. The
        // shared pointer keeps the event alive during the wait, even if the receiver's queue is
        // dropped.
        sent = sendLocked(m, true);
    }
    if (!sent) {
        w.put<int32_t>(STATUS_INVALID_HANDLE).put<int64_t>(0);
        return;
    }
    NTSTATUS s = KeWaitForSingleObject(&sent->replied, UserRequest, UserMode, FALSE, nullptr);
    std::lock_guard<std::mutex> g(W().lock);
    if (s != STATUS_WAIT_0 || !sent->answered) {
        // Does nothing if the receiver side has already failed the message. If this thread gave
        // up, it marks the message done, so takeSentLocked skips it when it is still queued.
        failSentLocked(sent);  // our thread is ending, or the receiver went
        w.put<int32_t>(s != STATUS_WAIT_0 ? STATUS_PROCESS_IS_TERMINATING : STATUS_INVALID_HANDLE).put<int64_t>(0);
        return;
    }
    w.put<int32_t>(STATUS_SUCCESS).put<int64_t>(sent->result);
}

void onReplyMessage(ipc::Reader& r, ipc::Writer& w) {
    uint64_t token = r.get<uint64_t>();
    int64_t result = r.get<int64_t>();
    std::lock_guard<std::mutex> g(W().lock);
    // Token 0 is never in the table, so answering a broadcast is refused like an unknown or
    // already answered token.
    auto it = r.failed() ? W().awaiting.end() : W().awaiting.find(token);
    // Only the receiving process answers; a sender that gave up took its
    // token with it.
    if (it == W().awaiting.end() || it->second->target != currentProcess()) {
        w.put<int32_t>(STATUS_INVALID_PARAMETER);
        return;
    }
    std::shared_ptr<Sent> sent = it->second;
    W().awaiting.erase(it);
    sent->done = sent->answered = true;
    sent->result = result;
    KeSetEvent(&sent->replied, 0, FALSE);
    w.put<int32_t>(STATUS_SUCCESS);
}

void onGetMessage(ipc::Reader& r, ipc::Writer& w) {
    uint64_t filter = r.get<uint64_t>();
    uint32_t first = r.get<uint32_t>();
    uint32_t last = r.get<uint32_t>();
    bool remove = r.get<uint8_t>() != 0;
    bool wait = r.get<uint8_t>() != 0;
    if (r.failed()) return putNone(w, STATUS_INVALID_PARAMETER);
    KTHREAD* self = KeGetCurrentThread();
    std::unique_lock<std::mutex> g(W().lock);
    if (filter && !windowLocked(filter)) return putNone(w, STATUS_INVALID_HANDLE);
    Queue* q = queueOfLocked(self, true);
    for (;;) {
        Message m{};
        uint64_t token = 0;
        // Checked before the filter applies and on every pass, even for a caller that only looks:
        // a sent message is removed in any case, since its sender may be blocked.
        if (takeSentLocked(q, &m, &token)) return putMessage(w, m, true, token);
        if (takeLocked(q, filter, first, last, remove, &m)) return putMessage(w, m, false, 0);
        if (!wait) return putNone(w, STATUS_TIMEOUT);
        if (q->closed) break;
        // Reset while the lock is still held and after both lists proved empty. Posting sets the
        // event under the same lock, so a message arriving after the unlock sets it again and the
        // wait returns at once.
        KeResetEvent(&q->ready);
        q->waiters++;
        g.unlock();
        NTSTATUS s = KeWaitForSingleObject(&q->ready, UserRequest, UserMode, FALSE, nullptr);
        g.lock();
        q->waiters--;
        if (q->closed || s != STATUS_WAIT_0) break;  // the thread is ending with its process
    }
    // The last waiter to leave frees the queue, which the rundown left in place for it; any
    // senders still in it are failed then.
    if (q->waiters == 0) dropQueueLocked(q);
    putNone(w, STATUS_PROCESS_IS_TERMINATING);
}

void onShowWindow(ipc::Reader& r, ipc::Writer& w) {
    uint64_t handle = r.get<uint64_t>();
    int32_t command = r.get<int32_t>();
    std::lock_guard<std::mutex> g(W().lock);
    Window* win = r.failed() ? nullptr : windowLocked(handle);
    if (!win) {
        w.put<int32_t>(STATUS_INVALID_HANDLE).put<uint8_t>(0);
        return;
    }
    // Both are read before the switch changes them: the old visibility is the reply, and the two
    // together decide whether to repaint.
    bool was = win->visible;
    bool wasIconic = win->iconic;
    switch (command) {
    case kSwHide:
        win->visible = false;
        deactivateLocked(*win);
        break;
    case kSwShowNormal:
    case kSwRestore:
        win->visible = true;
        win->iconic = win->zoomed = false;
        activateLocked(*win);
        break;
    case kSwShowMinimized:
        win->visible = win->iconic = true;
        win->zoomed = false;
        activateLocked(*win);
        break;
    case kSwMaximize:
        win->visible = win->zoomed = true;
        win->iconic = false;
        activateLocked(*win);
        break;
    // Shows the window where it stands in the z-order and leaves the foreground as it is, unlike
    // kSwShowNormal.
    case kSwShowNoActivate:
        win->visible = true;
        win->iconic = win->zoomed = false;
        break;
    case kSwShow:
        win->visible = true;
        activateLocked(*win);
        break;
    case kSwMinimize:
    case kSwShowMinNoActive:
        win->visible = win->iconic = true;
        win->zoomed = false;
        deactivateLocked(*win);
        break;
    case kSwShowNa:
        win->visible = true;
        break;
    default:
        w.put<int32_t>(STATUS_INVALID_PARAMETER).put<uint8_t>(was ? 1 : 0);
        return;
    }
    // Restoring a minimised window repaints it although it was visible all along: `was` is true,
    // but iconic went from true to false. Showing a window that is already visible and keeps its
    // iconic state does not.
    if (win->visible && (!was || wasIconic != win->iconic)) win->needsPaint = true;
    w.put<int32_t>(STATUS_SUCCESS).put<uint8_t>(was ? 1 : 0);
}

void onSetWindowPos(ipc::Reader& r, ipc::Writer& w) {
    uint64_t handle = r.get<uint64_t>();
    int64_t after = r.get<int64_t>();
    uint32_t flags = r.get<uint32_t>();
    std::lock_guard<std::mutex> g(W().lock);
    Window* win = r.failed() ? nullptr : windowLocked(handle);
    if (!win) {
        w.put<int32_t>(STATUS_INVALID_HANDLE);
        return;
    }
    if (!(flags & kSwpNoZOrder)) {
        if (after == kHwndTopmost) {
            win->topmost = true;
            raiseLocked(*win);
        } else if (after == kHwndNoTopmost) {
            win->topmost = false;
            raiseLocked(*win);
        } else if (after == kHwndTop) {
            raiseLocked(*win);
        } else if (after == kHwndBottom) {
            // Leaves the topmost band, since the end of the list belongs to the windows that are
            // not topmost.
            win->topmost = false;
            auto& z = W().zOrder;
            z.erase(std::remove(z.begin(), z.end(), handle), z.end());
            z.push_back(handle);
        } else {
            Window* above = windowLocked(static_cast<uint64_t>(after));
            if (!above) {
                // Returns before the show and hide flags are looked at, so an unknown window to
                // insert after leaves everything unchanged.
                w.put<int32_t>(STATUS_INVALID_HANDLE);
                return;
            }
            win->topmost = above->topmost;
            placeBelowLocked(*win, above->handle);
        }
    }
    if (flags & kSwpShowWindow) win->visible = win->needsPaint = true;
    if (flags & kSwpHideWindow) {
        win->visible = false;
        deactivateLocked(*win);
    }
    // Judged after the show and hide flags, so a window hidden by this call is not made
    // foreground. The z-order stays as set above.
    if (!(flags & kSwpNoActivate) && win->visible) W().foreground = win->handle;
    w.put<int32_t>(STATUS_SUCCESS);
}

void onSetForegroundWindow(ipc::Reader& r, ipc::Writer& w) {
    uint64_t handle = r.get<uint64_t>();
    std::lock_guard<std::mutex> g(W().lock);
    Window* win = r.failed() ? nullptr : windowLocked(handle);
    if (!win) {
        w.put<int32_t>(STATUS_INVALID_HANDLE);
        return;
    }
    activateLocked(*win);
    w.put<int32_t>(STATUS_SUCCESS);
}

void onWindowState(ipc::Reader& r, ipc::Writer& w) {
    uint64_t handle = r.get<uint64_t>();
    std::lock_guard<std::mutex> g(W().lock);
    // Handle 0 asks for the foreground window. If there is none it stays 0, which no window has,
    // and the reply is an invalid handle.
    if (!r.failed() && handle == 0) handle = W().foreground;
    Window* win = r.failed() ? nullptr : windowLocked(handle);
    if (!win) {
        w.put<int32_t>(STATUS_INVALID_HANDLE).put<uint64_t>(0).put<uint8_t>(0).put<uint8_t>(0).put<uint8_t>(0).put<uint8_t>(0);
        return;
    }
    w.put<int32_t>(STATUS_SUCCESS)
        .put<uint64_t>(win->handle)
        .put<uint8_t>(win->visible)
        .put<uint8_t>(win->iconic)
        .put<uint8_t>(win->zoomed)
        .put<uint8_t>(win->topmost);
}

void onSetWindowText(ipc::Reader& r, ipc::Writer& w) {
    uint64_t handle = r.get<uint64_t>();
    std::u16string text = r.text();
    std::lock_guard<std::mutex> g(W().lock);
    Window* win = r.failed() || text.size() > kMaxTextChars ? nullptr : windowLocked(handle);
    if (!win) {
        w.put<int32_t>(r.failed() || text.size() > kMaxTextChars ? STATUS_INVALID_PARAMETER : STATUS_INVALID_HANDLE);
        return;
    }
    win->title = text;
    w.put<int32_t>(STATUS_SUCCESS);
}

void windowStationRunDown(Process* process) {
    std::lock_guard<std::mutex> g(W().lock);
    // Collected first, because destroyLocked erases from the map being walked. The idle queues and
    // unanswered messages below are gathered for the same reason.
    std::vector<uint64_t> gone;
    for (auto& [h, win] : W().windows)
        if (win.process == process) gone.push_back(h);
    for (uint64_t h : gone) destroyLocked(h);
    std::vector<Queue*> idle;
    for (auto& q : W().queues)
        if (q->process == process) {
            q->closed = true;
            // Wakes threads blocked in onGetMessage, which then see `closed` and leave with a
            // failure.
            KeSetEvent(&q->ready, 0, FALSE);
            if (q->waiters == 0) idle.push_back(q.get());
        }
    for (Queue* q : idle) dropQueueLocked(q);
    std::vector<std::shared_ptr<Sent>> unanswered;
    for (auto& [token, sent] : W().awaiting)
        if (sent->target == process) unanswered.push_back(sent);
    for (auto& sent : unanswered) failSentLocked(sent);
}

void windowStationStart() {
    std::lock_guard<std::mutex> g(W().lock);
    // A second start without a stop changes nothing. Assigning to a std::thread that is still
    // joinable would end the program.
    if (W().broadcasting) return;
    KeInitializeEvent(&W().broadcastPending, SynchronizationEvent, FALSE);
    W().pendingDeviceChanges = 0;
    W().stopBroadcasting = false;
    W().broadcaster = clockThread(broadcasterLoop);
    W().broadcasting = true;
}

void windowStationStop() {
    std::thread broadcaster;
    {
        std::lock_guard<std::mutex> g(W().lock);
        if (W().broadcasting) {
            W().stopBroadcasting = true;
            W().broadcasting = false;
            KeSetEvent(&W().broadcastPending, 0, FALSE);
            broadcaster = std::move(W().broadcaster);
        }
    }
    if (broadcaster.joinable()) {
        IdleScope idle;
        // Joined without the lock, because the broadcaster needs it to read stopBroadcasting;
        // joining under it would deadlock.
        broadcaster.join();
    }
    std::lock_guard<std::mutex> g(W().lock);
    // Senders blocked in onSendMessage are released first, both those still queued and those taken
    // but unanswered. They hold their own reference to the message, so clearing the queues does
    // not take it from them.
    for (auto& q : W().queues)
        for (auto& sent : q->sent) failSentLocked(sent);
    std::vector<std::shared_ptr<Sent>> unanswered;
    for (auto& [token, sent] : W().awaiting) unanswered.push_back(sent);
    for (auto& sent : unanswered) failSentLocked(sent);
    W().windows.clear();
    W().zOrder.clear();
    W().foreground = 0;
    W().queues.clear();
}

void windowStationDeviceChange() {
    std::lock_guard<std::mutex> g(W().lock);
    if (!W().broadcasting) return;  // no user process is served
    W().pendingDeviceChanges++;
    KeSetEvent(&W().broadcastPending, 0, FALSE);
}

std::optional<WindowInfo> windowStationFind(const std::u16string& title) {
    std::lock_guard<std::mutex> g(W().lock);
    for (size_t i = 0; i < W().zOrder.size(); ++i) {
        const Window* win = windowLocked(W().zOrder[i]);
        if (win->title != title) continue;
        WindowInfo info;
        info.window = win->handle;
        info.className = win->className;
        info.title = win->title;
        info.pid = win->pid;
        info.visible = win->visible;
        info.iconic = win->iconic;
        info.zoomed = win->zoomed;
        info.topmost = win->topmost;
        info.foreground = W().foreground == win->handle;
        // The position in zOrder, so with the order A, B, C the window C reports 2.
        info.zIndex = static_cast<int>(i);
        return info;
    }
    return std::nullopt;
}

bool windowStationPost(uint64_t window, uint32_t message, uint64_t wParam, int64_t lParam) {
    // Window 0 is refused because there is no calling thread whose queue it could mean.
    return window && NT_SUCCESS(post(window, message, wParam, lParam, nullptr));
}

}  // namespace plat
