// The requests of a user thread, served on its thread connection in the
// thread's and its process's context. Each handler answers with one Reply.
// A new request is a handler and a row of kRequests.
#include <vector>

#include "platform/ipc/ascii_case.h"
#include "platform/kernel/dbg.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/object_manager.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/process.h"
#include "platform/usb/usb_hub.h"
#include "platform/machine/client_process.h"
#include "platform/machine/named_objects.h"
#include "platform/machine/process_launch.h"
#include "platform/machine/user_registry.h"
#include "platform/machine/user_services.h"
#include "platform/machine/window_station.h"

namespace plat {
namespace {

using ipc::Msg;
using ipc::Reader;
using ipc::Writer;

// Writes the count first and then four 64-bit values per call, so two calls go out as 2 followed
// by eight values. The pointers belong to the client and are only passed on as numbers, never
// followed here. An empty list still writes its zero count, which lets the wait and sleep replies
// keep one layout whether or not an APC was delivered.
void putApcs(Writer& w, const std::vector<UserApcCall>& calls) {
    w.put<uint32_t>(static_cast<uint32_t>(calls.size()));
    for (auto& call : calls) {
        w.put<uint64_t>(reinterpret_cast<uint64_t>(call.routine));
        w.put<uint64_t>(reinterpret_cast<uint64_t>(call.context));
        w.put<uint64_t>(reinterpret_cast<uint64_t>(call.argument1));
        w.put<uint64_t>(reinterpret_cast<uint64_t>(call.argument2));
    }
}

void onCreateFile(ThreadConn* c, Reader& r) {
    // The value is dropped, but it has to be read: the reader moves forward field by field and the
    // path comes next.
    r.get<uint32_t>();  // desired access: the driver decides what a file may do
    std::u16string path = r.text();
    if (r.failed()) return replyStatus(c, STATUS_INVALID_PARAMETER);
    std::u16string name;
    PDEVICE_OBJECT device = ioResolveInterfacePath(path, &name);
    Writer w;
    if (!device) {
        w.put<int32_t>(STATUS_OBJECT_NAME_NOT_FOUND).put<uint64_t>(0);
        return reply(c, w);
    }
    PFILE_OBJECT file = nullptr;
    NTSTATUS s = ioCreateFile(device, name, UserMode, &file);
    // The reference from the path lookup is needed only until the create returns, so it is dropped
    // here whether or not the create succeeded.
    ObDereferenceObject(device);
    HANDLE h = nullptr;
    if (NT_SUCCESS(s)) {
        // Refused once the process's handles have been closed by its rundown.
        s = obInsertHandle(file, GENERIC_READ | GENERIC_WRITE, false, &h);
        // Without a handle the client could never close the file, so a failed insert closes it
        // here. On success the handle keeps the file alive and only this function's own reference
        // is dropped.
        if (!NT_SUCCESS(s))
            ioCloseFile(file);
        else
            ObDereferenceObject(file);
    }
    w.put<int32_t>(s).put<uint64_t>(reinterpret_cast<uint64_t>(h));
    reply(c, w);
}

void onCloseHandle(ThreadConn* c, Reader& r) {
    auto handle = reinterpret_cast<HANDLE>(r.get<uint64_t>());
    // The handle is read before failed() is tested, and a message too short to hold one never
    // reaches ObCloseHandle. UserMode makes the close apply to the client's handle under user-mode
    // rules.
    replyStatus(c, r.failed() ? STATUS_INVALID_PARAMETER : ObCloseHandle(handle, UserMode));
}

// Runs a device control on copies of the client's buffers. The message carries the present
// contents of the output buffer as well as the input, so a driver that reads its output buffer
// finds what the caller had there.
void onDeviceIoControl(ThreadConn* c, Reader& r) {
    auto handle = reinterpret_cast<HANDLE>(r.get<uint64_t>());
    uint32_t code = r.get<uint32_t>();
    std::vector<uint8_t> in = r.bytes();
    uint32_t outLength = r.get<uint32_t>();
    std::vector<uint8_t> out = r.bytes();
    // The output length is sent twice, as a number and as the size of the bytes. The driver is
    // given outLength as the room behind out.data(), so the two must agree or it could write past
    // the vector.
    if (r.failed() || out.size() != outLength) return replyStatus(c, STATUS_INVALID_PARAMETER);
    PVOID file = nullptr;
    NTSTATUS s = ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, UserMode, &file, nullptr);
    ULONG_PTR information = 0;
    if (NT_SUCCESS(s)) {
        // The caller's output buffer, as the driver sees it for this request.
        c->shadows.push_back({out.data(), out.size()});
        // Empty buffers are passed as null, since data() of an empty vector need not be null. The
        // shadow pushed above must be in place during this call, because clientOwnsRange checks
        // the shadows before the process's maps; it is cleared right after, before the vector it
        // points into is freed.
        s = ioDeviceControl(static_cast<PFILE_OBJECT>(file), code, in.empty() ? nullptr : in.data(),
                            static_cast<ULONG>(in.size()), out.empty() ? nullptr : out.data(), outLength, &information,
                            UserMode);
        c->shadows.clear();
        ObDereferenceObject(file);
    }
    Writer w;
    // The whole output buffer goes back whatever the status, with the driver's byte count beside
    // it as a separate value.
    w.put<int32_t>(s).put<uint64_t>(information).bytes(out.data(), out.size());
    reply(c, w);
}

// What an event whose word lives in the process page gives back when it
// goes; it keeps the page alive until then.
struct WordRelease {
    // A shared reference, because the event can outlive the connection that created it and its
    // word lies in this record's page.
    std::shared_ptr<ProcessRecord> proc;
    uint32_t index;
};

// Called with the WordRelease given to createUserEvent, which it frees. The word is given back
// before the delete, since the delete may drop the last reference to the record and take the page
// with it.
void releaseEventWord(void* context) {
    auto* r = static_cast<WordRelease*>(context);
    releaseWord(r->proc.get(), r->index);
    delete r;
}

// Creates an event whose state word lies in the process page, and answers with the handle and the
// word's index so that the client can find that word in its own mapping.
void onCreateEvent(ThreadConn* c, Reader& r) {
    bool manual = r.get<uint8_t>() != 0;
    bool initial = r.get<uint8_t>() != 0;
    if (r.failed()) return replyStatus(c, STATUS_INVALID_PARAMETER);
    uint32_t index = allocateWord(c->proc.get());
    Writer w;
    // Index 0 means that no word could be had, so word 0 never backs an event. The reply keeps the
    // same three fields as a successful one.
    if (!index) {
        w.put<int32_t>(STATUS_INSUFFICIENT_RESOURCES).put<uint64_t>(0).put<uint32_t>(0);
        return reply(c, w);
    }
    HANDLE h = nullptr;
    auto* release = new WordRelease{c->proc, index};
    // The event is given the address of its word in the machine's mapping of the page, along with
    // the callback and context that later return the word.
    KEVENT* e = createUserEvent(c->proc->process, manual, initial, &h, &c->proc->page[index], releaseEventWord, release);
    w.put<int32_t>(e ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES)
        .put<uint64_t>(reinterpret_cast<uint64_t>(h))
        .put<uint32_t>(index);
    reply(c, w);
}

void onSetOrResetEvent(ThreadConn* c, Reader& r, bool set) {
    auto handle = reinterpret_cast<HANDLE>(r.get<uint64_t>());
    if (r.failed()) return replyStatus(c, STATUS_INVALID_PARAMETER);
    PVOID event = nullptr;
    // The lookup demands both the right to modify state and the event type, so a handle to another
    // kind of object fails here and the cast below holds.
    NTSTATUS s = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &event, nullptr);
    if (NT_SUCCESS(s)) {
        if (set)
            KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
        else
            KeResetEvent(static_cast<PKEVENT>(event));
        ObDereferenceObject(event);
    }
    replyStatus(c, s);
}

void onSetEvent(ThreadConn* c, Reader& r) { onSetOrResetEvent(c, r, true); }
void onResetEvent(ThreadConn* c, Reader& r) { onSetOrResetEvent(c, r, false); }

// Waits on 1 to MAXIMUM_WAIT_OBJECTS handles. Each object is referenced for the length of the
// wait, so closing a handle meanwhile cannot free it; a handle listed twice is referenced and
// released twice.
void onWait(ThreadConn* c, Reader& r) {
    uint32_t count = r.get<uint32_t>();
    // The count is checked before the loop because it bounds both the reads and the fixed array of
    // wait blocks below.
    if (r.failed() || count == 0 || count > MAXIMUM_WAIT_OBJECTS) return replyStatus(c, STATUS_INVALID_PARAMETER);
    std::vector<PVOID> objects;
    NTSTATUS s = STATUS_SUCCESS;
    for (uint32_t i = 0; i < count; ++i) {
        auto handle = reinterpret_cast<HANDLE>(r.get<uint64_t>());
        PVOID o = nullptr;
        // After the first bad handle the loop goes on reading but looks nothing up, which keeps
        // the reader in step for the fields behind the handles. The first error is the one
        // reported.
        if (NT_SUCCESS(s)) {
            s = ObReferenceObjectByHandle(handle, SYNCHRONIZE, nullptr, UserMode, &o, nullptr);
            if (NT_SUCCESS(s) && !isWaitableUserObject(o)) {
                ObDereferenceObject(o);
                s = STATUS_OBJECT_TYPE_MISMATCH;
            } else if (NT_SUCCESS(s)) {
                objects.push_back(o);
            }
        }
    }
    bool all = r.get<uint8_t>() != 0;
    int32_t timeoutMs = r.get<int32_t>();
    bool alertable = r.get<uint8_t>() != 0;
    // Only sets the status instead of returning, so that the objects referenced so far are still
    // released below.
    if (r.failed()) s = STATUS_INVALID_PARAMETER;
    std::vector<UserApcCall> apcs;
    if (NT_SUCCESS(s)) {
        LARGE_INTEGER t;
        // Kernel timeouts count in units of 100 ns, and a negative value is relative to now: 250
        // ms becomes -2500000. A timeout of 0 polls, and a negative timeoutMs passes a null
        // pointer below, which waits without limit.
        t.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10000;
        KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
        // Reached only if every lookup succeeded, so objects holds exactly count entries. The
        // caller must supply the wait blocks once there are more than THREAD_WAIT_OBJECTS objects.
        s = KeWaitForMultipleObjects(count, objects.data(), all ? WaitAll : WaitAny, UserRequest, UserMode,
                                     alertable ? TRUE : FALSE, timeoutMs < 0 ? nullptr : &t, blocks);
        // APCs are taken only when the wait ended because of them; any other result sends a zero
        // count. The client gets the routines in the reply, as they are addresses in its own
        // process.
        if (s == STATUS_USER_APC) apcs = takeUserApcs(c->thread);
    }
    for (PVOID o : objects) ObDereferenceObject(o);
    Writer w;
    w.put<int32_t>(s);
    putApcs(w, apcs);
    reply(c, w);
}

void onSleep(ThreadConn* c, Reader& r) {
    int32_t ms = r.get<int32_t>();
    bool alertable = r.get<uint8_t>() != 0;
    if (r.failed()) return replyStatus(c, STATUS_INVALID_PARAMETER);
    LARGE_INTEGER t;
    // Relative time in 100 ns units, as in onWait: 1500 ms becomes -15000000. For a negative ms
    // the value is unused, because a null pointer is passed in its place.
    t.QuadPart = -static_cast<LONGLONG>(ms < 0 ? 0 : ms) * 10000;
    NTSTATUS s = KeDelayExecutionThread(UserMode, alertable ? TRUE : FALSE, ms < 0 ? nullptr : &t);
    std::vector<UserApcCall> apcs;
    if (s == STATUS_USER_APC) apcs = takeUserApcs(c->thread);
    Writer w;
    w.put<int32_t>(s);
    putApcs(w, apcs);
    reply(c, w);
}

// Hands over the APCs queued to this thread without waiting; the count may be zero.
void onFetchApcs(ThreadConn* c, Reader&) {
    Writer w;
    w.put<int32_t>(STATUS_SUCCESS);
    putApcs(w, takeUserApcs(c->thread));
    reply(c, w);
}

// The kernel priorities SetThreadPriority gives in the normal priority class:
// idle, lowest to highest, time-critical.
bool acceptedPriority(int32_t p) { return p == 1 || (p >= 6 && p <= 10) || p == 15; }

// Serves both the set and the get request. The priority field is read only for a set, since it is
// part of that message alone, and the handle needs the set or the query right accordingly.
void onThreadPriority(ThreadConn* c, Reader& r, bool set) {
    auto handle = reinterpret_cast<HANDLE>(r.get<uint64_t>());
    int32_t priority = set ? r.get<int32_t>() : 0;
    if (r.failed() || (set && !acceptedPriority(priority))) return replyStatus(c, STATUS_INVALID_PARAMETER);
    PVOID thread = nullptr;
    NTSTATUS s = ObReferenceObjectByHandle(handle, set ? THREAD_SET_INFORMATION : THREAD_QUERY_INFORMATION,
                                           *PsThreadType, UserMode, &thread, nullptr);
    KPRIORITY value = 0;
    if (NT_SUCCESS(s)) {
        if (set)
            KeSetPriorityThread(static_cast<PKTHREAD>(thread), priority);
        else
            value = KeQueryPriorityThread(static_cast<PKTHREAD>(thread));
        ObDereferenceObject(thread);
    }
    Writer w;
    // The value is 0 after a set or a failed lookup, so the status has to be looked at first.
    w.put<int32_t>(s).put<int32_t>(value);
    reply(c, w);
}

void onSetThreadPriority(ThreadConn* c, Reader& r) { onThreadPriority(c, r, true); }
void onGetThreadPriority(ThreadConn* c, Reader& r) { onThreadPriority(c, r, false); }

// Lists the interfaces of one class as path and device instance pairs. They are gathered first
// because the reply states their count ahead of them and the filters below may drop some.
void onListInterfaces(ThreadConn* c, Reader& r) {
    GUID g = r.get<GUID>();
    std::u16string enumerator = r.text();
    Writer w;
    if (r.failed()) {
        w.put<int32_t>(STATUS_INVALID_PARAMETER).put<uint32_t>(0);
        return reply(c, w);
    }
    std::vector<std::pair<std::u16string, uint32_t>> paths;
    for (auto& i : ioDeviceInterfaces(&g, true)) {
        // Listed once its device has started; a hub's device is always running.
        DevNode* node = pnpNodeOf(i.pdo);
        uint32_t devInst = node ? pnpDevInst(node) : usb::busHubDevInstOf(i.pdo);
        // With a node, the node must be in the Started state. Without one the device is listed
        // only if the bus knows it as a hub, that is, if its instance number is not 0.
        if (node ? pnpState(node) != DevNodeState::Started : devInst == 0) continue;
        // An empty enumerator text lists every device; otherwise it is compared with the device's
        // instance path, ignoring ASCII case.
        if (!enumerator.empty() && !asciiSameText(enumerator, ioDeviceInstancePath(i.pdo))) continue;
        std::u16string p = i.symbolicLink;
        if (p.rfind(u"\\??\\", 0) == 0) p = u"\\\\?\\" + p.substr(4);
        paths.emplace_back(p, devInst);
    }
    w.put<int32_t>(STATUS_SUCCESS).put<uint32_t>(static_cast<uint32_t>(paths.size()));
    for (auto& [p, devInst] : paths) w.text(p).put<uint32_t>(devInst);
    reply(c, w);
}

// The configuration manager's queries, answered for the USB tree: the
// devices on the bus, its hubs and its controller.
void onCmGetDeviceId(ThreadConn* c, Reader& r) {
    uint32_t devInst = r.get<uint32_t>();
    std::u16string id;
    Writer w;
    // A message that could not be read is answered like an unknown device. The id is then still
    // sent, so the client reads the same two fields either way.
    bool known = !r.failed() && usb::busDeviceInstanceId(devInst, &id);
    w.put<int32_t>(known ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE).text(id);
    reply(c, w);
}

void onCmGetParent(ThreadConn* c, Reader& r) {
    uint32_t devInst = r.get<uint32_t>();
    uint32_t parent = 0;
    Writer w;
    // The bus is asked only if the number was read; parent is sent as part of the reply in both
    // cases.
    bool known = !r.failed() && usb::busDeviceParent(devInst, &parent);
    w.put<int32_t>(known ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE).put<uint32_t>(parent);
    reply(c, w);
}

// The machine makes the thread object now; the new thread joins with the
// token over its process's main connection, so only this process can take it.
void onCreateThreadObject(ThreadConn* c, Reader&) {
    HANDLE h = nullptr;
    KTHREAD* kt = createUserThread(c->proc->process, 0, &h, true);
    Writer w;
    // Both the object and its handle are needed. A thread object left without a handle is ended
    // before its reference is dropped, as no thread will ever join it.
    if (!kt || !h) {
        if (kt) {
            endUserThread(kt);
            ObDereferenceObject(kt);
        }
        w.put<int32_t>(STATUS_INSUFFICIENT_RESOURCES).put<uint64_t>(0).put<uint64_t>(0);
        return reply(c, w);
    }
    uint64_t token;
    {
        // The token and the table entry are made under one hold of the record's lock, so two
        // threads creating at once get different tokens. The entry must exist before the reply
        // below tells the client its token. The reference to kt passes to the table, which is why
        // it is not dropped here.
        std::lock_guard<std::mutex> g(c->proc->lock);
        token = c->proc->nextThreadToken++;
        c->proc->pendingThreads[token] = kt;
    }
    w.put<int32_t>(STATUS_SUCCESS).put<uint64_t>(reinterpret_cast<uint64_t>(h)).put<uint64_t>(token);
    reply(c, w);
}

void onViewUnmapped(ThreadConn* c, Reader& r) {
    uint64_t address = r.get<uint64_t>();
    // The address must be the view's start as sent in the UnmapView notice; viewUnmapped ignores
    // one it does not find. If the message cannot be read, the range stays in unmapping and is not
    // reused.
    if (!r.failed()) viewUnmapped(c->proc.get(), address);
}

// The user-mode services answer into a Writer, status first; the reply goes
// back as they wrote it.
template <void (*Serve)(Reader&, Writer&)>
void service(ThreadConn* c, Reader& r) {
    Writer w;
    // Serve is not given the connection, and failed() is not tested here, so each service has to
    // deal with a short message itself and write a status in every case.
    Serve(r, w);
    reply(c, w);
}

// Searched from the top, so the first row for a type would win over a later one. Rows with
// service<...> wrap functions that only fill a Writer; the others send their own reply.
const RequestRow kRequests[] = {
    {Msg::CreateFile, onCreateFile},
    {Msg::CloseHandle, onCloseHandle},
    {Msg::DeviceIoControl, onDeviceIoControl},
    {Msg::CreateEvent, onCreateEvent},
    {Msg::SetEvent, onSetEvent},
    {Msg::ResetEvent, onResetEvent},
    {Msg::Wait, onWait},
    {Msg::Sleep, onSleep},
    {Msg::FetchApcs, onFetchApcs},
    {Msg::SetThreadPriority, onSetThreadPriority},
    {Msg::GetThreadPriority, onGetThreadPriority},
    {Msg::ListInterfaces, onListInterfaces},
    {Msg::CmGetDeviceId, onCmGetDeviceId},
    {Msg::CmGetParent, onCmGetParent},
    {Msg::CreateThreadObject, onCreateThreadObject},
    {Msg::CreateMutex, service<onCreateMutex>},
    {Msg::ReleaseMutex, service<onReleaseMutex>},
    {Msg::RegOpenKey, service<onRegOpenKey>},
    {Msg::RegSetValue, service<onRegSetValue>},
    {Msg::RegQueryValue, service<onRegQueryValue>},
    {Msg::RegEnumKey, service<onRegEnumKey>},
    {Msg::RegDeleteKey, service<onRegDeleteKey>},
    {Msg::CreateWindow, service<onCreateWindow>},
    {Msg::DestroyWindow, service<onDestroyWindow>},
    {Msg::FindWindow, service<onFindWindow>},
    {Msg::PostMessage, service<onPostMessage>},
    {Msg::GetMessage, service<onGetMessage>},
    {Msg::ShowWindow, service<onShowWindow>},
    {Msg::SetWindowPos, service<onSetWindowPos>},
    {Msg::SetForegroundWindow, service<onSetForegroundWindow>},
    {Msg::WindowState, service<onWindowState>},
    {Msg::SetWindowText, service<onSetWindowText>},
    {Msg::SendMessage, service<onSendMessage>},
    {Msg::ReplyMessage, service<onReplyMessage>},
    {Msg::CreateProcess, service<onCreateProcess>},
    {Msg::GetExitCodeProcess, service<onGetExitCodeProcess>},
    {Msg::GetWindowsDirectory, service<onGetWindowsDirectory>},
    {Msg::DebugOutput, service<onDebugOutput>},
};

}  // namespace

const RequestRow* findRequest(Msg type) {
    for (const RequestRow& row : kRequests)
        if (row.type == type) return &row;
    // Null tells the caller that the type is not a request, which is also the result for
    // ViewUnmapped: it has no row and goes through handleNotice.
    return nullptr;
}

// Not a request: the client confirms a notice and expects no reply.
bool handleNotice(ThreadConn* c, Msg type, Reader& r) {
    // False leaves the message and its reader untouched for the caller. True means that it was
    // consumed, even if its address could not be read.
    if (type != Msg::ViewUnmapped) return false;
    onViewUnmapped(c, r);
    return true;
}

}  // namespace plat
