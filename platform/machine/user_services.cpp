/*
 * Ties the services for user processes together: it starts and stops them, passes on connects and
 * rundowns, and answers two small requests itself.
 */
#include "platform/machine/user_services.h"

#include "platform/kernel/debug_sink.h"
#include "platform/kernel/nt.h"
#include "platform/machine/folder_map.h"
#include "platform/machine/named_objects.h"
#include "platform/machine/process_launch.h"
#include "platform/machine/window_station.h"

namespace plat {
namespace {
// A debugger line from a user process goes into the machine's log, bounded.
constexpr size_t kMaxDebugOutputBytes = 4096;
}  // namespace

void onDebugOutput(ipc::Reader& r, ipc::Writer& w) {
    std::vector<uint8_t> text = r.bytes();
    if (r.failed()) {
        w.put<int32_t>(STATUS_INVALID_PARAMETER);
        return;
    }
    if (text.size() > kMaxDebugOutputBytes) text.resize(kMaxDebugOutputBytes);
    std::string s(text.begin(), text.end());
    // Cut at the first NUL, so "ab\0cd" logs "ab"; without a NUL the whole text stays.
    s = s.substr(0, s.find('\0'));
    if (!s.empty()) debugSink().write(s);
    w.put<int32_t>(STATUS_SUCCESS);
}

void onGetWindowsDirectory(ipc::Reader&, ipc::Writer& w) { w.put<int32_t>(STATUS_SUCCESS).text(folderMapWindowsDirectory()); }

void userServicesProcessConnected(Process*, uint32_t pid) { launchProcessConnected(pid); }

// The windows go first, because launchProcessRanDown may signal the process handle, and a creator
// woken by it must find the rundown finished.
void userServicesProcessRanDown(Process* process, uint32_t pid) {
    windowStationRunDown(process);
    launchProcessRanDown(pid);
}

void userServicesStart(const std::string& socketPath) {
    namedObjectsStart();
    launchesSetSocket(socketPath);
    windowStationStart();
}

void userServicesStop() {
    // Programs are ended and waited for before the window station they may be using is stopped.
    launchesStop();
    windowStationStop();
}

}  // namespace plat
