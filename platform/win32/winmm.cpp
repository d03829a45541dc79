// The multimedia timer of a user process. The machine clock already ticks
// in milliseconds for every process, so a period changes no resolution; the
// periods held are counted so that an unmatched end fails as on Windows.
#include <map>
#include <mutex>

#include "platform/win32/windows.h"

namespace {

constexpr UINT kPeriodMin = 1;
constexpr UINT kPeriodMax = 1000000;

std::mutex& periodsLock() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<UINT, unsigned>& periodsHeld() {
    static auto* m = new std::map<UINT, unsigned>;
    return *m;
}

}  // namespace

DWORD timeGetTime() { return GetTickCount(); }

MMRESULT timeBeginPeriod(UINT period) {
    if (period < kPeriodMin || period > kPeriodMax) return TIMERR_NOCANDO;
    std::lock_guard<std::mutex> g(periodsLock());
    ++periodsHeld()[period];
    return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT period) {
    std::lock_guard<std::mutex> g(periodsLock());
    auto it = periodsHeld().find(period);
    if (it == periodsHeld().end()) return TIMERR_NOCANDO;
    if (--it->second == 0) periodsHeld().erase(it);
    return TIMERR_NOERROR;
}
