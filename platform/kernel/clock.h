// The machine clock. It drives the performance counter, system time, the USB
// frame counter, sleeps and wait timeouts. In real mode it follows the host's
// monotonic clock. In virtual mode it moves only when a test advances it, or,
// with auto-advance, whenever every thread taking part in the machine waits:
// then it jumps to the earliest timeout. A 5 s wait thus costs nothing.
//
// Who takes part: a system thread, a user thread the machine serves and a
// machine thread made with clockThread, each from its first instruction; any
// other thread from its first dispatcher wait (or clockTakePart). A thread
// counts as busy except while it waits, and one that blocks outside the
// dispatcher (a socket read, a join) marks that with IdleScope.
//
// What virtual time guarantees:
// - time never passes while a taking-part thread is busy, so work between
//   two waits takes no virtual time, however long it runs on the host;
// - timeouts expire in deadline order, each at exactly its deadline, and
//   every thread woken at an instant runs until it waits again before time
//   moves on;
// - the performance counter, system time, the frame counter and user
//   processes' clock page read the same value.
// What it does not:
// - threads runnable at the same instant are still ordered by the host's
//   scheduler, so their interleaving (and what they observe of each other)
//   may differ between runs;
// - a thread that does not take part (a host thread that never waited) or a
//   user process that has not yet made its first call is not waited for:
//   time may pass while it runs;
// - a thread that blocks outside the dispatcher without IdleScope stops
//   time for everyone.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

namespace plat {

enum class ClockMode { Real, Virtual };

constexpr int64_t kTicksPerMs = 10000;  // 100 ns units
constexpr int64_t kTicksPerSecond = 10000000;

// Resets the clock to 0 in the given mode. Only while no thread waits.
void clockConfigure(ClockMode mode, bool autoAdvance = true);
ClockMode clockMode();
bool clockAutoAdvance();
void clockSetAutoAdvance(bool on);

// Machine time since boot in 100 ns units.
int64_t clockNow();

// Virtual mode: moves time forward by `ticks`, stopping at every timeout on
// the way and letting the woken threads run until all wait again, so that
// events happen in order. In real mode it sleeps for the time.
void clockAdvance(int64_t ticks);
inline void clockAdvanceMs(int64_t ms) { clockAdvance(ms * kTicksPerMs); }

// Virtual mode: waits until every taking-part thread except the caller waits.
void clockSettle();

// Makes the calling thread take part now, before its first wait: a test
// thread that starts others and goes on running keeps time from passing.
void clockTakePart();

// Starts a host thread of the machine that takes part in the clock from its
// first instruction: it counts as busy before it starts, until it waits, and
// stops taking part when `body` returns. Throws std::system_error as
// std::thread does.
std::thread clockThread(std::function<void()> body);

// Marks the calling thread as not busy while it blocks outside the dispatcher.
class IdleScope {
public:
    IdleScope();
    ~IdleScope();
    IdleScope(const IdleScope&) = delete;
    IdleScope& operator=(const IdleScope&) = delete;

private:
    bool mActive;
};

// Publishes virtual time: the clock stores its value there whenever it moves
// (the machine's clock page, which user processes read).
void clockPublishTo(volatile int64_t* word);
int64_t clockBootSystemTime();
// CLOCK_MONOTONIC in nanoseconds at boot, the real clock's zero.
int64_t clockRealBootMonotonicNs();

// Number of taking-part threads that are busy; for diagnostics.
int clockBusyThreads();

}  // namespace plat
